// The TMA path: its roots against the CPU proof tree for every tuning, its
// subroots and group refresh. In the CPU tree it runs on a simulated device of
// compute capability 9.0 through the CPU device's TMA and mbarriers, in both
// block orders; in the GPU tree on a GPU of compute capability 9.x.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "csrc/tensor_hash/tensor_hash_host.h"
#include "device_test.h"
#include "reference.h"
#include "support/block_order.h"
#include "support/thrown_text.h"

#if defined(KORVANE_CPU_DEVICE)
#include "korvane_sim/control.h"
#endif

namespace korvane {
namespace {

using test::cpu_root;
using test::DeviceBytes;
using test::pattern_bytes;

class MerkleRootTma : public test::TensorHashDeviceTest {
 protected:
  void SetUp() override {
#if defined(KORVANE_CPU_DEVICE)
    // An H100 whose opt-in shared memory also admits the largest stage 1
    // (T = 512, S = 4: 279552 bytes), so that every tuning runs.
    sim::DeviceSpec h100 = sim::device_spec(9, 0);
    h100.shared_per_block_optin = 288 * 1024;
    sim::set_devices({h100});
#endif
    test::TensorHashDeviceTest::SetUp();
    if (IsSkipped()) return;
    if (!tensor_hash_uses_tma(prop_.major)) GTEST_SKIP() << "device is compute capability " << prop_.major;
  }
#if defined(KORVANE_CPU_DEVICE)
  sim::ScopedState saved_;
#endif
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
      test::for_each_block_order([&](const std::string& order) {
        for (uint32_t s : {2u, 3u, 4u}) {
          for (uint32_t l : {256u, 512u, 1024u}) {
            d_out.upload(Hash32{});
            merkle_root(d_data.get(), len, d_out.get(), d_key.get(), n, {t, s, l}, d_roots.get(), &prop_, nullptr);
            sync();
            EXPECT_EQ(test::hash_at(d_out), expected) << len << " bytes, tuning " << t << "/" << s << "/" << l << ", " << order;
          }
        }
      });
    }
  }
}

TEST_F(MerkleRootTma, SubrootsAndGroupRefresh) {
  const std::vector<uint8_t> data = pattern_bytes(3 * kSubrootGroupBytes + 777, 9);
  const Hash32 key = test::counting_hash(3);
  const uint32_t n = tensor_hash_group_count(data.size(), kSubrootGroupChunks);
  const std::vector<Hash32> subroots = test::cpu_subroots(data, key, kSubrootGroupChunks);
  const DeviceBytes d_data(data), d_key(key), d_out(32), d_roots(n * 32ull), d_subroots(n * 32ull), d_group(32);
  test::for_each_block_order([&](const std::string& order) {
    d_subroots.fill_bytes(0);
    d_group.fill_bytes(0);
    merkle_root_with_subroots(d_data.get(), data.size(), d_out.get(), d_key.get(), n, d_roots.get(), d_subroots.get(),
                              &prop_, nullptr);
    merkle_group_subroot(d_data.get(), kSubrootGroupBytes, d_group.get(), d_key.get(), &prop_, nullptr);
    sync();
    EXPECT_EQ(test::hash_at(d_out), cpu_root(data, key)) << order;
    for (uint32_t g = 0; g < n; ++g) EXPECT_EQ(test::hash_at(d_subroots, g * 32ull), subroots[g]) << "group " << g << ", " << order;
    EXPECT_EQ(test::hash_at(d_group), subroots[0]) << order;
  });
}

#if defined(KORVANE_CPU_DEVICE)
// On a stock H100 (227 KiB of opt-in shared memory) the largest stage 1 does
// not fit: the attribute call is refused before anything runs.
TEST(MerkleRootTmaLimits, LargestStageNeedsMoreSharedMemoryThanAnH100Has) {
  sim::ScopedState saved;
  sim::set_devices({sim::device_spec(9, 0)});
  cudaDeviceProp prop{};
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  const std::vector<uint8_t> data = pattern_bytes(4096, 1);
  const Hash32 key = test::counting_hash(1);
  const DeviceBytes d_data(data), d_key(key), d_out(32), d_roots(32);
  EXPECT_EQ(test_support::thrown_text([&] {
              merkle_root(d_data.get(), data.size(), d_out.get(), d_key.get(), 1, {512, 4, 256}, d_roots.get(), &prop,
                          nullptr);
            }),
            "tensor hash stage 1 shared memory attribute: invalid argument");
  ASSERT_EQ(cudaGetLastError(), cudaErrorInvalidValue);  // the refused attribute call's
  merkle_root(d_data.get(), data.size(), d_out.get(), d_key.get(), 1, {512, 3, 256}, d_roots.get(), &prop, nullptr);
  ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
  EXPECT_EQ(test::hash_at(d_out), cpu_root(data, key));
}
#endif

}  // namespace
}  // namespace korvane
