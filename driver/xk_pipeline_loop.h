#pragma once

// The xk pipeline loop: one attempt is one full operand set (fill, roots,
// commitment, noise) searched by the xk runtime search path, on two
// workspaces: while the search of W[s] runs on the mine stream, the next
// attempt is prepared in W[s ^ 1] on the prep stream. Shares are proved from
// their attempt's workspace and submitted in the mining thread.

#include <cuda_runtime.h>

#include <cstdint>

#include "pool/mining_job.h"
#include "proof/job_key.h"
#include "xk/xk_candidate.h"

namespace korvane {

struct GpuWorkspace;
struct MiningSession;

// The runtime search as the loop drives it: the thread's xk pipeline in a run,
// a stand-in in the loop's tests.
class XkPipelineSearch {
 public:
  virtual ~XkPipelineSearch() = default;
  // The thread's module and buffers: true when ready (xk_init).
  virtual bool init() = 0;
  // Queues the search of w's noised operands with w's a_noise_seed and target: 1, or a failure value.
  virtual int32_t launch(const GpuWorkspace& w, int32_t m, int32_t n, int32_t k, cudaStream_t stream) = 0;
  // After the search's stream finished: the hit count (at most cap decoded into out), or -1.
  virtual int32_t read_hits(XkCandidate* out, int32_t cap) = 0;
};

// The calling thread's xk runtime search path.
XkPipelineSearch& xk_pipeline_device_search();

// State the preparations share: the key and job each workspace was prepared
// for, and the fill seed counter (A of a preparation is filled with 2c, B with
// 2c + 1, then c grows by one, modulo 2^64).
struct WpipeSlots {
  JobKey keys[2]{};
  MiningJob jobs[2];
  uint64_t seed_counter = 0;
};

// One attempt's preparation of W for slot s on `stream`, every step checked with
// its "wpipe ..." label: the current job's key (recorded with a copy of the job
// in slots) and target, A and B filled, their roots and the commitment, the
// noise, B's and A's sparse noise.
void prepare_wpipe_slot(MiningSession& session, WpipeSlots& slots, GpuWorkspace& w, int32_t s, cudaStream_t stream);

// Runs the loop on the session's pool connection (the search initialised)
// until Config::max_attempts attempts (0: never); returns 0. Failures leave as
// exceptions, "xk pipeline launch failed" among them.
int32_t run_xk_pipeline(MiningSession& session, XkPipelineSearch& search);

}  // namespace korvane
