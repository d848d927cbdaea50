#pragma once

// The native batch search as the xk native loop drives it: one launch tries a
// batch of nonces on one of two slots, a collect waits for a slot and reads
// its hits back. xk_native_device_engine() is the thread's xk pipeline (xk/
// xk_native.h with the per-job set-up of xk_native_setup.h); the loop's tests
// give it a stand-in.

#include <cuda_runtime.h>

#include <cstdint>

#include "pool/mining_job.h"
#include "proof/job_key.h"
#include "xk/xk_candidate.h"

namespace korvane {

struct MiningSession;

class XkNativeEngine {
 public:
  virtual ~XkNativeEngine() = default;

  // Nonces per launch chosen from the device (xk_auto_batch).
  virtual int32_t auto_batch() = 0;
  // The thread's native buffers for `batch` lanes: true when ready.
  virtual bool init(int32_t batch) = 0;
  // The job's set-up on the run's workspace (B, its tree, the lane states and
  // the target); a failed step throws.
  virtual void setup_job(MiningSession& session, const JobKey& key, const MiningJob& job, cudaStream_t stream) = 0;
  // A new target (device, eight words) for the searches that follow: 1, or -1.
  virtual int32_t set_target(const uint32_t* target_dev, cudaStream_t stream) = 0;
  // Launches the batch of nonces base .. base + batch - 1 into slot: 1, or a failure value.
  virtual int32_t launch(int32_t slot, uint64_t nonce_base) = 0;
  // Whether slot's batch has finished, without waiting: 1 done, 0 running, -1 failed.
  virtual int32_t query(int32_t slot) = 0;
  // Waits for slot, decodes at most cap hits into out and the lanes' tails
  // (batch x 16 bytes) into tails: the device's hit count, or -1.
  virtual int32_t collect(int32_t slot, XkCandidate* out, uint8_t* tails, int32_t cap) = 0;
  // The a_noise_seed a lane of a slot was searched with: true when read.
  virtual bool lane_seed(int32_t slot, int32_t lane, uint8_t* out32) = 0;
};

// The calling thread's xk pipeline.
XkNativeEngine& xk_native_device_engine();

}  // namespace korvane
