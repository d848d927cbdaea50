#include "driver/diagnostics/xk_selftest.h"

#include "app/log.h"
#include "csrc/tensor_hash/blake3_core.h"
#include "driver/mining_session.h"
#include "driver/status_line.h"
#include "pool/steady_clock.h"
#include "proof/tile_transcript.h"
#include "xk/xk_runtime_search.h"

#include <algorithm>
#include <vector>

namespace korvane {
namespace {

constexpr int kCandidateCap = 64;
constexpr int kReplayed = 8;
constexpr int kTileRows = 16;

// Rows first .. first + 15 of a device matrix (k bytes each), one copy per row.
std::vector<uint8_t> copy_rows(const DeviceBuffer& matrix, uint64_t first, uint64_t k, const char* label) {
  std::vector<uint8_t> rows(kTileRows * k);
  for (uint64_t t = 0; t < kTileRows; ++t) {
    check_cuda(cudaMemcpy(rows.data() + t * k, matrix.as<const uint8_t>() + (first + t) * k, k, cudaMemcpyDeviceToHost),
               label);
  }
  return rows;
}

// The generating search of the benchmark's seeds and noise on the mining
// stream: xk_mine_generated (tail: out, cap) or xk_launch_generated.
template <class Search, class... Tail>
int generated(MiningSession& s, Search search, Tail... tail) {
  GpuWorkspace& w = *s.buffers.workspace;
  const Config& c = s.config;
  return search(c.matrix_seed, c.matrix_seed + 1, w.a_left.as<const int8_t>(), w.b_left.as<const int8_t>(),
                w.a_sparse_index0.as<const int16_t>(), w.a_sparse_index1.as<const int16_t>(),
                w.b_sparse_index0.as<const int16_t>(), w.b_sparse_index1.as<const int16_t>(), c.m, c.n, c.k, c.rank,
                w.a_noise_seed.as<const uint8_t>(), w.target.as<const uint32_t>(), tail..., s.gpu.mining_stream.get());
}

void log_throughput(MiningSession& s, int32_t iterations) {
  const Config& c = s.config;
  (void)generated(s, xk_launch_generated);
  check_cuda(cudaStreamSynchronize(s.gpu.mining_stream.get()), "xk gen warmup");
  const int64_t t0 = steady_now_ns();
  for (int i = 0; i < iterations; ++i) (void)generated(s, xk_launch_generated);
  check_cuda(cudaStreamSynchronize(s.gpu.mining_stream.get()), "xk gen bench");
  const double seconds = static_cast<double>(steady_now_ns() - t0) / 1e9;
  const double macs = static_cast<double>(c.m) * iterations * static_cast<double>(c.n) * static_cast<double>(c.k);
  log_info("xk", "xk_selftest GEN throughput (pipelined): " + std::to_string(iterations) + " iters " +
                     default_float(seconds) + "s  " + default_float(macs / seconds / 1e12) + " TMAC/s  (" +
                     default_float(seconds / iterations * 1000) + " ms/iter)");
}

}  // namespace

int32_t run_xk_selftest(MiningSession& s, const std::array<uint32_t, 8>& target, int32_t timed_launches) {
  check_cuda(cudaStreamSynchronize(s.gpu.mining_stream.get()), "xk selftest sync mining");
  check_cuda(cudaStreamSynchronize(s.gpu.aux_stream.get()), "xk selftest sync aux");
  if (!xk_ok() || !xk_init()) {
    log_event(LogLevel::Error, "xk", "TOVIN_XK_CUBIN not set / cubin load failed");
    return 1;
  }
  GpuWorkspace& w = *s.buffers.workspace;
  const Config& c = s.config;
  check_cuda(cudaMemcpy(w.target.data(), target.data(), sizeof target, cudaMemcpyHostToDevice), "xk selftest target");
  Hash32 commit_a{};
  check_cuda(cudaMemcpy(commit_a.data(), w.a_noise_seed.data(), commit_a.size(), cudaMemcpyDeviceToHost),
             "xk selftest commit_a");

  std::vector<XkCandidate> candidates(kCandidateCap, XkCandidate{0, 0, 0, 0});
  const int count = generated(s, xk_mine_generated, candidates.data(), kCandidateCap);
  log_info("xk", "xk_selftest candidates=" + std::to_string(count) + " profile m=" + std::to_string(c.m) +
                     " n=" + std::to_string(c.n) + " k=" + std::to_string(c.k) + " rank=" + std::to_string(c.rank));
  if (count < 1) {
    log_event(LogLevel::Error, "xk", "no candidates (unexpected at top-16-zero)");
    return 1;
  }

  Hash32 target_bytes{};
  blake3::store_words_le(target.data(), target_bytes.data(), 8);
  OpeningIndices sixteen;
  sixteen.rows.assign(kTileRows, 0);
  sixteen.cols.assign(kTileRows, 0);
  const int checked = std::min(count, kReplayed);
  int verified = 0;
  for (int i = 0; i < checked; ++i) {
    const XkCandidate& cand = candidates[i];
    const uint64_t k = static_cast<uint64_t>(c.k);
    const auto a_rows = copy_rows(w.a_noised, static_cast<uint32_t>(cand.row), k, "xk selftest copy A row");
    const auto b_rows = copy_rows(w.b_noised, static_cast<uint32_t>(cand.col), k, "xk selftest copy B col");
    const Hash32 hash = compute_tile_transcript(a_rows, b_rows, sixteen, commit_a, static_cast<uint32_t>(c.k),
                                                static_cast<uint32_t>(c.rank));
    const bool ok = hash_meets_target(hash, target_bytes);
    verified += ok ? 1 : 0;
    log_info("xk", "xk_selftest cand=" + std::to_string(i) + " a_row=" + std::to_string(cand.row) +
                       " b_col=" + std::to_string(cand.col) + " replay_hash=" + hex32(hash.data()) +
                       " leq_target=" + (ok ? "1" : "0"));
  }
  log_info("xk", "xk_selftest RESULT verified=" + std::to_string(verified) + "/" + std::to_string(checked) +
                     (verified == checked ? " PASS" : " FAIL"));
  log_throughput(s, timed_launches);
  return verified == checked ? 0 : 1;
}

}  // namespace korvane
