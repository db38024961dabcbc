/*
 * Checks two platform services from the outside: properties, which here come from environment
 * variables, and the formatted log, read back through a capture object.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log_capture.h"
#include "platform/platform.h"
#include "qmxrtsp/vdp_client.h"

TEST(Platform, PropertyFromEnvironment) {
    char v[qmx::platform::kPropValueMax];
    // The dots of the property name become underscores in the variable name. An unset variable
    // reads as length 0 and an empty string.
    unsetenv("QMXRTSP_PROP_ro_build_product");
    EXPECT_EQ(qmx::platform::property_get("ro.build.product", v), 0);
    EXPECT_STREQ(v, "");
    setenv("QMXRTSP_PROP_ro_build_product", "QRM-A470X", 1);
    EXPECT_EQ(qmx::platform::property_get("ro.build.product", v), 9);
    EXPECT_STREQ(v, "QRM-A470X");
    // A value longer than the platform maximum is cut, never overrun.
    std::string longv(200, 'x');
    setenv("QMXRTSP_PROP_ro_build_product", longv.c_str(), 1);
    // The return value is the length stored, 91, and not the 200 characters of the source.
    EXPECT_EQ(qmx::platform::property_get("ro.build.product", v), 91);
    EXPECT_EQ(std::strlen(v), 91u);
    unsetenv("QMXRTSP_PROP_ro_build_product");
}

TEST(Vxlog, FormatsAndCutsAt8192) {
    qmxtest::LogCapture cap;
    vxlog("a %d %s\n", 42, "b");
    std::string big(10000, 'z');
    vxlog("%s", big.c_str());
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "a 42 b\n");
    // 8191 characters and the closing NUL make up the 8192 of the limit.
    EXPECT_EQ(lines[1].size(), 8191u);
}
