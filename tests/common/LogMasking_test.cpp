#include "common/LogMasking.h"

#include <gtest/gtest.h>

TEST(LogMasking, UrlPasswordAndQueryAreMasked) {
    struct Case {
        const char* url;
        const char* logged;
    } cases[] = {
        {"https://esx1/folder/vm1.vmx?dcPath=DC1&dsName=ds1", "https://esx1/folder/vm1.vmx?****"},
        {"https://root:s3cr3t@esx1:443/sdk", "https://root:****@esx1:443/sdk"},
        {"https://u:p@ss@host/x?t=1#frag", "https://u:****@host/x?****"},
        {"https://user@host/x", "https://user@host/x"},
        {"https://host/a@b:c", "https://host/a@b:c"},
        {"https://[fe80::1]:8443/sdk", "https://[fe80::1]:8443/sdk"},
        {"https://host/page#part", "https://host/page"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(MaskUrlForLog(c.url), c.logged) << c.url;
}

TEST(LogMasking, SecretPropertiesAreMasked) {
    for (const char* name : {"password", "vmPassword", "PASSWD", "guestPwd", "clientSecret", "authToken",
                             "Credentials"})
        EXPECT_EQ(MaskPropertyValueForLog(name, "hunter2"), "****") << name;
    for (const char* name : {"user", "host", "diskKey"})
        EXPECT_EQ(MaskPropertyValueForLog(name, "value"), "value") << name;
}
