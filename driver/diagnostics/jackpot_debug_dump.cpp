/*
 * Replays a jackpot's debug dump from device memory. It validates the header's geometry, then
 * downloads the winning thread's dump records, its opened noised rows, the raw first row and
 * column, and the noised block tile. These go with the noise seeds to report_jackpot_dump. The
 * rank oracle supplied is device_rank_oracle, which multiplies one rank slice of the tile on
 * freshly allocated device buffers. It returns the products and the per-cell counts.
 */
#include "driver/diagnostics/jackpot_debug_dump.h"

#include "app/cuda_check.h"
#include "app/cuda_owners.h"
#include "driver/candidate_indices.h"
#include "driver/device_copies.h"
#include "driver/device_rows.h"
#include "driver/diagnostics/jackpot_dump_replay.h"

#include <cuda_runtime.h>

#include <cstring>

namespace korvane {
namespace {

// The backend's debug GEMM of one rank tile on the device.
RankOracleResult device_rank_oracle(const MiningBackend& backend, const std::vector<int8_t>& a_tile,
                                    const std::vector<int8_t>& b_tile, int32_t tile_m, int32_t tile_n, int32_t k) {
  const auto gemm = require_operation(backend, backend.debug_gemm_tile, "debug_gemm_tile");
  const uint64_t cells = static_cast<uint64_t>(tile_m) * static_cast<uint64_t>(tile_n);
  const DeviceBuffer a(a_tile.size(), "cudaMalloc");
  const DeviceBuffer b(b_tile.size(), "cudaMalloc");
  // c and counts each hold tile_m * tile_n int32 cells. For example, a 128 x 256 tile gives 32768
  // cells, or 131072 bytes each.
  const DeviceBuffer c(cells * sizeof(int32_t), cells, "cudaMalloc");
  const DeviceBuffer counts(cells * sizeof(int32_t), cells, "cudaMalloc");
  upload(a, a_tile, "copy rank A tile");
  upload(b, b_tile, "copy rank B tile");
  // Both outputs are zeroed before the launch. The replay treats any count other than 1 as bad.
  check_cuda(cudaMemset(c.data(), 0, cells * sizeof(int32_t)), "clear rank C tile");
  check_cuda(cudaMemset(counts.data(), 0, cells * sizeof(int32_t)), "clear rank count tile");
  check_cuda(static_cast<cudaError_t>(gemm(a.as<const int8_t>(), b.as<const int8_t>(), c.as<int32_t>(),
                                           counts.as<int32_t>(), tile_m, tile_n, k, nullptr)),
             "debug rank gemm tile");
  // This device-wide synchronise comes before the downloads, so they read the finished GEMM
  // results.
  check_cuda(cudaDeviceSynchronize(), "debug rank gemm synchronize");
  RankOracleResult out;
  out.c = download<int32_t>(c, cells, "copy rank C tile");
  out.counts = download<int32_t>(counts, cells, "copy rank count tile");
  return out;
}

}  // namespace

void replay_jackpot_debug_dump(const Config& config, const MiningBackend& backend, const HostSignalHeader& header,
                               const TovinHeadlessJackpotDumpEntry* entries, const int32_t* values,
                               const uint32_t* value_counts, const int8_t* a, const int8_t* b, const int8_t* a_noised,
                               const int8_t* b_noised, const uint8_t* a_noise_seed, const uint8_t* b_noise_seed,
                               std::ostream& out) {
  // If any dump array is null, the call returns without downloading or writing anything.
  if (entries == nullptr || values == nullptr || value_counts == nullptr) return;
  DumpReplayInputs in;
  in.header = header;
  in.indices = compute_opening_indices(header);
  // The geometry check throws on a bad header before any device copy is made.
  in.geometry = jackpot_dump_geometry(header, in.indices, config.m, config.n, config.k, config.rank);
  in.k = config.k;
  in.rank = config.rank;
  const DumpGeometry& geo = in.geometry;
  const int64_t cells = geo.cells;
  const uint64_t steps = static_cast<uint64_t>(geo.steps);
  // The candidate's steps entries are consecutive from geo.base, and each entry owns cells values
  // and counts, hence the base * cells offset. For example, base 40, cells 4 and steps 32 read
  // values 160 to 287.
  in.entries = download<TovinHeadlessJackpotDumpEntry>(entries + geo.base, steps, "copy jackpot debug entries");
  in.values = download<int32_t>(values + geo.base * cells, steps * cells, "copy jackpot debug values");
  in.counts = download<uint32_t>(value_counts + geo.base * cells, steps * cells, "copy jackpot debug value counts");

  const int32_t k = config.k;
  in.a_rows = gather_device_rows(a_noised, in.indices.rows, k, "copy debug A' rows");
  in.b_rows = gather_device_rows(b_noised, in.indices.cols, k, "copy debug B' rows");
  // Only the first opened row of A and the first opened column of B are copied unnoised, for the
  // report's first-bytes fields.
  in.raw_a_row = gather_device_rows(a, {in.indices.rows.front()}, k, "copy debug raw A row");
  in.raw_b_row = gather_device_rows(b, {in.indices.cols.front()}, k, "copy debug raw B row");
  const uint64_t th = static_cast<uint64_t>(header.tile_height);
  const uint64_t tw = static_cast<uint64_t>(header.tile_width);
  // The tile copies start at row tile_row * tile_height of A' and at row tile_col * tile_width of
  // B'. Both are read as rows of k bytes.
  in.a_tile = copy_device_rows(a_noised, header.tile_row * th, th, k, "copy debug A' tile rows");
  in.b_tile = copy_device_rows(b_noised, header.tile_col * tw, tw, k, "copy debug B' tile rows");
  std::memcpy(in.a_noise_seed.data(), a_noise_seed, in.a_noise_seed.size());
  std::memcpy(in.b_noise_seed.data(), b_noise_seed, in.b_noise_seed.size());

  // The lambda captures backend by reference and is called only inside report_jackpot_dump, while
  // backend is still in scope.
  report_jackpot_dump(
      in,
      [&backend](const std::vector<int8_t>& a_tile, const std::vector<int8_t>& b_tile, int32_t tile_m, int32_t tile_n,
                 int32_t tile_k) { return device_rank_oracle(backend, a_tile, b_tile, tile_m, tile_n, tile_k); },
      out);
  out.flush();
}

}  // namespace korvane
