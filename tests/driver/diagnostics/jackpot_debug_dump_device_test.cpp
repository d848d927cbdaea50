// replay_jackpot_debug_dump on the device: a real debug search of each backend
// with a dump (all-ones target, so the launch reports), then the replay of its
// report from device memory, as the serial loop runs it. A value broken on the
// device shows as a divergence that the backend's own debug GEMM (the rank
// oracle) confirms; a bad header throws before anything is copied or printed.

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <array>
#include <cstring>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/config.h"
#include "backends/backend_tables.h"
#include "backends/jackpot_dump_index.h"
#include "driver/diagnostics/jackpot_debug_dump.h"
#include "support/block_order.h"
#include "support/device.h"

namespace korvane {
namespace {

using test::DeviceArray;

// The backends whose tables hold the debug search.
const MiningBackend* const kDumpBackends[] = {&volta_sm70_backend, &cmp170hx_dp2a_int_backend,
                                              &cmp170hx_scalar_int_backend};

constexpr int kM = 128;
constexpr int kN = 256;
constexpr int kK = 256;
constexpr int kRank = 128;
constexpr int kSteps = kK / kRank;
constexpr int kCells = 128;
constexpr int kEntries = (kM / 128) * (kN / 128) * 128 * kSteps;

// One attempt's device buffers, filled and searched by the backend's own operations.
class DebugSearch {
 public:
  explicit DebugSearch(const MiningBackend& be) : be_(be) {
    config_.m = kM;
    config_.n = kN;
    config_.k = kK;
    config_.rank = kRank;
    for (int i = 0; i < 32; ++i) {
      seeds_[0][i] = static_cast<uint8_t>(3 * i + 1);
      seeds_[1][i] = static_cast<uint8_t>(200 - 5 * i);
    }
    a_seed_.upload(std::vector<uint8_t>(seeds_[0].begin(), seeds_[0].end()));
    b_seed_.upload(std::vector<uint8_t>(seeds_[1].begin(), seeds_[1].end()));
    target_.fill_bytes(0xff);
    std::memset(header(), 0, sizeof(HostSignalHeader));
    sync_.fill_bytes(0);
    entries_.fill_bytes(0);
    values_.fill_bytes(0);
    counts_.fill_bytes(0);
    expect_ok(be.fill_int8(a_.get(), a_.size(), 41, nullptr));
    expect_ok(be.fill_int8(b_.get(), b_.size(), 42, nullptr));
    expect_ok(be.noise_gen(kRank, kM, kN, kK, a_left_.get(), a_right_.get(), b_right_.get(), b_left_.get(),
                           a_seed_.get(), b_seed_.get(), nullptr));
    const SparseSearchArgs args{a_.get(),      b_.get(),       a_left_.get(),  b_left_.get(),  a_right_.get(),
                                b_right_.get(), a_noised_.get(), b_noised_.get(), a_idx0_.get(), a_idx1_.get(),
                                b_idx0_.get(), b_idx1_.get(),  kM,             kN,             kK,
                                kRank,         header(),       sync_.get(),    target_.get(),  a_seed32()};
    expect_ok(call_sparse_headless_mine_debug(be.sparse_headless_mine_debug, args,
                                              {entries_.get(), values_.get(), counts_.get(), kSteps}, nullptr));
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }

  HostSignalHeader* header() const { return header_.as<HostSignalHeader>(); }

  // The replay's output (empty when it throws; then the text is in error).
  std::string replay(const HostSignalHeader& h, std::string* error = nullptr) const {
    std::ostringstream out;
    try {
      replay_jackpot_debug_dump(config_, be_, h, entries_.get(), values_.get(), counts_.get(), a_.get(), b_.get(),
                                a_noised_.get(), b_noised_.get(), seeds_[0].data(), seeds_[1].data(), out);
    } catch (const std::exception& e) {
      if (error != nullptr) *error = e.what();
    }
    return out.str();
  }

  // Overwrites the dumped value of cell `cell` at step 0 of the reporting thread.
  void break_value(int cell) const {
    const HostSignalHeader& h = *header();
    const int64_t block = dump_block_number(h.tile_row, h.tile_col, kM, h.tile_height);
    const int64_t entry = dump_entry_number(block, 128, h.candidate_thread, kSteps, 0);
    int32_t value = 0;
    int32_t* at = values_.get() + dump_value_index(entry, kCells, cell);
    ASSERT_EQ(cudaMemcpy(&value, at, 4, cudaMemcpyDeviceToHost), cudaSuccess);
    value += 1000;
    ASSERT_EQ(cudaMemcpy(at, &value, 4, cudaMemcpyHostToDevice), cudaSuccess);
  }

  const Config& config() const { return config_; }

 private:
  static void expect_ok(int rc) { EXPECT_EQ(rc, 0); }
  const uint32_t* a_seed32() const { return reinterpret_cast<const uint32_t*>(a_seed_.get()); }

  const MiningBackend& be_;
  Config config_;
  std::array<std::array<uint8_t, 32>, 2> seeds_{};
  DeviceArray<int8_t> a_{kM * kK}, b_{kN * kK}, a_noised_{kM * kK}, b_noised_{kN * kK};
  DeviceArray<int8_t> a_left_{kM * kRank}, b_left_{kN * kRank}, a_right_{kRank * kK}, b_right_{kRank * kK};
  DeviceArray<int16_t> a_idx0_{kK}, a_idx1_{kK}, b_idx0_{kK}, b_idx1_{kK};
  DeviceArray<uint8_t> a_seed_{32}, b_seed_{32};
  DeviceArray<uint32_t> target_{8};
  DeviceArray<HostSignalSync> sync_{1};
  DeviceArray<TovinHeadlessJackpotDumpEntry> entries_{kEntries};
  DeviceArray<int32_t> values_{kEntries * kCells};
  DeviceArray<uint32_t> counts_{kEntries * kCells};
  PinnedHostBuffer header_{sizeof(HostSignalHeader), "test pinned header"};
};

using Param = std::tuple<int, bool>;  // backend, blocks reversed

class JackpotDebugDumpDevice : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (!test::device_usable()) GTEST_SKIP() << "no CUDA device reachable";
  }
  const MiningBackend& backend() const { return *kDumpBackends[std::get<0>(GetParam())]; }
  test::ScopedBlockOrder order_{std::get<1>(GetParam())};
};

TEST_P(JackpotDebugDumpDevice, ReplaysTheReportedThread) {
  const DebugSearch search(backend());
  const HostSignalHeader h = *search.header();
  ASSERT_EQ(h.state, kSignalStateFound);
  const std::string out = search.replay(h);
  EXPECT_NE(out.find(" steps=2 first_divergence=-1 reason=none a_noise_seed=0104070a"), std::string::npos) << out;
  EXPECT_NE(out.find("\njackpot_debug_result all GPU per-step jackpot entries match CPU replay for the winning "
                     "candidate\n"),
            std::string::npos)
      << out;

  // One value broken at step 0: the oracle's product of that k slice is the
  // step's whole value, so it disagrees with the dump in exactly that cell.
  search.break_value(5);
  const std::string broken = search.replay(h);
  EXPECT_NE(broken.find(" first_divergence=0 reason=xored_tile "), std::string::npos) << broken;
  EXPECT_NE(broken.find(" first_cell_diff=5 matching_candidate_in_tile=-1\n"), std::string::npos) << broken;
  EXPECT_NE(broken.find(" oracle_vs_dump_mismatches=1 oracle_bad_counts=0\n"), std::string::npos) << broken;
}

TEST_P(JackpotDebugDumpDevice, BadHeaderPrintsNothing) {
  const DebugSearch search(backend());
  HostSignalHeader h = *search.header();
  h.cell_count = 3;
  std::string error;
  EXPECT_EQ(search.replay(h, &error), "");
  EXPECT_EQ(error, "invalid jackpot debug transcript geometry");
  // Null dump arrays: nothing at all.
  std::ostringstream out;
  replay_jackpot_debug_dump(search.config(), backend(), *search.header(), nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, out);
  EXPECT_EQ(out.str(), "");
}

INSTANTIATE_TEST_SUITE_P(Backends, JackpotDebugDumpDevice,
                         ::testing::Combine(::testing::Range(0, 3), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                           return std::string(kDumpBackends[std::get<0>(info.param)]->name) +
                                  (std::get<1>(info.param) ? "_Reversed" : "_Forward");
                         });

}  // namespace
}  // namespace korvane
