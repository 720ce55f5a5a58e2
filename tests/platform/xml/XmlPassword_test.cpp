// Passwords in messages: a password field that never holds or writes the
// clear text, refuses changed values and other keys, and a log that names
// the shipped key's use but never a secret.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "platform/xml/CommonUserPassword.h"
#include "platform/xml/XmlPassword.h"

namespace {

// Every change of the sealed value is refused, not read as another password.
TEST(XmlPassword, AChangedValueIsRefused) {
    ZXPlatformStore::ScopedOverrides settings;
    Common::UserPassword account;
    ASSERT_EQ(kXmlOk, ZxXml::SetEncryptedPassword(account, 2, 2, "secret", Annotation::kPasswordEncryptType5));
    const std::string sealed = account.getstring(2, 2);
    // "5:", 12 nonce bytes, 6 cipher bytes and a 16-byte tag, in hex.
    ASSERT_EQ(2u + 2 * (12 + 6 + 16), sealed.size());
    for (size_t at : {size_t(2), size_t(2 + 24), sealed.size() - 1}) {
        std::string changed = sealed;
        changed[at] = changed[at] == '0' ? '1' : '0';
        account.setstring(2, 2, changed);
        std::string out = "untouched";
        EXPECT_EQ(kXmlErrPassword, ZxXml::GetDecryptedPassword(account, 2, 2, out)) << at;
        EXPECT_EQ("untouched", out) << at;
    }
    account.setstring(2, 2, sealed.substr(0, sealed.size() - 2));  // tag cut short
    std::string out;
    EXPECT_EQ(kXmlErrPassword, ZxXml::GetDecryptedPassword(account, 2, 2, out));
}

// The shipped key is named in the log once per process, and no password or
// key ever is.
TEST(XmlPassword, TheDefaultKeyIsLoggedOnceAndNothingSecret) {
    ZXPlatformStore::ScopedOverrides settings;
    const std::string secret = "Sh0w-Me-Not";
    const std::string warning = "encrypted with the shipped default key";
    auto Count = [&](const EvLogCapture& log) {
        int n = 0;
        for (const auto& line : log.Lines()) n += line.text.find(warning) != std::string::npos;
        return n;
    };
    Common::UserPassword account;
    std::string back;
    {
        ZxXml::ResetDefaultKeyWarningForTest();
        EvLogCapture log;
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(kXmlOk, ZxXml::SetEncryptedPassword(account, 2, 2, secret, Annotation::kPasswordEncryptType5));
            ASSERT_EQ(kXmlOk, ZxXml::GetDecryptedPassword(account, 2, 2, back));
        }
        EXPECT_EQ(1, Count(log)) << log.All();
        EXPECT_FALSE(log.Contains(secret));
        EXPECT_FALSE(log.Contains("5a58766d"));
    }
    {
        ZxXml::ResetDefaultKeyWarningForTest();
        settings.Set("Platform", "sMessagePasswordKey", std::string(64, 'c'));
        EvLogCapture log;
        ASSERT_EQ(kXmlOk, ZxXml::SetEncryptedPassword(account, 2, 2, secret, Annotation::kPasswordEncryptType5));
        ASSERT_EQ(kXmlOk, ZxXml::GetDecryptedPassword(account, 2, 2, back));
        EXPECT_EQ(secret, back);
        EXPECT_EQ(0, Count(log)) << log.All();
    }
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

    // A peer with another key cannot read it.
    settings.Set("Platform", "sMessagePasswordKey", std::string(64, '7'));
    EXPECT_EQ(kXmlErrPassword, ZxXml::GetDecryptedPassword(first, 2, 2, back));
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
