/*
 * Prepares one set of noised benchmark operands on two CUDA streams, then times repeated search
 * launches on them against a zero target and logs the rates. prepare_benchmark_operands only
 * enqueues work. run_headless_benchmark brackets it with device-wide synchronisations, so the
 * measured prep time covers all of that work. It then runs the search loop on the mining stream
 * and reads the signal header after each synchronised launch. The key and the target go up on the
 * mining stream before preparation, so every search sees them.
 */
#include "driver/diagnostics/headless_benchmark.h"

#include "app/log.h"
#include "app/stop_request.h"
#include "driver/mining_session.h"
#include "driver/operand_steps.h"
#include "driver/workspace_ops.h"
#include "driver/status_line.h"
#include "driver/diagnostics/xk_selftest.h"
#include "pool/steady_clock.h"

#include <array>

namespace korvane {
namespace {

// "tmac_s=" of the searches since t_start: m * n * k per search.
std::string benchmark_rate(double macs, int64_t t_start) {
  // Elapsed seconds are the steady-clock nanoseconds since t_start divided by 1e9. The rate is
  // printed with two decimals.
  return format_fixed(2, tmac_rate(macs, static_cast<double>(steady_now_ns() - t_start) / 1e9));
}

}  // namespace

void prepare_benchmark_operands(MiningSession& s) {
  GpuWorkspace& w = *s.buffers.workspace;
  const Config& c = s.config;
  const cudaStream_t mining = s.gpu.mining_stream.get();
  const cudaStream_t aux = s.gpu.aux_stream.get();
  // A fills on the mining stream and B on the aux stream, so the two fills can overlap. B's seed
  // is matrix_seed + 1, so the two operands differ.
  fill_operand(s, w, Operand::A, w.a.size(), c.matrix_seed, mining, "benchmark fill_int8 A");
  fill_operand(s, w, Operand::B, w.b.size(), c.matrix_seed + 1, aux, "benchmark fill_int8 B");

  hash_operand(s, w, Operand::A, mining);
  hash_operand(s, w, Operand::B, aux);
  // The commitment on the mining stream needs both hashes. This event pair makes the mining stream
  // wait for B's hash on aux without blocking the host.
  check_cuda(cudaEventRecord(s.gpu.hash_b_event.get(), aux), "benchmark record hash B done");
  check_cuda(cudaStreamWaitEvent(mining, s.gpu.hash_b_event.get(), 0), "benchmark wait hash B done");
  commit_operands(w, mining);

  generate_noise(s, w, mining, "benchmark noise_gen");
  // Aux waits for noise generation on the mining stream, so noising B starts only after the noise
  // exists.
  check_cuda(cudaEventRecord(s.gpu.noise_event.get(), mining), "benchmark record noise done");
  check_cuda(cudaStreamWaitEvent(aux, s.gpu.noise_event.get(), 0), "benchmark aux wait noise done");

  noise_operand(s, w, Operand::B, false, aux, "benchmark sparse noise B");
  check_cuda(cudaEventRecord(s.gpu.sparse_b_event.get(), aux), "benchmark record sparse B done");
  noise_operand(s, w, Operand::A, false, mining, "benchmark sparse noise A");
  // The mining stream waits for B's sparse noise, so later mining-stream work sees both noised
  // operands.
  check_cuda(cudaStreamWaitEvent(mining, s.gpu.sparse_b_event.get(), 0), "benchmark wait sparse B done");
}

int32_t run_headless_benchmark(MiningSession& s) {
  GpuWorkspace& w = *s.buffers.workspace;
  const Config& c = s.config;
  const cudaStream_t mining = s.gpu.mining_stream.get();
  // For example, max_attempts 0 or any negative value gives kDefaultBenchmarkLaunches (300), while
  // 50 gives 50 launches.
  const int64_t launches = c.max_attempts >= 1 ? c.max_attempts : kDefaultBenchmarkLaunches;
  const std::array<uint32_t, 8> zero_target{};
  check_cuda(cudaMemcpyAsync(w.job_key.data(), s.link.job_key.data(), s.link.job_key.size(), cudaMemcpyHostToDevice, mining),
             "benchmark copy key");
  check_cuda(cudaMemcpyAsync(w.target.data(), zero_target.data(), sizeof zero_target, cudaMemcpyHostToDevice, mining),
             "benchmark copy target");
  // This synchronise drains the uploads and any earlier work, so only the preparation falls
  // between t0 and t1. The one after it makes t1 include all the asynchronously enqueued work.
  check_cuda(cudaDeviceSynchronize(), "pre-measure synchronize");
  const int64_t t0 = steady_now_ns();
  prepare_benchmark_operands(s);
  check_cuda(cudaDeviceSynchronize(), "post-measure synchronize");
  const int64_t t1 = steady_now_ns();
  // With xk_selftest the run ends here with the self-test's result. The prep log line and the
  // search loop are both skipped.
  if (c.xk_selftest) return run_xk_selftest(s);
  log_info("benchmark", "headless_only_prepared prep_seconds=" + format_fixed(4, static_cast<double>(t1 - t0) / 1e9) +
                            " attempts=" + std::to_string(launches) + " target=zero");

  // The header is read only after cudaStreamSynchronize, so its state reflects the launch that
  // just finished.
  const HostSignalHeader& header = *w.signal_header.as<const HostSignalHeader>();
  const double macs_per_search = attempt_macs(c.m, c.n, c.k);
  double macs = 0.0;
  int64_t hits = 0;
  const int64_t t_start = steady_now_ns();
  // A stop request (SIGINT, SIGTERM) ends the timing after the launch under way.
  int64_t done = 0;
  // done counts the searches actually completed, so the final line reports fewer than launches
  // when a stop request ends the loop early.
  for (int64_t i = 1; i <= launches && !stop_requested(); ++i) {
    done = i;
    // The report is cleared before each search, so a found state counts only for the launch that
    // produced it.
    clear_search_report(s, w, mining, "benchmark clear signal header", "benchmark clear signal sync");
    search_operands(s, w, false, mining, "benchmark headless mine");
    check_cuda(cudaStreamSynchronize(mining), "benchmark headless synchronize");
    // macs grows by m * n * k for each finished search, and the printed rate is macs over the
    // seconds since t_start.
    macs += macs_per_search;
    if (header.state == kSignalStateFound) hits += 1;
    if (status_line_due(i, c.status_interval)) {
      log_info("benchmark", "headless_only_status attempts=" + std::to_string(i) + " hits=" + std::to_string(hits) +
                                " tmac_s=" + benchmark_rate(macs, t_start));
    }
  }
  log_info("benchmark", "headless_only_final attempts=" + std::to_string(done) + " hits=" + std::to_string(hits) +
                            " tmac_s=" + benchmark_rate(macs, t_start));
  return 0;
}

}  // namespace korvane
