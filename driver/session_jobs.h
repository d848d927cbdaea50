#pragma once

// Pool jobs of the loops that wait for and poll the pool themselves (the two
// xk loops): the first job and the key of a job on the run's device.

#include "pool/mining_job.h"
#include "proof/job_key.h"

namespace korvane {

struct MiningSession;

// Waits for the pool's first job (refresh_job of the run's job source); it
// becomes the current job, the refresh counter starts at 0 and a submitter,
// when the run has one, makes it its active job.
void wait_first_pool_job(MiningSession& session);

// derive_job_key of the job with the run's k, rank and kernel family.
JobKey session_job_key(const MiningSession& session, const MiningJob& job);

}  // namespace korvane
