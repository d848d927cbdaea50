#include "app/device_password.h"
#include "app/expect_usage_error.h"
#include "app/option_values.h"
#include "app/text_split.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korvane {
namespace {

TEST(TextSplit, TrimAndFields) {
  EXPECT_EQ(trim(" \t\n\v\f\r a b \r\n"), "a b");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(split_all("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(split_fields("a;;b;", ';'), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(split_fields("", ';').empty());
}

TEST(DeviceList, Accepted) {
  const std::pair<const char*, std::vector<int32_t>> cases[] = {
      {"", {}},          {"all", {}},        {"ALL", {}},         {"aLl", {}},
      {"0,2", {0, 2}},   {"0,,2", {0, 2}},   {",0,2,", {0, 2}},   {",,,", {}},
      {" 1", {1}},       {"+3,-1", {3, -1}}, {"2,2", {2, 2}},     {"7,0,5", {7, 0, 5}},
  };
  for (const auto& [text, devices] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_devices(text, "--devices"), devices);
  }
}

TEST(DeviceList, Refused) {
  for (const char* piece : {"1 ", "1a", "x", "0x1", "99999999999", " ", "all1"}) {
    SCOPED_TRACE(piece);
    expect_usage_error([&] { parse_devices(std::string("0,") + piece, "--devices"); },
                       std::string("--devices: '") + piece +
                           "' is not a GPU index (use a comma-separated list like 0,1,2 or 'all')");
  }
}

TEST(ColorModeText, Words) {
  for (const char* w : {"", "auto", "AUTO"}) EXPECT_EQ(parse_color_mode(w), ColorMode::Auto) << w;
  for (const char* w : {"always", "Always", "1", "true", "YES", "on"}) EXPECT_EQ(parse_color_mode(w), ColorMode::Always) << w;
  for (const char* w : {"never", "0", "false", "no", "Off"}) EXPECT_EQ(parse_color_mode(w), ColorMode::Never) << w;
  expect_usage_error([] { parse_color_mode("Sometimes"); },
                     "invalid color mode: Sometimes (expected auto, always, or never)");
}

TEST(PasswordDifficulties, AllFieldsInOrder) {
  EXPECT_EQ(parse_password_difficulties("x;d=2e6;w=1;d=1000,500", "--password"), (std::vector<double>{2000000, 1000, 500}));
  EXPECT_EQ(parse_password_difficulties("d=5000abc,,0x10", "--password"), (std::vector<double>{5000, 16}));
  EXPECT_EQ(parse_password_difficulties("x;d;d=;dd=4;D=5", "--password"), std::vector<double>{});
  const std::vector<double> special = parse_password_difficulties("d= inf,nan", "--password");
  ASSERT_EQ(special.size(), 2u);
  EXPECT_TRUE(std::isinf(special[0]));
  EXPECT_TRUE(std::isnan(special[1]));
  // The refusal names a value by its place: the text around it may be a secret.
  expect_usage_error([] { parse_password_difficulties("x;d=1,abc", "--password"); },
                     "--password d=: value 2 is not a numeric difficulty");
  expect_usage_error([] { parse_password_difficulties("d=1e999", "--password"); },
                     "--password d=: value 1 is not a numeric difficulty");
  expect_usage_error([] { parse_password_difficulties("Pw7;d=s3cr3tZ", "HEADLESS_MINER_PASSWORD"); },
                     "HEADLESS_MINER_PASSWORD d=: value 1 is not a numeric difficulty");
}

TEST(DevicePassword, PerDeviceLists) {
  EXPECT_EQ(device_password("x;d=1000,2000;w=a", 0, 2, "--password"), "x;d=1000;w=a");
  EXPECT_EQ(device_password("x;d=1000,2000;w=a", 1, 2, "--password"), "x;d=2000;w=a");
  // Every list field is mapped, empty fields stay in place, the empty middle piece counts.
  EXPECT_EQ(device_password("d=1,,3;;d=a,b,c", 1, 3, "--password"), "d=;;d=b");
  EXPECT_EQ(device_password("d=1,2,", 1, 2, "--password"), "d=2");  // a trailing empty piece does not count
  // No list: unchanged, trailing ";" included.
  EXPECT_EQ(device_password("x;d=5000;", 2, 3, "--password"), "x;d=5000;");
  EXPECT_EQ(device_password("", 0, 1, "--password"), "");
  EXPECT_EQ(device_password("x;d=", 0, 4, "--password"), "x;d=");
}

TEST(DevicePassword, WrongListLength) {
  const char* tail =
      " GPU(s); provide exactly one difficulty per device in --devices order, or a single d= value to share "
      "across all";
  expect_usage_error([] { device_password("x;d=1,2", 0, 3, "--password"); },
                     std::string("--password d= lists 2 comma-separated difficulties but --devices has 3") + tail);
  expect_usage_error([] { device_password("d=1,2;d=1,2,3", 0, 2, "--password"); },
                     std::string("--password d= lists 3 comma-separated difficulties but --devices has 2") + tail);
}

}  // namespace
}  // namespace korvane
