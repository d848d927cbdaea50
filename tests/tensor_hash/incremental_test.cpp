// Stored group subroots and the incremental root: the subroots are the CPU
// tree's group nodes, the incremental root equals the full root, also after
// group 0 is rewritten and refreshed alone.

#include <gtest/gtest.h>

#include <memory>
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

class IncrementalRoot : public test::TensorHashDeviceTest {
 protected:
  void SetUp() override {
    test::TensorHashDeviceTest::SetUp();
    if (IsSkipped()) return;
    key_holder_ = std::make_unique<DeviceBytes>(key_);
    out_holder_ = std::make_unique<DeviceBytes>(32);
  }

  const Hash32 key_ = test::counting_hash(0x40);
  std::unique_ptr<DeviceBytes> key_holder_;
  std::unique_ptr<DeviceBytes> out_holder_;

  std::vector<Hash32> download_nodes(const DeviceBytes& d, uint32_t n) const {
    const std::vector<uint8_t> bytes = d.download();
    std::vector<Hash32> nodes(n);
    for (uint32_t i = 0; i < n; ++i) std::copy_n(bytes.begin() + i * 32, 32, nodes[i].begin());
    return nodes;
  }
};

// Six groups, the last of 1000 bytes: the full root and the subroots in one
// pass; the incremental root over them; then a new group 0, refreshed alone
// into entry 0, and the incremental root of the new matrix.
TEST_F(IncrementalRoot, EqualsTheFullRootBeforeAndAfterGroup0IsRewritten) {
  test::for_each_block_order([&](const std::string& order) {
    SCOPED_TRACE(order);
    std::vector<uint8_t> data = pattern_bytes(5 * kSubrootGroupBytes + 1000, 1);
    const uint32_t n = tensor_hash_group_count(data.size(), kSubrootGroupChunks);
    ASSERT_EQ(n, 6u);
    const DeviceBytes d_data(data);
    const DeviceBytes d_roots(n * 32ull);
    const DeviceBytes d_subroots(n * 32ull);
    merkle_root_with_subroots(d_data.get(), data.size(), out_holder_->get(), key_holder_->get(), n, d_roots.get(),
                              d_subroots.get(), &prop_, nullptr);
    sync();
    EXPECT_EQ(test::hash_at(*out_holder_), cpu_root(data, key_));
    EXPECT_EQ(download_nodes(d_subroots, n), test::cpu_subroots(data, key_, kSubrootGroupChunks));

    out_holder_->upload(Hash32{});
    incremental_merkle_root(d_subroots.get(), n, out_holder_->get(), key_holder_->get(), d_roots.get(), nullptr);
    sync();
    EXPECT_EQ(test::hash_at(*out_holder_), cpu_root(data, key_));
    EXPECT_EQ(download_nodes(d_subroots, n), test::cpu_subroots(data, key_, kSubrootGroupChunks)) << "only read";

    const std::vector<uint8_t> group0 = pattern_bytes(kSubrootGroupBytes, 0x77);
    std::copy(group0.begin(), group0.end(), data.begin());
    d_data.upload(group0);
    merkle_group_subroot(d_data.get(), kSubrootGroupBytes, d_subroots.get(), key_holder_->get(), &prop_, nullptr);
    incremental_merkle_root(d_subroots.get(), n, out_holder_->get(), key_holder_->get(), d_roots.get(), nullptr);
    sync();
    const Hash32 new_root = cpu_root(data, key_);
    EXPECT_EQ(test::hash_at(*out_holder_), new_root);

    const DeviceBytes d_full(32);
    merkle_root(d_data.get(), data.size(), d_full.get(), key_holder_->get(), n, {}, d_roots.get(), &prop_, nullptr);
    sync();
    EXPECT_EQ(test::hash_at(d_full), new_root);
  });
}

// The subroot of one group is its plain node; the root of a single-group
// matrix of two or more chunks is that group finished with ROOT (the proof's
// root), so the two differ there and agree for one chunk.
TEST_F(IncrementalRoot, SingleGroupSubrootAndRoot) {
  for (uint64_t len : {uint64_t{1}, uint64_t{1024}, uint64_t{2048}, uint64_t{100 * 1024 + 5}, kSubrootGroupBytes}) {
    SCOPED_TRACE(len);
    const std::vector<uint8_t> data = pattern_bytes(len, 2);
    const uint64_t chunks = (len + 1023) / 1024;
    const Hash32 node = test::cpu_group_node(data, key_, 0, chunks);
    const DeviceBytes d_data(data);
    const DeviceBytes d_roots(32);
    const DeviceBytes d_subroot(32);
    const DeviceBytes d_group(32);
    merkle_root_with_subroots(d_data.get(), len, out_holder_->get(), key_holder_->get(), 1, d_roots.get(),
                              d_subroot.get(), &prop_, nullptr);
    merkle_group_subroot(d_data.get(), len, d_group.get(), key_holder_->get(), &prop_, nullptr);
    sync();
    EXPECT_EQ(test::hash_at(*out_holder_), cpu_root(data, key_));
    EXPECT_EQ(test::hash_at(d_subroot), node);
    EXPECT_EQ(test::hash_at(d_group), node);
    EXPECT_EQ(node == cpu_root(data, key_), chunks == 1);
  }
}

// Stage 2 alone over arbitrary subroots: one block (n <= 256), two blocks and
// the reduction over two nodes (257), several blocks with a short last one.
TEST_F(IncrementalRoot, CombinesAnyNumberOfSubroots) {
  for (uint32_t n : {2u, 3u, 255u, 256u, 257u, 513u, 1000u}) {
    std::vector<Hash32> nodes(n);
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < n; ++i) {
      nodes[i] = test::counting_hash(static_cast<uint8_t>(i * 13 + (i >> 8)));
      nodes[i][31] = static_cast<uint8_t>(i >> 8);
      bytes.insert(bytes.end(), nodes[i].begin(), nodes[i].end());
    }
    const Hash32 expected = test::cpu_combine(nodes, key_);
    const DeviceBytes d_subroots(bytes);
    const DeviceBytes d_roots(n * 32ull);
    test::for_each_block_order([&](const std::string& order) {
      out_holder_->upload(Hash32{});
      incremental_merkle_root(d_subroots.get(), n, out_holder_->get(), key_holder_->get(), d_roots.get(), nullptr);
      sync();
      EXPECT_EQ(test::hash_at(*out_holder_), expected) << n << " subroots, " << order;
    });
  }
}

}  // namespace
}  // namespace korvane
