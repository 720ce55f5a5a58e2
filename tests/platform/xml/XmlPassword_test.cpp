// Passwords in messages: the cipher against its published test vector, and
// a password field that never holds or writes the clear text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/config/ZXPlatformInfo.h"
#include "platform/xml/CommonUserPassword.h"
#include "platform/xml/XmlPassword.h"

namespace {

TEST(XmlPassword, ChaCha20MatchesTheRfc8439Vector) {
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
    const uint8_t nonce[12] = {0, 0, 0, 0, 0, 0, 0, 0x4a, 0, 0, 0, 0};
    std::string text =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
        "would be it.";
    const char* expected =
        "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3571639d624e6"
        "5152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40b8e"
        "edf2785e42874d";
    std::vector<uint8_t> data(text.begin(), text.end());
    ZxXml::ChaCha20Xor(key, nonce, 1, data.data(), data.size());
    std::string hex;
    for (uint8_t b : data) {
        char two[3];
        snprintf(two, sizeof(two), "%02x", b);
        hex += two;
    }
    EXPECT_EQ(expected, hex);
}

TEST(XmlPassword, TheFieldHoldsOnlyTheEncryptedForm) {
    ZXPlatformStore::ScopedOverrides settings;
    const std::string secret = "Vc-Pa55word-\xc3\xa9";
    Common::UserPassword first, second;
    ASSERT_EQ(kXmlOk, ZxXml::SetEncryptedPassword(first, 2, 2, secret, Annotation::kPasswordEncryptType5));
    ASSERT_EQ(kXmlOk, ZxXml::SetEncryptedPassword(second, 2, 2, secret, Annotation::kPasswordEncryptType5));
    EXPECT_EQ(0u, first.getstring(2, 2).find("5:"));
    // A fresh nonce each time: equal passwords do not show as equal texts.
    EXPECT_NE(first.getstring(2, 2), second.getstring(2, 2));
    std::string text;
    ASSERT_EQ(kXmlOk, first.serialize(text, false));
    EXPECT_EQ(std::string::npos, text.find("Pa55word"));

    std::string back;
    ASSERT_EQ(kXmlOk, ZxXml::GetDecryptedPassword(first, 2, 2, back));
    EXPECT_EQ(secret, back);

    // A peer with another key reads something else.
    settings.Set("Platform", "sMessagePasswordKey", std::string(64, '7'));
    ASSERT_EQ(kXmlOk, ZxXml::GetDecryptedPassword(first, 2, 2, back));
    EXPECT_NE(secret, back);
}

TEST(XmlPassword, RefusesUnknownTypesBadKeysAndClearTexts) {
    ZXPlatformStore::ScopedOverrides settings;
    Common::UserPassword account;
    account.setstring(2, 2, "before");
    EXPECT_EQ(kXmlErrPassword, ZxXml::SetEncryptedPassword(account, 2, 2, "pw", 4));
    EXPECT_EQ("before", account.getstring(2, 2));
    std::string out;
    EXPECT_EQ(kXmlErrPassword, ZxXml::GetDecryptedPassword(account, 2, 2, out));  // a clear text
    account.setstring(2, 2, "5:zz");
    EXPECT_EQ(kXmlErrPassword, ZxXml::GetDecryptedPassword(account, 2, 2, out));
    for (const char* key : {"abc", "", "g000000000000000000000000000000000000000000000000000000000000000"}) {
        settings.Set("Platform", "sMessagePasswordKey", key);
        EXPECT_EQ(kXmlErrPassword, ZxXml::SetEncryptedPassword(account, 2, 2, "pw", 5)) << key;
        EXPECT_EQ("5:zz", account.getstring(2, 2));
    }
}

}  // namespace
