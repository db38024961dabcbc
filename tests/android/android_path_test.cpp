// The platform layer as an Android build compiles it, run on the desk: the
// log call goes through liblog's __android_log_print (observed on the way by
// a link-time wrap), the property call through __system_property_get.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {
struct LogCall {
    int calls = 0;
    int prio = -1;
    std::string tag, fmt, text;
};
LogCall g_log;
std::string g_prop_name;
const char* g_prop_value = "";
}  // namespace

extern "C" int __real___android_log_print(int prio, const char* tag, const char* fmt, ...);
extern "C" int __wrap___android_log_print(int prio, const char* tag, const char* fmt, ...) {
    ++g_log.calls;
    g_log.prio = prio;
    g_log.tag = tag;
    g_log.fmt = fmt;
    if (std::strcmp(fmt, "%s") != 0) return -1;  // the test fails on fmt below
    va_list ap;
    va_start(ap, fmt);
    const char* text = va_arg(ap, const char*);
    va_end(ap);
    g_log.text = text;
    return __real___android_log_print(prio, tag, "%s", text);
}

// Bionic's property store: the longest value it hands out is 91 bytes and a NUL.
extern "C" int __system_property_get(const char* name, char* value) {
    g_prop_name = name;
    const size_t n = std::min(std::strlen(g_prop_value), qmx::platform::kPropValueMax - 1);
    std::memcpy(value, g_prop_value, n);
    value[n] = '\0';
    return static_cast<int>(n);
}

TEST(AndroidPath, LogMessageGoesToLiblogAsOneVerbatimString) {
    g_log = {};
    // A '%' in the text must reach the log as text, not as a format.
    qmx::platform::log_write(qmx::platform::kLogVerbose, "QMXRTSP", "50% done %s\n");
    EXPECT_EQ(g_log.calls, 1);
    EXPECT_EQ(g_log.prio, 2);
    EXPECT_EQ(g_log.tag, "QMXRTSP");
    EXPECT_EQ(g_log.fmt, "%s");
    EXPECT_EQ(g_log.text, "50% done %s\n");
}

TEST(AndroidPath, HookTakesMessagesInsteadOfLiblog) {
    g_log = {};
    static std::string seen;
    qmx::platform::set_log_hook([](int, const char*, const char* text, void*) { seen = text; }, nullptr);
    qmx::platform::log_write(qmx::platform::kLogVerbose, "QMXRTSP", "to the hook");
    qmx::platform::set_log_hook(nullptr, nullptr);
    EXPECT_EQ(g_log.calls, 0);
    EXPECT_EQ(seen, "to the hook");
}

TEST(AndroidPath, PropertyComesFromTheSystemPropertyStore) {
    char value[qmx::platform::kPropValueMax];
    g_prop_value = "QRM-A470";
    EXPECT_EQ(qmx::platform::property_get("ro.build.product", value), 8);
    EXPECT_EQ(g_prop_name, "ro.build.product");
    EXPECT_STREQ(value, "QRM-A470");

    g_prop_value = "";
    std::memset(value, 'x', sizeof value);
    EXPECT_EQ(qmx::platform::property_get("ro.build.product", value), 0);
    EXPECT_STREQ(value, "");
}
