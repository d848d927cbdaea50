#pragma once

// MiningSession: the state of one run_miner call, owned by the device's mining
// thread and worked on by the set-up, the attempt loop and the candidate path.
// Its fields are grouped by what owns them:
//   - gpu: the device and what the set-up decided for it (backend, shape
//     flags, tuning), with its streams and events; written by the set-up only;
//   - link: where jobs come from and shares go (pool client or gateway, the
//     submitter, the share-rate meter, the job source); built by the set-up,
//     then driven by the loop and the candidate path;
//   - buffers: the workspace and the debug-dump buffers with their sizes;
//     written only by prepare_workspace;
//   - debug: the hooks of the run's debug modes, or none (debug_hooks.h).
// The groups are declared so that they are released in this order, at the end
// of a run as when it fails: the buffers, the streams and events, then the
// link (the submitter's workers stopped and joined before the meter, the
// client and the gateway go).

#include "app/config.h"
#include "app/stop_request.h"
#include "app/cuda_check.h"
#include "backends/mining_backend.h"
#include "csrc/tensor_hash/tensor_hash_tuning.h"
#include "app/cuda_owners.h"
#include "driver/debug_hooks.h"
#include "driver/gpu_workspace.h"
#include "driver/run_tuning.h"
#include "driver/share_rate_meter.h"
#include "pool/gateway_connection.h"
#include "pool/job_source.h"
#include "pool/mining_job.h"
#include "pool/proof_submitter.h"
#include "pool/stratum_client.h"
#include "proof/job_key.h"

#include <cuda_runtime.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace korvane {

// Where a run's jobs come from and its shares go.
struct SessionLink {
  bool use_stratum = false;  // Config::pool is not empty
  bool offline = false;      // dry run without any pool setting
  std::unique_ptr<GatewayConnection> gateway;
  std::unique_ptr<StratumClient> client;
  // While the client or the gateway exists: a stop request (SIGINT, SIGTERM)
  // ends its reconnecting and every wait that serves no share, and the stop's
  // deadline shuts the connection, so no wait for a pool outlasts the stop.
  std::optional<StopWaker> stop_waker;
  ShareRateMeter share_rate;
  std::unique_ptr<AsyncEncodedPlainProofSubmitter> submitter;
  // While the submitter exists: a stop request ends the mining thread's waits
  // in it (room in its queue, idleness).
  std::optional<StopWaker> submitter_stop_waker;
  // The job source of the serial loop: current_job (the job last handed out),
  // have_job, refresh_counter and offline_job, with the connection and the
  // submitter it informs.
  JobSource jobs;
  JobKey job_key{};  // key of the offline job (zero otherwise)
};

// The run's device, what the set-up chose for it, and its streams and events.
struct SessionGpu {
  int32_t device = 0;
  int32_t index = 0;
  int32_t device_count = 1;
  cudaDeviceProp properties{};
  std::string gpu_label;
  const MiningBackend* backend = nullptr;
  bool is_hopper = false;      // backend "hopper_sm90"
  // Whether the xk engine mines on this device: xk_enabled(), asked once by
  // the set-up on the device's own thread. The other threads that serve the
  // run (the pool client's readers, a reconnect in a submit thread) take this
  // answer, never the gate, which answers for the calling thread's current
  // device.
  bool xk = false;
  int64_t xk_m = 0;  // xk_m() and xk_n() on the device, asked with it
  int64_t xk_n = 0;
  bool split_capable = false;  // backend has apply_sparse_noise and headless_mine_raw
  // The run mines in an xk loop (native or pipeline), chosen at the set-up:
  // the backend only fills and noises, and its search rule is not asked.
  bool xk_loop = false;
  PrepOverlap overlap;
  TensorHashTuning hash_tuning;
  IncrementalSwitches incremental;
  CudaStream mining_stream, aux_stream, proof_stream;
  CudaEvent setup_event, hash_b_event, noise_event, sparse_b_event;

  // The streams go in this order, then the events.
  ~SessionGpu() {
    mining_stream.reset();
    aux_stream.reset();
    proof_stream.reset();
  }
};

// The backend whose search mines the run's operands, or null in an xk loop.
inline const MiningBackend* searching_backend(const SessionGpu& gpu) { return gpu.xk_loop ? nullptr : gpu.backend; }

// The device buffers of the current shape and the sizes prepare_workspace
// worked out for them.
struct SessionBuffers {
  std::unique_ptr<GpuWorkspace> workspace;
  DeviceBuffer dump_entries, dump_values, dump_value_counts;
  uint32_t groups_a = 0;  // tensor-hash groups of A and B
  uint32_t groups_b = 0;
  int32_t steps = 0;      // k / rank
  uint64_t dump_entry_count = 0;
  uint64_t dump_value_count = 0;

  // The workspace goes first, then the dump buffers in this order.
  ~SessionBuffers() {
    workspace.reset();
    dump_entries.reset();
    dump_values.reset();
    dump_value_counts.reset();
  }
};

struct MiningSession {
  Config config;  // the run's own copy; the set-up rewrites seed, login, password and shape
  SessionLink link;
  SessionGpu gpu;
  SessionBuffers buffers;
  // What the run's debug modes add to the serial loop, its candidate path and
  // prepare_workspace; installed by run_miner only when a debug mode is on.
  std::unique_ptr<DebugHooks> debug;
  int64_t start_ns = 0;  // steady clock at the end of the set-up
};

}  // namespace korvane
