// The TMA path on a GPU of compute capability 9.0: its roots against the CPU
// proof tree for every tuning, its subroots and group refresh.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "csrc/tensor_hash/tensor_hash_host.h"
#include "device_test.h"
#include "reference.h"

namespace korvane {
namespace {

using test::cpu_root;
using test::DeviceBytes;
using test::pattern_bytes;

class MerkleRootTma : public test::TensorHashDeviceTest {
 protected:
  void SetUp() override {
    test::TensorHashDeviceTest::SetUp();
    if (IsSkipped()) return;
#if defined(KORVANE_CPU_DEVICE)
    GTEST_SKIP() << "the CPU device has no TMA";
#else
    if (!tensor_hash_uses_tma(prop_.major)) GTEST_SKIP() << "device is compute capability " << prop_.major;
#endif
  }
};

TEST_F(MerkleRootTma, EveryTuningMatchesTheCpuRoot) {
  for (uint32_t t : {128u, 256u, 512u}) {
    const uint64_t group = uint64_t{t} * 1024;
    const uint64_t lengths[] = {1, 1000, 1024, 2048, 3 * 1024 + 100, group - 1, group, group + 1, 257 * group + 4000};
    for (uint64_t len : lengths) {
      const std::vector<uint8_t> data = pattern_bytes(len, static_cast<uint8_t>(t));
      const Hash32 key = test::counting_hash(static_cast<uint8_t>(len));
      const Hash32 expected = cpu_root(data, key);
      const uint32_t n = tensor_hash_group_count(len, t);
      const DeviceBytes d_data(data), d_key(key), d_out(32), d_roots(n * 32ull);
      for (uint32_t s : {2u, 3u, 4u}) {
        for (uint32_t l : {256u, 512u, 1024u}) {
          d_out.upload(Hash32{});
          merkle_root(d_data.get(), len, d_out.get(), d_key.get(), n, {t, s, l}, d_roots.get(), &prop_, nullptr);
          sync();
          EXPECT_EQ(test::hash_at(d_out), expected) << len << " bytes, tuning " << t << "/" << s << "/" << l;
        }
      }
    }
  }
}

TEST_F(MerkleRootTma, SubrootsAndGroupRefresh) {
  const std::vector<uint8_t> data = pattern_bytes(3 * kSubrootGroupBytes + 777, 9);
  const Hash32 key = test::counting_hash(3);
  const uint32_t n = tensor_hash_group_count(data.size(), kSubrootGroupChunks);
  const DeviceBytes d_data(data), d_key(key), d_out(32), d_roots(n * 32ull), d_subroots(n * 32ull), d_group(32);
  merkle_root_with_subroots(d_data.get(), data.size(), d_out.get(), d_key.get(), n, d_roots.get(), d_subroots.get(),
                            &prop_, nullptr);
  merkle_group_subroot(d_data.get(), kSubrootGroupBytes, d_group.get(), d_key.get(), &prop_, nullptr);
  sync();
  EXPECT_EQ(test::hash_at(d_out), cpu_root(data, key));
  const std::vector<Hash32> subroots = test::cpu_subroots(data, key, kSubrootGroupChunks);
  for (uint32_t g = 0; g < n; ++g) EXPECT_EQ(test::hash_at(d_subroots, g * 32ull), subroots[g]) << "group " << g;
  EXPECT_EQ(test::hash_at(d_group), subroots[0]);
}

}  // namespace
}  // namespace korvane
