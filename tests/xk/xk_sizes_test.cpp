#include "xk/xk_sizes.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvane
