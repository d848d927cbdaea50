// The Blackwell-native search operations: launch plans, the argument table
// (nothing reaches the driver on a refusal), the image launch through a
// recording driver, and on a device of compute capability 12.0 the fallback
// kernel's reports (target ladder), its agreement with the image on the same
// operands, and the CPU resolve of each kernel's report on its first try.

#include <gtest/gtest.h>

#include <cuda.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "app/config.h"
#include "backends/blackwell_native_mining_kernel.h"
#include "backends/native_gemm_loader.h"
#include "backends/native_search_plan.h"
#include "hit_report_check.h"
#include "native_device.h"
#include "proof/sm12_candidate_map.h"
#include "xk/xk_resolve.h"

namespace korvane {
namespace {

Hash32 all_ones() {
  Hash32 h;
  h.fill(0xff);
  return h;
}

// ---- launch plans ------------------------------------------------------------

TEST(NativeSearchPlan, ImageAndFallbackShapes) {
  struct Case {
    int m, n, rank;
    bool image, dump;
    NativeSearchPath path;
    unsigned grid_x, grid_y, threads, shared;
  };
  const Case cases[] = {
      {256, 512, 128, true, false, NativeSearchPath::kImage, 2, 2, 288, 98432},
      {256, 512, 256, true, false, NativeSearchPath::kImage, 2, 2, 288, 98432},
      {256, 512, 128, false, false, NativeSearchPath::kFallbackRank128, 256, 1, 256, 98336},
      {256, 512, 256, false, false, NativeSearchPath::kFallbackGeneral, 256, 1, 256, 98336},
      {256, 512, 128, true, true, NativeSearchPath::kFallbackDump, 256, 1, 256, 98336},
      {1024, 256, 128, false, false, NativeSearchPath::kFallbackRank128, 128, 1, 256, 98336},
      {131072, 256, 384, false, false, NativeSearchPath::kFallbackGeneral, 1024, 1, 256, 98336},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.m << " x " << c.n << " rank " << c.rank << (c.image ? " image" : "")
                                    << (c.dump ? " dump" : ""));
    const NativeSearchPlan plan = native_search_plan(c.m, c.n, c.rank, c.image, c.dump);
    EXPECT_EQ(plan.path, c.path);
    EXPECT_EQ(plan.grid.x, c.grid_x);
    EXPECT_EQ(plan.grid.y, c.grid_y);
    EXPECT_EQ(plan.grid.z, 1u);
    EXPECT_EQ(plan.block.x, c.threads);
    EXPECT_EQ(plan.shared_bytes, c.shared);
  }
}

// ---- the driver side, recorded -------------------------------------------------

struct LaunchRecord {
  int loads = 0;
  int launches = 0;
  unsigned grid[3] = {};
  unsigned block[3] = {};
  unsigned shared = 0;
  CUstream stream = nullptr;
  int m = 0, n = 0, k = 0, rank = 0;
  const void* a = nullptr;
  const void* header = nullptr;
  const void* debug_values = reinterpret_cast<const void*>(1);
  CUresult launch_result = CUDA_SUCCESS;
};
LaunchRecord* record = nullptr;
int handle_word = 0;

CUresult recorded_load(CUmodule* module, const void*) {
  ++record->loads;
  *module = reinterpret_cast<CUmodule>(&handle_word);
  return CUDA_SUCCESS;
}
CUresult recorded_lookup(CUfunction* function, CUmodule, const char*) {
  *function = reinterpret_cast<CUfunction>(&handle_word);
  return CUDA_SUCCESS;
}
CUresult recorded_attribute(CUfunction, CUfunction_attribute, int) { return CUDA_SUCCESS; }
CUresult recorded_launch(CUfunction, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by, unsigned bz,
                         unsigned shared, CUstream stream, void** params, void** extra) {
  ++record->launches;
  const unsigned grid[3] = {gx, gy, gz};
  const unsigned block[3] = {bx, by, bz};
  std::memcpy(record->grid, grid, sizeof grid);
  std::memcpy(record->block, block, sizeof block);
  record->shared = shared;
  record->stream = stream;
  record->a = *static_cast<const int8_t**>(params[2]);
  record->debug_values = *static_cast<int32_t**>(params[4]);
  record->m = *static_cast<int*>(params[6]);
  record->n = *static_cast<int*>(params[7]);
  record->k = *static_cast<int*>(params[8]);
  record->rank = *static_cast<int*>(params[9]);
  record->header = *static_cast<HostSignalHeader**>(params[13]);
  EXPECT_EQ(extra, nullptr);
  return record->launch_result;
}

class NativeSearchDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::device_usable()) GTEST_SKIP() << "the tensor maps are encoded through the device's driver";
    record = &rec;
  }
  void TearDown() override { record = nullptr; }

  int search(const NativeSearchArgs& args, cudaStream_t stream = nullptr) {
    return native_headless_search(cache, args, nullptr, stream);
  }
  NativeSearchArgs valid() const {
    return {kA, kB, 256, 512, 256, 128, header, sync, target, key};
  }

  LaunchRecord rec;
  NativeGemmFunctionCache cache{{recorded_load, recorded_lookup, recorded_attribute, recorded_launch}};
  // Addresses the encoder accepts; nothing is read from them.
  const int8_t* const kA = reinterpret_cast<const int8_t*>(uintptr_t{1} << 24);
  const int8_t* const kB = reinterpret_cast<const int8_t*>(uintptr_t{2} << 24);
  HostSignalHeader* const header = reinterpret_cast<HostSignalHeader*>(uintptr_t{3} << 24);
  HostSignalSync* const sync = reinterpret_cast<HostSignalSync*>(uintptr_t{4} << 24);
  const uint32_t* const target = reinterpret_cast<const uint32_t*>(uintptr_t{5} << 24);
  const uint32_t* const key = reinterpret_cast<const uint32_t*>(uintptr_t{6} << 24);
};

// Refused arguments: 1, and the driver is not reached (no load, no launch).
TEST_F(NativeSearchDriver, ArgumentTable) {
  struct Case {
    const char* what;
    NativeSearchArgs args;
  };
  NativeSearchArgs base = valid();
  auto with = [&](auto change) {
    NativeSearchArgs a = base;
    change(a);
    return a;
  };
  const Case refused[] = {
      {"n = 384", with([](NativeSearchArgs& a) { a.n = 384; })},
      {"rank 64", with([](NativeSearchArgs& a) { a.rank = 64; })},
      {"null key", with([](NativeSearchArgs& a) { a.key = nullptr; })},
      {"m = 0", with([](NativeSearchArgs& a) { a.m = 0; })},
      {"k = 192", with([](NativeSearchArgs& a) { a.k = 192; })},
      {"null header", with([](NativeSearchArgs& a) { a.header = nullptr; })},
      {"null sync", with([](NativeSearchArgs& a) { a.sync = nullptr; })},
      {"null target", with([](NativeSearchArgs& a) { a.target = nullptr; })},
      {"null a", with([](NativeSearchArgs& a) { a.a = nullptr; })},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(search(c.args), 1);
  }
  EXPECT_EQ(rec.loads, 0);
  EXPECT_EQ(rec.launches, 0);
}

// A loaded image: one driver launch of grid (2, 2, 1), 288 threads and 98,432
// bytes with the search's values in their places and null debug outputs.
TEST_F(NativeSearchDriver, ImageLaunchThroughTheDriver) {
  cudaStream_t stream = reinterpret_cast<cudaStream_t>(uintptr_t{0x5eed});
  EXPECT_EQ(search(valid(), stream), 0);
  EXPECT_EQ(rec.loads, 1);
  ASSERT_EQ(rec.launches, 1);
  EXPECT_EQ(std::vector<unsigned>(rec.grid, rec.grid + 3), (std::vector<unsigned>{2, 2, 1}));
  EXPECT_EQ(std::vector<unsigned>(rec.block, rec.block + 3), (std::vector<unsigned>{288, 1, 1}));
  EXPECT_EQ(rec.shared, 98432u);
  EXPECT_EQ(rec.stream, reinterpret_cast<CUstream>(stream));
  EXPECT_EQ(rec.a, kA);
  EXPECT_EQ(rec.header, header);
  EXPECT_EQ(rec.debug_values, nullptr);
  EXPECT_EQ((std::vector<int>{rec.m, rec.n, rec.k, rec.rank}), (std::vector<int>{256, 512, 256, 128}));
  EXPECT_EQ(search(valid()), 0);
  EXPECT_EQ(rec.loads, 1) << "the handle is kept";
}

// Whatever the driver says, a failed launch is 719.
TEST_F(NativeSearchDriver, FailedDriverLaunchIsLaunchFailure) {
  for (const CUresult refusal : {CUDA_ERROR_INVALID_HANDLE, CUDA_ERROR_INVALID_VALUE, CUDA_ERROR_OUT_OF_MEMORY}) {
    rec.launch_result = refusal;
    EXPECT_EQ(search(valid()), cudaErrorLaunchFailure);
  }
}

// ---- on the device ---------------------------------------------------------------

// A cache whose loads fail: the search takes the fallback, as on 12.1.
CUresult refused_load(CUmodule*, const void*) { return CUDA_ERROR_NO_BINARY_FOR_GPU; }

class NativeSearchTest : public native_test::Sm120Test {
 protected:
  HostSignalHeader search(const native_test::Operands& ops, NativeGemmFunctionCache& cache, const Hash32& target) {
    ops.prepare(target);
    EXPECT_EQ(native_headless_search(cache, {ops.a(), ops.b(), ops.m, ops.n, ops.k, ops.rank, ops.header(), ops.sync(),
                                             ops.target(), ops.key()},
                                     nullptr, nullptr),
              0);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return ops.report();
  }

  NativeGemmFunctionCache image_cache{process_native_gemm_driver()};
  NativeGemmFunctionCache fallback_cache{{refused_load, nullptr, nullptr, nullptr}};
};

TEST_P(NativeSearchTest, FallbackReportsMatchTheCpu) {
  for (const int rank : {128, 256}) {  // the rank-128 instance, then the general one
    SCOPED_TRACE(rank);
    const native_test::Operands ops(256, 512, 512, rank);
    const hit_check::SearchRun run = [&](const Hash32& target) { return search(ops, fallback_cache, target); };
    EXPECT_TRUE(hit_check::check_target_ladder(run, ops.inputs(), hit_check::sm12_candidate_dump()));
  }
}

// The image and the fallback report the same candidate of the same operands,
// byte for byte in every field the host reads.
TEST_P(NativeSearchTest, ImageAndFallbackAgree) {
  const native_test::Operands ops(256, 512, 384, 128);
  const hit_check::SearchInputs in = ops.inputs();
  const Hash32 target = hit_check::smallest_candidate(hit_check::hash_all_candidates(in, hit_check::sm12_candidate_dump())).hash;
  const HostSignalHeader image = search(ops, image_cache, target);
  const HostSignalHeader fallback = search(ops, fallback_cache, target);
  ASSERT_EQ(image.state, kSignalStateFound);
  EXPECT_EQ(fallback.state, kSignalStateFound);
  EXPECT_EQ(image.tile_row, fallback.tile_row);
  EXPECT_EQ(image.tile_col, fallback.tile_col);
  EXPECT_EQ(image.candidate_thread, fallback.candidate_thread);
  EXPECT_EQ(image.cell_count, fallback.cell_count);
  EXPECT_EQ(std::memcmp(image.rows, fallback.rows, sizeof image.rows), 0);
  EXPECT_EQ(std::memcmp(image.cols, fallback.cols, sizeof image.cols), 0);
  EXPECT_EQ((std::vector<int>{image.tile_height, image.tile_width}), (std::vector<int>{128, 256}));
  EXPECT_EQ(image.tile_width, fallback.tile_width);
  EXPECT_EQ(std::memcmp(image.transcript, fallback.transcript, sizeof image.transcript), 0);
  EXPECT_EQ(std::memcmp(image.kernel_hash, fallback.kernel_hash, sizeof image.kernel_hash), 0);
}

// With a target several candidates meet, the report names one of them; the CPU
// resolve given the report's candidate number returns exactly its sub-tile
// and hash, not merely the first sub-tile of a scan that meets the target.
// Which candidate a launch reports depends on the order its threads run in,
// so the target is set just below the best hash of any tile's sub-tile (0, 0):
// the report is never the scan's first sub-tile, whatever candidate it names.
TEST_P(NativeSearchTest, ResolveFindsTheReportedSubTileOnItsFirstTry) {
  const native_test::Operands ops(256, 512, 256, 128);
  Config config;
  config.m = ops.m;
  config.n = ops.n;
  config.k = ops.k;
  config.rank = ops.rank;
  const auto candidates = hit_check::hash_all_candidates(ops.inputs(), hit_check::sm12_candidate_dump());
  Hash32 loose = all_ones();
  for (const hit_check::Candidate& c : candidates) {
    if (c.thread == sm12_candidate_owner(0, 0) && hash_meets_target(c.hash, loose)) loose = c.hash;
  }
  for (uint8_t& byte : loose) {  // one less, as a little-endian 256-bit number
    if (byte-- != 0) break;
  }
  const auto meeting = std::count_if(candidates.begin(), candidates.end(),
                                     [&](const hit_check::Candidate& c) { return hash_meets_target(c.hash, loose); });
  ASSERT_GE(meeting, 2) << "pick operands whose tiles' first sub-tiles hash high";
  for (NativeGemmFunctionCache* cache : {&image_cache, &fallback_cache}) {
    const HostSignalHeader h = search(ops, *cache, loose);
    ASSERT_EQ(h.state, kSignalStateFound);
    ASSERT_NE(h.candidate_thread, sm12_candidate_owner(0, 0)) << "the report names a candidate above the target";
    const OpeningIndices resolved =
        xk_resolve_jackpot(ops.a(), ops.b(), reinterpret_cast<const uint8_t*>(ops.key()), ops.target(),
                           static_cast<int32_t>(h.tile_row), static_cast<int32_t>(h.tile_col), config,
                           static_cast<uint32_t>(h.candidate_thread));
    ASSERT_EQ(resolved.rows.size(), 8u);
    ASSERT_EQ(resolved.cols.size(), 16u);
    for (int c = 0; c < kSm12CandidateCells; ++c) {
      EXPECT_EQ(resolved.rows[c / kSm12CandidateColumns], h.tile_row * 128u + h.rows[c]);
      EXPECT_EQ(resolved.cols[c % kSm12CandidateColumns], h.tile_col * 256u + h.cols[c]);
    }
    EXPECT_EQ(std::memcmp(resolved.kernel_hash.data(), h.kernel_hash, 32), 0);
  }
}

KORVANE_BLOCK_ORDERS(NativeSearchTest);

}  // namespace
}  // namespace korvane
