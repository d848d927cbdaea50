#pragma once

// The state the double-buffered loops keep per slot: attempt a always uses
// slot a mod 2, and each slot owns (or borrows) one GpuWorkspace.

#include "app/config.h"
#include "pool/mining_job.h"
#include "proof/job_key.h"

#include <cuda_runtime.h>

#include <cstdint>

namespace korvane {

struct GpuWorkspace;

// The five steps of one attempt's preparation, in the order they run; a
// preparation call runs the steps [from, to). kAllPrepSteps (5) is "all done".
enum class PrepStep : int32_t { Setup = 0, Fill = 1, Hash = 2, Noise = 3, Sparse = 4 };

// What a buffer of a slot's workspace was last built for: a job key and a shape.
struct SlotCache {
  bool valid = false;
  JobKey key{};
  int32_t m = 0, n = 0, k = 0, rank = 0;

  // Valid, and built for this key and the config's shape.
  bool holds(const JobKey& for_key, const Config& shape) const {
    return valid && key == for_key && m == shape.m && n == shape.n && k == shape.k && rank == shape.rank;
  }
  void set(const JobKey& for_key, const Config& shape) {
    valid = true;
    key = for_key;
    m = shape.m;
    n = shape.n;
    k = shape.k;
    rank = shape.rank;
  }
};

struct PipelineSlot {
  GpuWorkspace* workspace = nullptr;  // slot 0: the run's workspace; slot 1: the pipeline's second one
  MiningJob job;                      // the job the slot was last prepared for
  JobKey job_key{};                   // derive_job_key of job
  uint64_t attempt = 0;               // the attempt it was last prepared for
  SlotCache b_cache;       // what B and B's root in the workspace were built for (B reuse)
  SlotCache b_tree_cache;  // what B's proof Merkle tree in the workspace was built for
};

// The raw handles of the streams and events a pipeline works on, kept after
// their release: what names them in an issue trace of the CPU device. The
// offline pipeline has no slot-reusable events (it builds no proofs).
struct PipelineHandles {
  cudaStream_t prep = nullptr;
  cudaStream_t prep_aux = nullptr;
  cudaStream_t mine = nullptr;
  cudaEvent_t setup = nullptr, hash_b = nullptr, noise = nullptr, sparse_b = nullptr;  // the cross-stream steps
  cudaEvent_t prep_done[2] = {nullptr, nullptr};
  cudaEvent_t slot_reusable[2] = {nullptr, nullptr};
};

}  // namespace korvane
