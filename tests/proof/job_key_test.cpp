#include "proof/job_key.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

#include "oracle.h"

namespace korvane {
namespace {

// The descriptor pairs as (first, second), written out independently of the code's table.
const uint8_t kPairs[4][2][6] = {
    {{0x00, 0x0f, 0, 0, 0, 0}, {0x00, 0x0f, 0, 0, 0, 0}},
    {{0x00, 0x01, 0x0f, 0x07, 0, 0}, {0x0f, 0x07, 0, 0, 0, 0}},
    {{0x00, 0x01, 0x03, 0x1f, 0, 0}, {0x07, 0x01, 0, 0, 0, 0}},
    {{0x00, 0x3f, 0, 0, 0, 0}, {0x1f, 0x01, 0, 0, 0, 0}},
};

std::vector<uint8_t> header_bytes(size_t length) {
  std::vector<uint8_t> header(length);
  for (size_t i = 0; i < length; ++i) header[i] = static_cast<uint8_t>((i * 31 + 7) % 251);
  return header;
}

TEST(JobKey, ParamsBlockOfTheWorkedExample) {
  const auto& pair = kernel_family_pair(KernelFamily::Default);
  JobKeyParams params = make_job_key_params(4096, 128, pair.second, pair.first);
  std::vector<uint8_t> expected = {0x00, 0x10, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x1f, 0x01,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x3f, 0x00, 0x00, 0x00, 0x00};
  expected.resize(52, 0);
  EXPECT_EQ(test::to_hex(params), test::to_hex(expected));
}

TEST(JobKey, RankContributesItsLow16Bits) {
  const auto& pair = kernel_family_pair(KernelFamily::Hopper);
  JobKeyParams params = make_job_key_params(0x01020304, 0xABCD1234, pair.second, pair.first);
  EXPECT_EQ(params[0], 0x04);
  EXPECT_EQ(params[3], 0x01);
  EXPECT_EQ(params[4], 0x34);
  EXPECT_EQ(params[5], 0x12);
  EXPECT_EQ(params[6], 0);
  EXPECT_EQ(params[7], 0);
  EXPECT_EQ(make_job_key_params(7, 65536 + 128, pair.second, pair.first),
            make_job_key_params(7, 128, pair.second, pair.first));
}

// Each family's key is BLAKE3(header || block) with that family's pair, the second
// descriptor first in the block; the four keys differ.
TEST(JobKey, FourFamiliesGiveFourKeysMatchingPython) {
  test::TempDir dir;
  for (size_t header_length : {0u, 80u}) {
    auto header = header_bytes(header_length);
    std::set<std::string> keys;
    for (uint32_t f = 0; f < 4; ++f) {
      const auto& pair = kernel_family_pair(static_cast<KernelFamily>(f));
      ASSERT_TRUE(std::equal(pair.first.begin(), pair.first.end(), kPairs[f][0])) << f;
      ASSERT_TRUE(std::equal(pair.second.begin(), pair.second.end(), kPairs[f][1])) << f;

      std::vector<uint8_t> message = header;
      const uint8_t block_head[8] = {0x00, 0x10, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00};
      message.insert(message.end(), block_head, block_head + 8);
      message.insert(message.end(), kPairs[f][1], kPairs[f][1] + 6);
      message.insert(message.end(), kPairs[f][0], kPairs[f][0] + 6);
      message.resize(header_length + 52, 0);

      std::string ours = test::to_hex(hash_job_key(header, 4096, 128, pair.second, pair.first));
      EXPECT_EQ(ours, test::python_blake3_hex(dir, message)) << "family " << f << " header " << header_length;
      keys.insert(ours);
    }
    EXPECT_EQ(keys.size(), 4u);
  }
}

// The rule in binding order, through derive_job_key: each row's key is the
// key of the pair the row names.
TEST(JobKey, FamilyRuleOrder) {
  struct Case {
    bool xk;
    std::optional<int32_t> cc_major;  // empty: the device could not be read
    bool hopper;
    KernelFamily expected;
  };
  const Case cases[] = {
      {true, 12, false, KernelFamily::Xk},             // xk wins over compute capability 12
      {true, std::nullopt, true, KernelFamily::Xk},    // and over the backend flag
      {false, std::nullopt, true, KernelFamily::Hopper},  // unknown device: the flag decides
      {false, std::nullopt, false, KernelFamily::Default},
      {false, 12, true, KernelFamily::Sm12},           // cc 12 wins over the flag
      {false, 9, true, KernelFamily::Hopper},
      {false, 9, false, KernelFamily::Default},
      {false, 8, false, KernelFamily::Default},
  };
  const auto header = header_bytes(48);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "xk " << c.xk << " cc " << c.cc_major.value_or(-1) << " hopper " << c.hopper);
    EXPECT_EQ(select_kernel_family(c.xk, c.cc_major, c.hopper), c.expected);
    const auto& pair = kernel_family_pair(c.expected);
    EXPECT_EQ(derive_job_key(header, 1024, 64, c.hopper, c.xk, c.cc_major),
              hash_job_key(header, 1024, 64, pair.second, pair.first));
  }
}

}  // namespace
}  // namespace korvane
