#pragma once

// MiningSession: the state of one run_miner call, owned by the device's mining
// thread and worked on by the set-up, the attempt loop and the candidate path.
// Members are declared in creation order, so they are released in the reverse
// order: the jobs, the dump buffers, the workspace, the events, the streams,
// the submitter (its workers stopped and joined), the share-rate meter, the
// pool client and the gateway connection.

#include "app/config.h"
#include "app/cuda_check.h"
#include "backends/mining_backend.h"
#include "csrc/tensor_hash/tensor_hash_tuning.h"
#include "app/cuda_owners.h"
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
#include <string>

namespace korvane {

struct MiningSession {
  Config config;  // the run's own copy; the set-up rewrites seed, login, password and shape
  int32_t device = 0;
  int32_t index = 0;
  int32_t device_count = 1;
  cudaDeviceProp properties{};
  std::string gpu_label;
  const MiningBackend* backend = nullptr;
  bool use_stratum = false;    // Config::pool is not empty
  bool offline = false;        // dry run without any pool setting
  bool is_hopper = false;      // backend "hopper_sm90"
  bool split_capable = false;  // backend has apply_sparse_noise and headless_mine_raw
  PrepOverlap overlap;
  TensorHashTuning hash_tuning;
  IncrementalSwitches incremental;

  std::unique_ptr<GatewayConnection> gateway;
  std::unique_ptr<StratumClient> client;
  ShareRateMeter share_rate;
  std::unique_ptr<AsyncEncodedPlainProofSubmitter> submitter;
  CudaStream mining_stream, aux_stream, proof_stream;
  CudaEvent setup_event, hash_b_event, noise_event, sparse_b_event;
  std::unique_ptr<GpuWorkspace> workspace;
  DeviceBuffer dump_entries, dump_values, dump_value_counts;

  uint32_t groups_a = 0;  // tensor-hash groups of A and B (prepare_workspace)
  uint32_t groups_b = 0;
  int32_t steps = 0;      // k / rank
  uint64_t dump_entry_count = 0;
  uint64_t dump_value_count = 0;

  // The job source of the serial loop: current_job (the job last handed out),
  // have_job, refresh_counter and offline_job, with the connection and the
  // submitter it informs.
  JobSource jobs;
  JobKey job_key{};       // key of the offline job (zero otherwise)
  int64_t start_ns = 0;   // steady clock at the end of the set-up
};

}  // namespace korvane
