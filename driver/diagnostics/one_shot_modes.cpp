/*
 * Runs the three one-shot debug modes against a backend's debug operations: the coordinate dump
 * and the GEMM tile check here, and the native-exact check through run_native_exact_check. Each
 * mode here allocates device buffers, clears them, launches on the default stream, synchronizes,
 * copies the results back and writes the text its report module builds.
 */
#include "driver/diagnostics/one_shot_modes.h"

#include "app/cuda_check.h"
#include "app/cuda_owners.h"
#include "backends/search_family.h"
#include "driver/diagnostics/coord_dump_report.h"
#include "driver/diagnostics/debug_tile.h"
#include "driver/device_copies.h"
#include "driver/diagnostics/gemm_tile_report.h"

namespace korvane {
namespace {

constexpr const char kMalloc[] = "cudaMalloc";

}  // namespace

void run_coord_dump(const MiningBackend& backend, std::ostream& out) {
  const auto dump = require_operation(backend, backend.dump_headless_coords, "dump_headless_coords");
  // A wide debug backend defaults to 256 threads and any other to 128; checked_coord_threads
  // weighs this against the two values the kernel reports.
  const int32_t default_threads = is_wide_debug_backend(backend) ? 256 : 128;
  // Sized for the most threads any backend may report, since the real count is known only after
  // the dump has run.
  constexpr uint64_t kSlots = static_cast<uint64_t>(kCoordMaxThreads) * kCoordSlotsPerThread;
  const DeviceBuffer rows(kSlots * sizeof(uint16_t), kSlots, kMalloc);
  const DeviceBuffer cols(kSlots * sizeof(uint16_t), kSlots, kMalloc);
  const DeviceBuffer meta(2 * sizeof(int32_t), 2, kMalloc);
  // Zeroed before the launch, so a dump that writes neither value leaves zeros rather than
  // leftover memory.
  check_cuda(cudaMemset(meta.data(), 0, meta.size() * sizeof(int32_t)), "clear coord metadata");
  check_cuda(static_cast<cudaError_t>(dump(rows.as<uint16_t>(), cols.as<uint16_t>(), meta.as<int32_t>(), nullptr)),
             "dump_headless_coords");
  check_cuda(cudaDeviceSynchronize(), "dump coords synchronize");
  const std::vector<int32_t> counts = download<int32_t>(meta, 2, "copy values_per_thread");
  const int32_t values_per_thread = counts[0];
  const int32_t threads = checked_coord_threads(backend.name, values_per_thread, counts[1], default_threads);
  // Only threads x kCoordSlotsPerThread slots are copied back; the rest of the buffers is never
  // read.
  const uint64_t used = static_cast<uint64_t>(threads) * kCoordSlotsPerThread;
  const std::vector<uint16_t> row_values = download<uint16_t>(rows, used, "copy coord rows");
  const std::vector<uint16_t> col_values = download<uint16_t>(cols, used, "copy coord cols");
  const std::optional<KernelFamily> family = backend_search_family(backend);
  // Compute-capability-12 backends get the sub-tile key and Hopper backends their own; every other
  // backend, including one with no search family, gets the default candidate key.
  const CoordCandidateKey key = family == KernelFamily::Sm12     ? coord_sub_tile_key
                                : family == KernelFamily::Hopper ? coord_hopper_key
                                                                 : coord_candidate_key;
  out << coord_dump_report(backend.name, threads, values_per_thread, row_values, col_values, key);
}

void run_gemm_tile_check(const MiningBackend& backend, int32_t k, std::ostream& out) {
  const int32_t tile_m = debug_geometry_or(backend.debug_tile_m, 128);
  // tile_n defaults to 256 for a wide debug backend and 128 otherwise, while tile_m defaults to
  // 128 for all.
  const int32_t tile_n = debug_geometry_or(backend.debug_tile_n, is_wide_debug_backend(backend) ? 256 : 128);
  // The depth is checked before the operation is looked up or any device memory is allocated.
  check_gemm_tile_depth(k);
  const auto gemm = require_operation(backend, backend.debug_gemm_tile, "debug_gemm_tile");
  const std::vector<int8_t> a = debug_operand_a(tile_m, k);
  const std::vector<int8_t> b = debug_operand_b(tile_n, k);
  const uint64_t cells = static_cast<uint64_t>(tile_m) * static_cast<uint64_t>(tile_n);
  const DeviceBuffer a_dev(a.size(), kMalloc);
  const DeviceBuffer b_dev(b.size(), kMalloc);
  const DeviceBuffer c_dev(cells * sizeof(int32_t), cells, kMalloc);
  const DeviceBuffer counts_dev(cells * sizeof(int32_t), cells, kMalloc);
  upload(a_dev, a, "copy debug GEMM A");
  upload(b_dev, b, "copy debug GEMM B");
  // Cleared so each count reflects only this launch's writes, and a cell the GEMM skips reads as
  // zero.
  clear(c_dev, cells * sizeof(int32_t), "clear debug GEMM C");
  clear(counts_dev, cells * sizeof(int32_t), "clear debug GEMM counts");
  check_cuda(static_cast<cudaError_t>(gemm(a_dev.as<const int8_t>(), b_dev.as<const int8_t>(), c_dev.as<int32_t>(),
                                           counts_dev.as<int32_t>(), tile_m, tile_n, k, nullptr)),
             "debug_gemm_tile");
  check_cuda(cudaDeviceSynchronize(), "debug GEMM synchronize");
  const std::vector<int32_t> c = download<int32_t>(c_dev, cells, "copy debug GEMM C");
  const std::vector<int32_t> counts = download<int32_t>(counts_dev, cells, "copy debug GEMM counts");
  // The host operands go to the report as well, for its own reference product.
  out << gemm_tile_report(k, tile_m, tile_n, a, b, c, counts);
}

// The flags are tested in a fixed order, so with several set only the first one runs: dump_coords,
// then debug_gemm_tile, then debug_native_exact_rank_tile.
bool run_one_shot_mode(const Config& config, const MiningBackend& backend, std::ostream& out) {
  if (config.dump_coords) {
    run_coord_dump(backend, out);
  } else if (config.debug_gemm_tile) {
    run_gemm_tile_check(backend, config.k, out);
  } else if (config.debug_native_exact_rank_tile) {
    run_native_exact_check(backend, built_native_exact_launchers(), out);
  } else {
    return false;
  }
  // Flushed only when a mode ran, so its report is written out before true is returned.
  out.flush();
  return true;
}

}  // namespace korvane
