// The direct path against the CPU proof tree: every tuning over the shapes
// where the tree changes form, with the grid's blocks run in both orders.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "csrc/tensor_hash/tensor_hash_host.h"
#include "device_test.h"
#include "reference.h"
#include "support/block_order.h"

namespace korvane {
namespace {

using test::cpu_root;
using test::DeviceBytes;
using test::pattern_bytes;

class MerkleRootDirect : public test::TensorHashDeviceTest {
 protected:
  // The direct path's root of data (held at the start of d_data) with tuning,
  // checked against the CPU root in both block orders.
  void expect_cpu_root(std::span<const uint8_t> data, const DeviceBytes& d_data, const TensorHashTuning& tuning,
                       const std::string& what) {
    const Hash32 key = test::counting_hash(static_cast<uint8_t>(data.size() * 7));
    const Hash32 expected = cpu_root(data, key);
    const uint32_t n = tensor_hash_group_count(data.size(), tuning.threads_per_block);
    const DeviceBytes d_key(key);
    const DeviceBytes d_out(32);
    const DeviceBytes d_roots(n * 32ull);
    test::for_each_block_order([&](const std::string& order) {
      d_out.upload(Hash32{});
      merkle_root(d_data.get(), data.size(), d_out.get(), d_key.get(), n, tuning, d_roots.get(), &prop_, nullptr);
      sync();
      EXPECT_EQ(test::hash_at(d_out), expected) << what << ", " << order << ", " << data.size() << " bytes, tuning "
                                           << tuning.threads_per_block << "/" << tuning.leaves_per_mt_block;
    });
  }
};

TEST_F(MerkleRootDirect, DeviceTakesTheDirectPath) { EXPECT_FALSE(tensor_hash_uses_tma(prop_.major)); }

// One group and its edges for every (T, L): one chunk (whole or short), two
// chunks (the single group finished with ROOT, as the proof tree does), T
// chunks, T + 1 (a second group of one chunk), and lengths that end inside a
// chunk. num_stages is not read on this path (7 would be refused on TMA).
TEST_F(MerkleRootDirect, SmallShapesEveryTuning) {
  for (uint32_t t : {128u, 256u, 512u}) {
    for (uint32_t l : {256u, 512u, 1024u}) {
      const TensorHashTuning tuning{t, 7, l};
      const uint64_t group = uint64_t{t} * 1024;
      const struct {
        uint64_t len;
        const char* what;
      } shapes[] = {
          {1, "one byte"},
          {1024, "one chunk"},
          {2048, "two chunks"},
          {3 * 1024 + 100, "three chunks and a tail"},
          {group - 1, "T chunks, the last short"},
          {group, "T chunks"},
          {group + 1024, "T + 1 chunks"},
          {group + 1, "T + 1 chunks, the last one byte"},
          {5 * group + 3 * 1024 + 517, "six groups, the last short"},
      };
      for (const auto& s : shapes) {
        const std::vector<uint8_t> data = pattern_bytes(s.len, static_cast<uint8_t>(t + l));
        expect_cpu_root(data, DeviceBytes(data), tuning, s.what);
      }
    }
  }
}

// n = L groups fill exactly one combining block; n = L + 1 needs two blocks
// and the reduction over two nodes, the second a block of one group that is
// itself short (half a group and 3 bytes). Every (T, L), up to 512 MiB.
TEST_F(MerkleRootDirect, CombiningBlockEdgesEveryTuning) {
  for (uint32_t t : {128u, 256u, 512u}) {
    for (uint32_t l : {256u, 512u, 1024u}) {
      const TensorHashTuning tuning{t, 4, l};
      const uint64_t group = uint64_t{t} * 1024;
      const uint64_t full = group * l;
      const std::vector<uint8_t> data = pattern_bytes(full + group / 2 + 3, 0x5A);
      const DeviceBytes d_data(data);
      expect_cpu_root(std::span(data).first(full), d_data, tuning, "n = L groups");
      expect_cpu_root(data, d_data, tuning, "n = L + 1 groups");
    }
  }
}

}  // namespace
}  // namespace korvane
