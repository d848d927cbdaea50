#include "driver/run_miner.h"

#include "app/cuda_owners.h"
#include "app/device_name.h"
#include "app/device_password.h"
#include "app/environment.h"
#include "app/log.h"
#include "app/stop_request.h"
#include "backends/backend_selection.h"
#include "backends/backend_tables.h"
#include "backends/search_family.h"
#include "backends/backend_images.h"
#include "backends/search_shape.h"
#include "backends/xk_gates.h"
#include "csrc/tensor_hash/tensor_hash_host.h"
#include "driver/device_settings.h"
#include "driver/diagnostics/debug_modes.h"
#include "driver/diagnostics/headless_benchmark.h"
#include "driver/loop_choice.h"
#include "driver/matrix_seed.h"
#include "driver/mining_session.h"
#include "driver/offline_pipeline.h"
#include "driver/diagnostics/one_shot_modes.h"
#include "driver/pool_pipeline.h"
#include "driver/run_challenge_solver.h"
#include "driver/serial_loop.h"
#include "driver/session_streams.h"
#include "driver/workspace_plan.h"
#include "driver/workspace_preparation.h"
#include "driver/xk_native_engine.h"
#include "driver/xk_native_loop.h"
#include "driver/xk_pipeline_loop.h"
#include "pool/steady_clock.h"
#include "pool/stratum_errors.h"
#include "xk/xk_sizes.h"

#include <iostream>
#include <sstream>
#include <stdexcept>

namespace korvane {
namespace {

constexpr int32_t kNativeRank = 256;

// The debug transcript is a step of the serial loop's candidate path alone.
constexpr const char kXkLoopsSkipTranscript[] =
    "HEADLESS_MINER_DEBUG_TRANSCRIPT: shares are not replayed in the xk loops; TOVIN_XK_OFF=1 mines with the "
    "card's backend in the serial loop, which replays them";

void adopt_device_identity(MiningSession& s) {
  s.config.matrix_seed = draw_matrix_seed(s.gpu.device, s.gpu.index, s.gpu.device_count);
  if (s.gpu.device_count >= 2) s.config.login = device_login(s.config.login, s.gpu.device, s.gpu.index);
  const std::string password = device_password(s.config.password, static_cast<size_t>(s.gpu.index),
                                               static_cast<size_t>(s.gpu.device_count), s.config.password_source);
  if (password != s.config.password) {
    log_info("miner", per_device_password_line(password));
    s.config.password = password;
  }
}

void select_device_backend(MiningSession& s) {
  int current = 0;
  check_cuda(cudaGetDevice(&current), "cudaGetDevice");
  check_cuda(cudaGetDeviceProperties(&s.gpu.properties, current), "cudaGetDeviceProperties");
  s.gpu.gpu_label = std::to_string(s.gpu.device) + ":" + std::string(device_name(s.gpu.properties));
  thread_gpu_label() = s.gpu.gpu_label;
  s.gpu.backend = select_mining_backend(s.config, s.gpu.properties);
  s.gpu.is_hopper = s.gpu.backend == &hopper_sm90_backend;
  s.gpu.xk = xk_enabled();
  if (s.gpu.xk) {
    s.gpu.xk_m = xk_m();
    s.gpu.xk_n = xk_n();
  }
  check_hopper_difficulty(s.gpu.properties.major, s.config.password, s.config.password_source);
}

// The xk profile: m = kWrM, n = kWrN, k = 4096, rank = 256. A size the engine
// cannot address ends the run before anything is allocated.
void adopt_xk_profile(const SessionGpu& gpu, Config& c) {
  if (const std::string refusal = xk_size_refusal(); !refusal.empty()) throw std::runtime_error(refusal);
  const int64_t m = gpu.xk_m;
  const int64_t n = gpu.xk_n;
  c.m = static_cast<int32_t>(m > 255 ? m : 15104);
  c.n = static_cast<int32_t>(n > 255 ? n : 15104);
  c.k = 4096;
  c.rank = 256;
  log_event(LogLevel::Debug, "miner",
            "xk profile: m=" + std::to_string(c.m) + " n=" + std::to_string(c.n) + " k=" + std::to_string(c.k) +
                " rank=" + std::to_string(c.rank) + " (16x16, self-describing)");
}

void adjust_shape(MiningSession& s) {
  if (s.gpu.xk) adopt_xk_profile(s.gpu, s.config);
  if (s.gpu.backend == &blackwell_native_sm120_backend && !s.config.rank_given &&
      s.config.k % kNativeRank == 0) {
    s.config.rank = kNativeRank;
    s.config.rank_override = kNativeRank;
    log_info("miner", "blackwell rank override: mining rank=256 regardless of pool");
  }
  s.gpu.overlap = read_prep_overlap(*s.gpu.backend);
  s.gpu.split_capable = is_split_sparse_headless(*s.gpu.backend);
  const MiningLoop loop = choose_mining_loop(loop_choice_inputs(s)).loop;
  s.gpu.xk_loop = loop == MiningLoop::XkNative || loop == MiningLoop::XkPipeline;
}

void log_run_identity(const MiningSession& s) {
  std::ostringstream seed;
  seed << std::hex << s.config.matrix_seed;
  log_info("miner", "matrix_seed=0x" + seed.str() + " source=random");
  log_info("miner", std::string("backend=") + s.gpu.backend->name);
  if (s.gpu.backend == &blackwell_b200_sm100_backend) {
    log_info("miner", "b200_pipeline_mode=" + b200_pipeline_mode_word(s.gpu.overlap));
  }
}

void refuse_benchmark_combinations(const MiningSession& s) {
  if (!s.config.benchmark_headless_only) return;
  // The benchmark mines on the workspace built at start, which a pool run only
  // builds for its first job: refuse the combination before connecting.
  if (s.link.use_stratum) {
    throw std::runtime_error(
        "--benchmark-headless-only (and --xk-selftest) runs without a pool; remove --pool and HEADLESS_MINER_POOL");
  }
  if (!s.gpu.split_capable) {
    throw std::runtime_error("--benchmark-headless-only requires split sparse/headless backend");
  }
}

// The run's own shape, before connecting: a shape it cannot search never
// reaches a pool or a device. Without a pool it is the shape mined, checked
// whole; a pool's m, n and rank must match the run's, but its k is its own and
// is checked with each job's shape. In an xk loop the backend searches
// nothing, and only the workspace's own checks apply, with each job. The
// refusals do not depend on the hash tuning.
void refuse_unsearchable_shape(const MiningSession& s) {
  const Config& c = s.config;
  if (!s.link.use_stratum) {
    (void)check_workspace_shape(c, searching_backend(s.gpu), TensorHashTuning{}.threads_per_block);
    return;
  }
  if (s.gpu.xk_loop) return;
  const std::string refusal = backend_shape_refusal(*s.gpu.backend, c.m, c.n, c.k, c.rank);
  if (!refusal.empty()) throw std::runtime_error(refusal);
}

// A forced backend whose search mines another candidate family than the one
// the device's job key names (xk names its own, and mines it).
void refuse_foreign_candidate_family(const MiningSession& s) {
  if (s.gpu.xk) return;
  const std::string refusal =
      backend_family_refusal(*s.gpu.backend, s.gpu.properties.major, s.gpu.properties.minor);
  if (!refusal.empty()) throw std::runtime_error(refusal);
}

// A forced backend without code for the device would fail at its first
// launch, after the pool has been reached (and with an unreachable pool
// never): refuse it before. A run that mines with xk takes only the fill and
// noise kernels from its backend, and only those are asked of.
void refuse_forced_backend_without_image(const MiningSession& s) {
  if (s.config.force_backend.empty()) return;
  const BackendKernels kernels = s.gpu.xk ? BackendKernels::SharedOps : BackendKernels::Search;
  const cudaError_t status = backend_kernel_image(*s.gpu.backend, kernels);
  if (status == cudaSuccess) return;
  if (!is_missing_image(status)) check_cuda(status, "backend kernel attributes");
  throw std::runtime_error(forced_backend_image_refusal(s.config.force_backend, *s.gpu.backend, kernels,
                                                        s.gpu.properties.major, s.gpu.properties.minor, status));
}

void log_starting(const MiningSession& s) {
  const std::string worker = s.config.login.empty() ? "-" : s.config.login;
  log_info("miner", "starting " + profile_fields(s.config) + " worker=" + quote_log_value(worker));
}

void open_connection(MiningSession& s) {
  if (s.link.use_stratum) {
    StratumHooks hooks;
    // The client reads pool lines on whichever thread waits on it (the
    // mining thread, a submit thread, a reconnect there): each solves a
    // challenge on the run's device and answers with the run's own decision,
    // and the jobs of an xk run carry its xk profile.
    hooks.solve_challenge = run_challenge_solver(s.gpu.device);
    hooks.xk_enabled = [xk = s.gpu.xk] { return xk; };
    hooks.xk_m = [m = s.gpu.xk_m] { return m; };
    hooks.xk_n = [n = s.gpu.xk_n] { return n; };
    hooks.check_shape = [config = s.config, backend = searching_backend(s.gpu)](int32_t m, int32_t n, int32_t k,
                                                                                int32_t rank) {
      Config shape = config;
      shape.m = m;
      shape.n = n;
      shape.k = k;
      shape.rank = rank;
      // The refusals do not depend on the hash tuning.
      (void)check_workspace_shape(shape, backend, TensorHashTuning{}.threads_per_block);
    };
    s.link.client = std::make_unique<StratumClient>(s.config, hooks);
    StratumClient* client = s.link.client.get();
    s.link.stop_waker.emplace([client] { client->stop_waiting(); }, [client] { client->shut_down(); });
    client->connect();
  } else if (!s.link.offline) {
    s.link.gateway = open_gateway_connection(s.config);
    GatewayConnection* gateway = s.link.gateway.get();
    s.link.stop_waker.emplace([gateway] { gateway->stop_waiting(); }, [gateway] { gateway->shut_down(); });
  }
}

void start_submitter(MiningSession& s) {
  if (!s.link.use_stratum || s.config.sync_proof_submit) return;
  if (s.gpu.xk && !env_present("TOVIN_XK_PIPELINE")) return;
  ShareRateMeter& meter = s.link.share_rate;
  s.link.submitter = std::make_unique<AsyncEncodedPlainProofSubmitter>(
      s.link.client.get(), s.gpu.device, s.gpu.gpu_label, [&meter](const MiningJob& job) { record_submitted_share(meter, job); });
  s.link.submitter_stop_waker.emplace([submitter = s.link.submitter.get()] { submitter->stop_waiting(); });
  log_info("proof", "gpu_plainproof=true async_submit=true job_refresh_attempts=" +
                        std::to_string(s.config.stratum_job_refresh_attempts));
}

void read_run_tuning(MiningSession& s) {
  s.gpu.hash_tuning = read_tensor_hash_tuning(tensor_hash_uses_tma(s.gpu.properties.major));
  s.gpu.incremental = read_incremental_switches(s.gpu.is_hopper, s.gpu.hash_tuning.threads_per_block, s.gpu.hash_tuning.num_stages,
                                            s.gpu.hash_tuning.leaves_per_mt_block);
}

void prepare_job_source(MiningSession& s) {
  JobSource& jobs = s.link.jobs;
  jobs.config = &s.config;
  jobs.client = s.link.client.get();
  jobs.submitter = s.link.submitter.get();
  jobs.offline = s.link.offline;
  jobs.gateway = s.link.gateway.get();
  if (!s.link.offline) return;
  MiningJob& job = jobs.offline_job;
  job.rows_pattern = default_rows_pattern();
  job.cols_pattern = default_cols_pattern();
  job.m = s.config.m;
  job.n = s.config.n;
  job.k = s.config.k;
  job.rank = s.config.rank;
  s.link.job_key = derive_job_key(job.header, static_cast<uint32_t>(s.config.k), static_cast<uint32_t>(s.config.rank),
                             s.gpu.is_hopper, s.gpu.xk, s.gpu.properties.major);
}

int32_t run_chosen_loop(MiningSession& s) {
  prepare_job_source(s);
  const LoopChoiceInputs in = loop_choice_inputs(s);
  const LoopChoice choice = choose_mining_loop(in);
  if (choice.gate_reached) log_event(LogLevel::Debug, "xk", xk_pipeline_gate_line(in));
  const bool xk_loop = choice.loop == MiningLoop::XkNative || choice.loop == MiningLoop::XkPipeline;
  if (xk_loop && s.config.debug_transcript) log_event(LogLevel::Warn, "xk", kXkLoopsSkipTranscript);
  switch (choice.loop) {
    case MiningLoop::HeadlessBenchmark: return run_headless_benchmark(s);
    case MiningLoop::OfflinePipeline: run_offline_pipeline(s); return 0;
    case MiningLoop::PoolPipeline: run_pool_pipeline(s); return 0;
    case MiningLoop::XkNative: return run_xk_native_loop(s, xk_native_device_engine());
    case MiningLoop::XkPipeline: {
      XkPipelineSearch& search = xk_pipeline_device_search();
      if (!search.init()) throw std::runtime_error("xk pipeline: cubin init failed");
      log_event(LogLevel::Debug, "xk", "double-buffered pipeline enabled");
      return run_xk_pipeline(s, search);
    }
    case MiningLoop::Serial: run_serial_loop(s); return 0;
  }
  throw std::logic_error(std::string("no loop runs ") + mining_loop_name(choice.loop));
}

int32_t run_session(Config config, int32_t device, int32_t index, int32_t device_count) {
  MiningSession s;
  s.config = std::move(config);
  s.gpu.device = device;
  s.gpu.index = index;
  s.gpu.device_count = device_count;
  check_cuda(cudaSetDevice(device), "cudaSetDevice");
  adopt_device_identity(s);
  s.link.use_stratum = !s.config.pool.empty();
  s.link.offline = s.config.dry_run && !s.config.pool_given;
  select_device_backend(s);
  adjust_shape(s);
  log_run_identity(s);
  // A one-shot debug mode replaces the rest of the run.
  if (run_one_shot_mode(s.config, *s.gpu.backend, std::cout)) return 0;
  refuse_benchmark_combinations(s);
  refuse_foreign_candidate_family(s);
  refuse_forced_backend_without_image(s);
  refuse_unsearchable_shape(s);
  log_starting(s);
  open_connection(s);
  start_submitter(s);
  create_streams_and_events(s);
  read_run_tuning(s);
  s.debug = debug_mode_hooks(s.config);  // none unless a debug mode is on
  if (!s.link.use_stratum) prepare_workspace(s, s.config, "startup");
  s.start_ns = steady_now_ns();
  return run_chosen_loop(s);
}

// A stop request ends the client's reconnecting and cuts the waits for a pool
// or a gateway: a run that was waiting for one then ends as asked, not as a failure.
int32_t stopped_or_failed(const std::exception& e) {
  if (stop_requested()) {
    log_info("miner", "stopped_waiting_for_pool error=" + quote_log_value(e.what()));
    return 0;
  }
  log_event(LogLevel::Error, "miner", "error=" + quote_log_value(e.what()));
  return 1;
}

}  // namespace

int32_t run_miner(Config config, int32_t device, int32_t index, int32_t device_count) {
  // The run's lines carry its device's label, its failure line included; the
  // calling thread has its own label back afterwards.
  struct LabelKept {
    std::string label = thread_gpu_label();
    ~LabelKept() { thread_gpu_label() = std::move(label); }
  } kept;
  try {
    return run_session(std::move(config), device, index, device_count);
  } catch (const StratumConnectionError& e) {
    return stopped_or_failed(e);
  } catch (const GatewayStoppedError& e) {
    return stopped_or_failed(e);
  } catch (const std::exception& e) {
    log_event(LogLevel::Error, "miner", "error=" + quote_log_value(e.what()));
    return 1;
  }
}

}  // namespace korvane
