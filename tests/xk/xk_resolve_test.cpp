// The CPU resolve of compute-capability-12 hits on a device (the CPU device in
// the CPU tree): the hinted sub-tile, the scan order over the 256 candidate
// sub-tiles, a target nothing meets (and its MISS line), the documented
// decodes of the hint, and a tile outside the matrices.

#include "xk/xk_resolve.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "proof/sm12_candidate_map.h"
#include "proof/tile_transcript.h"
#include "support/device.h"
#include "support/scoped_env.h"

namespace korvane {
namespace {

using test::DeviceArray;

constexpr int kM = 256, kN = 512, kK = 256, kRank = 64;
constexpr int kTileRow = 1, kTileCol = 1;

std::vector<int8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::vector<int8_t> v(n);
  for (auto& b : v) b = static_cast<int8_t>(g());
  return v;
}

Hash32 minus_one(Hash32 h) {
  for (int i = 0; i < 32; ++i) {
    if (h[i]-- != 0) break;  // little-endian words: byte 0 is least significant
  }
  return h;
}

uint32_t word7(const Hash32& h) {
  uint32_t w = 0;
  std::memcpy(&w, h.data() + 28, 4);
  return w;
}

class XkResolve : public test::DeviceTest {
 protected:
  void SetUp() override {
    test::DeviceTest::SetUp();
    if (IsSkipped()) return;
    a_ = random_bytes(size_t{kM} * kK, 1);
    b_ = random_bytes(size_t{kN} * kK, 2);
    for (int i = 0; i < 32; ++i) key_[i] = static_cast<uint8_t>(3 * i + 1);
    d_a_ = std::make_unique<DeviceArray<int8_t>>(a_);
    d_b_ = std::make_unique<DeviceArray<int8_t>>(b_);
    d_key_ = std::make_unique<DeviceArray<uint8_t>>(std::vector<uint8_t>(key_.begin(), key_.end()));
    d_target_ = std::make_unique<DeviceArray<uint8_t>>(32);
    config_.m = kM;
    config_.n = kN;
    config_.k = kK;
    config_.rank = kRank;
  }

  // Rows of A and B of candidate h of the test tile, and the hash the CPU gives it.
  OpeningIndices candidate(uint32_t h) const {
    OpeningIndices out;
    std::vector<uint8_t> a_rows, b_rows;
    for (int c = 0; c < kSm12CandidateCells; c += kSm12CandidateColumns) {
      out.rows.push_back(kTileRow * 128 + sm12_candidate_row(static_cast<int>(h), c));
      a_rows.insert(a_rows.end(), a_.begin() + out.rows.back() * kK, a_.begin() + (out.rows.back() + 1) * kK);
    }
    for (int c = 0; c < kSm12CandidateColumns; ++c) {
      out.cols.push_back(kTileCol * 256 + sm12_candidate_column(static_cast<int>(h), c));
      b_rows.insert(b_rows.end(), b_.begin() + out.cols.back() * kK, b_.begin() + (out.cols.back() + 1) * kK);
    }
    out.kernel_hash = compute_tile_transcript(a_rows, b_rows, out, key_, kK, kRank);
    return out;
  }

  OpeningIndices resolve(const Hash32& target, uint32_t hint, int tile_row = kTileRow) const {
    d_target_->upload(std::vector<uint8_t>(target.begin(), target.end()));
    return xk_resolve_jackpot(d_a_->get(), d_b_->get(), d_key_->get(), reinterpret_cast<const uint32_t*>(d_target_->get()),
                              tile_row, kTileCol, config_, hint);
  }

  // The candidates in the scan's order: u outer, v = 0, 2, ..., 30 inner.
  static std::vector<uint32_t> scan_order() {
    std::vector<uint32_t> order;
    for (int u = 0; u < 16; ++u) {
      for (int v = 0; v < 32; v += 2) order.push_back(static_cast<uint32_t>(sm12_candidate_owner(u, v)));
    }
    return order;
  }

  std::vector<int8_t> a_, b_;
  Hash32 key_{};
  Config config_;
  std::unique_ptr<DeviceArray<int8_t>> d_a_, d_b_;
  std::unique_ptr<DeviceArray<uint8_t>> d_key_, d_target_;
};

void expect_same(const OpeningIndices& got, const OpeningIndices& want) {
  EXPECT_EQ(got.rows, want.rows);
  EXPECT_EQ(got.cols, want.cols);
  EXPECT_EQ(got.kernel_hash, want.kernel_hash);
}

TEST_F(XkResolve, HintsDecodeToTheirSubTiles) {
  Hash32 all_ones;
  all_ones.fill(0xff);
  // hint 0: rows 0, 16, ..., 112 and columns 0, 1, 32, 33, ..., 224, 225 of the tile.
  const OpeningIndices zero = resolve(all_ones, 0);
  ASSERT_EQ(zero.rows.size(), 8u);
  ASSERT_EQ(zero.cols.size(), 16u);
  for (uint64_t t = 0; t < 8; ++t) {
    EXPECT_EQ(zero.rows[t], 128 + 16 * t);
    EXPECT_EQ(zero.cols[2 * t], 256 + 32 * t);
    EXPECT_EQ(zero.cols[2 * t + 1], 256 + 32 * t + 1);
  }
  expect_same(zero, candidate(0));
  // hint 255: rows 15, 31, ..., 127 and columns 30, 31, 62, 63, ..., 254, 255.
  const OpeningIndices last = resolve(all_ones, 255);
  EXPECT_EQ(last.rows.front(), 128u + 15);
  EXPECT_EQ(last.rows.back(), 128u + 127);
  EXPECT_EQ(last.cols.front(), 256u + 30);
  EXPECT_EQ(last.cols.back(), 256u + 255);
  expect_same(last, candidate(255));
  // hint 0x41: u = 0, v = 10.
  const OpeningIndices mixed = resolve(all_ones, 0x41);
  EXPECT_EQ(mixed.rows.front(), 128u);
  EXPECT_EQ(mixed.cols.front(), 256u + 10);
  // hint 256 and all ones: no hinted try; the scan starts at (0, 0).
  expect_same(resolve(all_ones, 256), candidate(0));
  expect_same(resolve(all_ones, 0xFFFFFFFFu), candidate(0));
}

TEST_F(XkResolve, HintedMissFallsBackToTheFirstHitInScanOrder) {
  std::vector<OpeningIndices> all;
  for (uint32_t h = 0; h < 256; ++h) all.push_back(candidate(h));
  uint32_t best = 0;
  for (uint32_t h = 1; h < 256; ++h) {
    if (!hash_meets_target(all[best].kernel_hash, all[h].kernel_hash)) best = h;  // h below best
  }
  const Hash32 target = all[best].kernel_hash;
  const uint32_t other = (best + 1) % 256;
  expect_same(resolve(target, best), all[best]);   // the hinted try hits
  expect_same(resolve(target, other), all[best]);  // a miss, then the scan's only hit

  // A looser target: the first sub-tile in scan order that meets it, ahead of the hinted one.
  const std::vector<uint32_t> order = scan_order();
  const uint32_t late = order[200];
  const Hash32 loose = all[late].kernel_hash;
  uint32_t first = late;
  for (uint32_t h : order) {
    if (hash_meets_target(all[h].kernel_hash, loose)) {
      first = h;
      break;
    }
  }
  ASSERT_NE(first, late) << "pick a looser target for this data";
  expect_same(resolve(loose, late), all[late]);
  expect_same(resolve(loose, 0xFFFFFFFFu), all[first]);
}

TEST_F(XkResolve, NothingMeetsTheTarget) {
  uint32_t best_hi = 0xFFFFFFFFu;
  Hash32 lowest;
  lowest.fill(0xff);
  for (uint32_t h = 0; h < 256; ++h) {
    const Hash32 hash = candidate(h).kernel_hash;
    best_hi = std::min(best_hi, word7(hash));
    if (hash_meets_target(hash, lowest)) lowest = hash;
  }
  const Hash32 target = minus_one(lowest);
  {
    const test::ScopedEnv quiet("TOVIN_XK_RESOLVE_DBG", nullptr);
    ::testing::internal::CaptureStderr();
    const OpeningIndices none = resolve(target, 7);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(none.rows.empty() && none.cols.empty());
    EXPECT_EQ(none.kernel_hash, Hash32{});
  }
  const test::ScopedEnv loud("TOVIN_XK_RESOLVE_DBG", "");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(resolve(target, 0xFFFFFFFFu).rows.empty());
  char line[128];
  std::snprintf(line, sizeof(line), "[xk-resolve] MISS tcm=1 tcn=1 best_hi=%08x target_hi=%08x\n", best_hi,
                word7(target));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
}

TEST_F(XkResolve, TileOutsideTheMatricesIsNotRead) {
  Hash32 all_ones;
  all_ones.fill(0xff);
  EXPECT_TRUE(resolve(all_ones, 0, 2).rows.empty()) << "row tile 2 of m = 256";
  EXPECT_TRUE(resolve(all_ones, 0, -1).rows.empty());
}

}  // namespace
}  // namespace korvane
