#pragma once

// The per-job set-up of the xk native loop on the run's workspace: A and B all
// zero, their roots under the job key, the commitment, the noise, B's sparse
// noise and proof tree, then the thread's native search gets the job's lane
// states, b_noise_seed, B' and target. Only B's side matters to the search
// (every lane derives its own A on the GPU); B's tree serves every proof of
// the job.

#include <cuda_runtime.h>

#include "pool/mining_job.h"
#include "proof/job_key.h"

namespace korvane {

struct MiningSession;

// Every CUDA step goes through check_cuda with its "nat ..." label; a failed
// xk_native_set_job throws std::runtime_error("xk native: set_job failed"), a
// failed xk_native_set_target "xk native: set_target failed".
void xk_native_setup_job(MiningSession& s, const JobKey& job_key, const MiningJob& job, cudaStream_t stream);

}  // namespace korvane
