// Kernel 3 on the CPU device, through the runtime search path and the native
// batch search, against a CPU search of the same operands: every 16 x 16
// sub-tile hashed with the transcript reference, at a target that admits a
// few, in both block orders.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "csrc/gemm/noise_reference.h"
#include "proof/tile_transcript.h"
#include "proof/transcript.h"
#include "support/block_order.h"
#include "support/device.h"
#include "xk/host_blake3_hasher.h"
#include "xk/xk_context.h"
#include "xk/xk_native.h"
#include "xk/xk_runtime_search.h"
#include "xk_sim_support.h"

namespace korvane {
namespace {

using test::DeviceBytes;
using xk_test::on_fresh_thread;
using xk_test::pattern;
using xk_test::XkDevice;
using Bytes = std::vector<uint8_t>;
using Hit = std::tuple<uint32_t, int32_t, int32_t>;  // lane, row, column

constexpr uint32_t kK = 4096;
constexpr uint32_t kFold = 256;

struct SubTileHash {
  Hash32 hash;
  Hit hit;
};

// Every 16 x 16 sub-tile of A' (rows x k) times B'^T (cols x k), keyed by key.
void cpu_search(const Bytes& a, const Bytes& b, const Hash32& key, uint32_t lane, std::vector<SubTileHash>& out) {
  const size_t rows = a.size() / kK;
  const size_t cols = b.size() / kK;
  OpeningIndices sixteen;
  sixteen.rows.assign(16, 0);
  sixteen.cols.assign(16, 0);
  for (size_t r = 0; r < rows; r += 16) {
    for (size_t c = 0; c < cols; c += 16) {
      const Hash32 hash = compute_tile_transcript(std::span(a).subspan(r * kK, 16 * kK),
                                                  std::span(b).subspan(c * kK, 16 * kK), sixteen, key, kK, kFold);
      out.push_back({hash, Hit{lane, static_cast<int32_t>(r), static_cast<int32_t>(c)}});
    }
  }
}

// The target that exactly `count` of the hashes meet: the count-th smallest.
Hash32 admitting(std::vector<SubTileHash> hashes, size_t count) {
  std::sort(hashes.begin(), hashes.end(), [](const SubTileHash& x, const SubTileHash& y) {
    return !hash_meets_target(y.hash, x.hash);  // x < y
  });
  return hashes[count - 1].hash;
}

std::set<Hit> hits_at_or_below(const std::vector<SubTileHash>& hashes, const Hash32& target) {
  std::set<Hit> hits;
  for (const SubTileHash& h : hashes) {
    if (hash_meets_target(h.hash, target)) hits.insert(h.hit);
  }
  return hits;
}

// The runtime path: noised operands of 256 x 4096 and 512 x 4096 (kWrN != kWrM).
TEST(XkSearch, RuntimePathFindsTheSubTilesACpuSearchFinds) {
  constexpr int kRows = 256;
  constexpr int kCols = 512;
  const Bytes a = pattern(static_cast<size_t>(kRows) * kK, 1);
  const Bytes b = pattern(static_cast<size_t>(kCols) * kK, 2);
  Hash32 key{};
  std::copy_n(pattern(32, 3).begin(), 32, key.begin());
  std::vector<SubTileHash> hashes;
  cpu_search(a, b, key, 0, hashes);
  const Hash32 target = admitting(hashes, 6);
  const std::set<Hit> expected = hits_at_or_below(hashes, target);
  ASSERT_EQ(expected.size(), 6u);

  test::for_each_block_order([&](const std::string& order) {
    SCOPED_TRACE(order);
    XkDevice device(sim::device_spec(8, 6), std::to_string(kRows), std::to_string(kCols));
    on_fresh_thread([&] {
      DeviceBytes d_a(a), d_b(b), d_key(key), d_target(target);
      std::vector<XkCandidate> out(16, XkCandidate{-1, -1, 7, 7});
      const int count = xk_mine_raw(reinterpret_cast<int8_t*>(d_a.get()), reinterpret_cast<int8_t*>(d_b.get()), kRows,
                                    kCols, kK, d_key.get(), reinterpret_cast<uint32_t*>(d_target.get()), out.data(),
                                    16, nullptr);
      ASSERT_EQ(count, 6);
      std::set<Hit> found;
      for (int i = 0; i < count; ++i) found.insert(Hit{0, out[i].row, out[i].col});
      EXPECT_EQ(found, expected);
      // Codes (row / 16) * (kWrN / 16) + column / 16: the lane words are not read here.
      uint32_t codes[6];
      ASSERT_EQ(cudaMemcpy(codes, xk_context().g_buf21, sizeof codes, cudaMemcpyDeviceToHost), cudaSuccess);
      for (uint32_t code : codes) EXPECT_TRUE(expected.count(Hit{0, (code / 32) * 16, (code % 32) * 16})) << code;
    });
  });
}

// The lane's A: zero but for its 16-byte tail (the nonce, then 8 zero bytes).
Bytes lane_a(int rows, uint64_t nonce) {
  Bytes a(static_cast<size_t>(rows) * kK, 0);
  for (int i = 0; i < 8; ++i) a[a.size() - 16 + i] = static_cast<uint8_t>(nonce >> (8 * i));
  return a;
}

// The lane's a_noise_seed and noised A, all on the host.
std::pair<Hash32, Bytes> lane_operand(const Hash32& job_key, const Hash32& b_seed, int rows, uint64_t nonce) {
  const Bytes a = lane_a(rows, nonce);
  HostBlake3Hasher root(job_key);
  root.update(a);
  HostBlake3Hasher chain;
  chain.update(b_seed);
  chain.update(root.finalize());
  const Hash32 seed = chain.finalize();
  constexpr int kRank = 256;
  const auto left = noise::left_factor(seed, rows, kRank);
  const auto indices = noise::sparse_indices_of(noise::right_factor(seed, kRank, kK), kRank, kK);
  const auto noised = noise::noise_matrix(std::span(reinterpret_cast<const int8_t*>(a.data()), a.size()), rows, kK,
                                          left, kRank, indices);
  return {seed, Bytes(noised.begin(), noised.end())};
}

// The native batch: kernels 0, 1 and 3 of two lanes against the host's chain,
// noise and search of the same nonces.
TEST(XkSearch, NativeBatchFindsTheSubTilesACpuSearchFinds) {
  constexpr int kRows = 256;
  constexpr int kLanes = 2;
  constexpr uint64_t kBase = 0x1234567890ull;
  Hash32 job_key{};
  Hash32 b_seed{};
  std::copy_n(pattern(32, 4).begin(), 32, job_key.begin());
  std::copy_n(pattern(32, 5).begin(), 32, b_seed.begin());
  const Bytes b = pattern(static_cast<size_t>(kRows) * kK, 6);
  std::vector<SubTileHash> hashes;
  std::vector<Hash32> seeds;
  for (uint32_t l = 0; l < kLanes; ++l) {
    const auto [seed, a] = lane_operand(job_key, b_seed, kRows, kBase + l);
    seeds.push_back(seed);
    cpu_search(a, b, seed, l, hashes);
  }
  const Hash32 target = admitting(hashes, 5);
  const std::set<Hit> expected = hits_at_or_below(hashes, target);

  test::for_each_block_order([&](const std::string& order) {
    SCOPED_TRACE(order);
    XkDevice device(sim::device_spec(8, 9), std::to_string(kRows), std::nullopt);
    on_fresh_thread([&] {
      ASSERT_EQ(xk_native_init(kLanes), 1);
      DeviceBytes d_b(b), d_target(target);
      ASSERT_EQ(xk_native_set_job(job_key.data(), b_seed.data(), reinterpret_cast<int8_t*>(d_b.get()), kRows, kRows,
                                  kK, nullptr),
                1);
      ASSERT_EQ(xk_native_set_target(reinterpret_cast<uint32_t*>(d_target.get()), nullptr), 1);
      ASSERT_EQ(xk_native_launch(1, kBase), 1);
      std::vector<XkCandidate> out(16);
      Bytes tails(16 * kLanes);
      ASSERT_EQ(xk_native_collect(1, out.data(), tails.data(), 16), 5);
      std::set<Hit> found;
      for (int i = 0; i < 5; ++i) found.insert(Hit{out[i].lane, out[i].row, out[i].col});
      EXPECT_EQ(found, expected);
      for (uint32_t l = 0; l < kLanes; ++l) {
        const Bytes a = lane_a(kRows, kBase + l);
        EXPECT_TRUE(std::equal(a.end() - 16, a.end(), tails.begin() + 16 * l)) << "tail of lane " << l;
        Hash32 seed{};
        ASSERT_EQ(xk_native_lane_seed(1, static_cast<int>(l), seed.data()), 1);
        EXPECT_EQ(seed, seeds[l]);
      }
    });
  });
}

// More hits than the arrays hold: the count goes on, 4096 distinct hits are stored.
TEST(XkSearch, HitsBeyondTheArraysAreCountedNotStored) {
  constexpr int kRows = 256;
  constexpr int kCols = 512;
  constexpr int kLanes = 9;  // 9 x 16 x 32 = 4608 sub-tiles, every one a hit
  XkDevice device(sim::device_spec(8, 6), std::to_string(kRows), std::to_string(kCols));
  on_fresh_thread([&] {
    ASSERT_EQ(xk_native_init(kLanes), 1);
    DeviceBytes d_b(pattern(static_cast<size_t>(kCols) * kK, 7)), d_target(Bytes(32, 0xff));
    const Bytes key = pattern(32, 8);
    ASSERT_EQ(xk_native_set_job(key.data(), key.data(), reinterpret_cast<int8_t*>(d_b.get()), kRows, kCols, kK,
                                nullptr),
              1);
    ASSERT_EQ(xk_native_set_target(reinterpret_cast<uint32_t*>(d_target.get()), nullptr), 1);
    ASSERT_EQ(xk_native_launch(0, 0), 1);
    std::vector<XkCandidate> out(8);
    EXPECT_EQ(xk_native_collect(0, out.data(), nullptr, 8), kLanes * 16 * 32);
    const XkContext& c = xk_context();
    std::vector<uint32_t> lanes(4097, 0xdead), codes(4097, 0xdead);
    ASSERT_EQ(cudaMemcpy(lanes.data(), reinterpret_cast<const void*>(c.g_n20[0]), 0x4000, cudaMemcpyDeviceToHost),
              cudaSuccess);
    ASSERT_EQ(cudaMemcpy(codes.data(), reinterpret_cast<const void*>(c.g_n21[0]), 0x4000, cudaMemcpyDeviceToHost),
              cudaSuccess);
    std::set<std::pair<uint32_t, uint32_t>> stored;
    for (int i = 0; i < 4096; ++i) {
      EXPECT_LT(lanes[i], static_cast<uint32_t>(kLanes));
      EXPECT_LT(codes[i], 16u * 32u);
      stored.insert({lanes[i], codes[i]});
    }
    EXPECT_EQ(stored.size(), 4096u);
  });
}

}  // namespace
}  // namespace korvane
