/*
 * Checks that ZxJson turns values into text and back, and that malformed text and strings that are
 * not UTF-8 make the conversion return false.
 */
#include <gtest/gtest.h>

#include "platform/json/ZxJson.h"

TEST(ZxJson, TextAndValueRoundTripAndBadTextIsRefused) {
    ZxJson::Value v = ZxJson::Value::object();
    v["b"] = "2";
    v["a"] = "quote \" and \\";
    std::string text;
    ASSERT_TRUE(ZxJson::Serialize(v, text));
    // Keys are written in sorted order: "b" was set first, yet "a" comes first in the text.
    EXPECT_EQ(R"({"a":"quote \" and \\","b":"2"})", text);
    ZxJson::Value back;
    ASSERT_TRUE(ZxJson::Unserialize(text, back));
    EXPECT_EQ(v, back);

    for (const char* bad : {"", "{", "{\"a\":}", "[1,2", "{\"a\":1} trailing"}) {
        // Starting from 5 shows that a failed parse resets the output to null instead of leaving
        // the old value.
        ZxJson::Value out = 5;
        EXPECT_FALSE(ZxJson::Unserialize(bad, out)) << bad;
        EXPECT_TRUE(out.is_null()) << bad;
    }
    ZxJson::Value invalidUtf8 = std::string("\xff\xfe");
    EXPECT_FALSE(ZxJson::Serialize(invalidUtf8, text));
}
