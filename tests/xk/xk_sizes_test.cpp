#include "xk/xk_sizes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace korvane {
namespace {

using test::ScopedEnv;

// TOVIN_XK_M wins whenever it reads above 255 (strtoll: blanks and a sign
// first, then digits to the end of the value), rounded down to 256s;
// anything else, a value with text after its digits included, falls back to
// the device rule.
TEST(XkSizes, XkMFromTheEnvironment) {
  ScopedEnv n("TOVIN_XK_N", std::nullopt);
  int64_t device_rule = 0;
  {
    ScopedEnv m("TOVIN_XK_M", std::nullopt);
    device_rule = xk_m();
  }
  struct Case {
    const char* text;
    int64_t expected;  // 0: the device rule
  };
  const Case cases[] = {
      {"255", 0},      {"0", 0},          {"-512", 0},         {"abc", 0},   {"", 0},          {"256", 256},
      {"1000", 768},   {"15104", 15104},  {"15360xyz", 0},     {"  512", 512}, {"+768", 768},  {"511.9", 0},
      {"0x4000", 0},   {"1024 ", 0},
      {"32768", 32768}, {"99999999999999999999", 9223372036854775552},
  };
  for (const Case& c : cases) {
    ScopedEnv m("TOVIN_XK_M", std::string(c.text));
    const int64_t expected = c.expected != 0 ? c.expected : device_rule;
    EXPECT_EQ(xk_m(), expected) << "TOVIN_XK_M=\"" << c.text << "\"";
    EXPECT_EQ(xk_n(), expected) << "kWrN follows kWrM while TOVIN_XK_N is unset";
  }
}

TEST(XkSizes, XkNFromTheEnvironment) {
  ScopedEnv m("TOVIN_XK_M", std::string("1024"));
  const std::pair<const char*, int64_t> cases[] = {{"512", 512}, {"700", 512}, {"255", 1024}, {"x", 1024}};
  for (const auto& [text, expected] : cases) {
    ScopedEnv n("TOVIN_XK_N", std::string(text));
    EXPECT_EQ(xk_n(), expected) << "TOVIN_XK_N=\"" << text << "\"";
    EXPECT_EQ(xk_m(), 1024);
  }
}

// The start-up check: sizes above 2^31 - 256 (the run's m and n are 32-bit)
// are refused with one line naming the variable; a value with text after its
// digits warns once and is ignored.
TEST(XkSizes, StartUpCheck) {
  const struct {
    const char* m;  // null: unset
    const char* n;
    const char* refusal;
    const char* warning;  // the WARN line's message, or null
  } cases[] = {
      {"2147483392", "256", "", nullptr},
      {"2147483648", nullptr, "TOVIN_XK_M=2147483648 is above the largest xk size 2147483392", nullptr},
      {"4294967296", "256", "TOVIN_XK_M=4294967296 is above the largest xk size 2147483392", nullptr},
      {"256", "4294967552", "TOVIN_XK_N=4294967552 is above the largest xk size 2147483392", nullptr},
      {"99999999999999999999", nullptr, "TOVIN_XK_M=9223372036854775552 is above the largest xk size 2147483392",
       nullptr},
      {"15360abc", nullptr, "", "TOVIN_XK_M is not a whole number, using the default"},
      {"256", "15360abc", "", "TOVIN_XK_N is not a whole number, using the default"},
      {"-512", "100", "", nullptr},
      {nullptr, nullptr, "", nullptr},
  };
  for (const auto& c : cases) {
    ScopedEnv m("TOVIN_XK_M", c.m ? std::optional<std::string>(c.m) : std::nullopt);
    ScopedEnv n("TOVIN_XK_N", c.n ? std::optional<std::string>(c.n) : std::nullopt);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(xk_size_refusal(), c.refusal) << (c.m ? c.m : "-") << " " << (c.n ? c.n : "-");
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.warning == nullptr) {
      EXPECT_EQ(err, "") << (c.m ? c.m : "-");
    } else {
      EXPECT_NE(err.find(std::string(" level=WARN ")), std::string::npos) << err;
      EXPECT_NE(err.find(std::string(" component=xk ") + c.warning + "\n"), std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
  }
}

}  // namespace
}  // namespace korvane
