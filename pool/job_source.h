#pragma once

// Where each attempt of the serial loop gets its job: the device's pool
// connection (a cached job, refreshed every Config::stratum_job_refresh_attempts
// attempts), the fixed job of a dry run without a pool, or the legacy gateway
// (one getMiningInfo per attempt). Used by the mining thread only.

#include "app/config.h"
#include "pool/mining_job.h"

#include <cstdint>

namespace korvane {

class AsyncEncodedPlainProofSubmitter;
class GatewayConnection;
class StratumClient;

struct JobSource {
  const Config* config = nullptr;
  StratumClient* client = nullptr;                        // set: the pool is the source
  AsyncEncodedPlainProofSubmitter* submitter = nullptr;   // told of every refreshed pool job
  bool offline = false;                                   // without a client: the offline job
  MiningJob offline_job;
  GatewayConnection* gateway = nullptr;                   // neither client nor offline
  bool have_job = false;          // a pool job was obtained; never cleared again
  int32_t refresh_counter = 0;    // attempts served from current_job since the last poll
  MiningJob current_job;          // the cached pool job
};

// The job of one attempt. Pool: the cached job while refresh_counter is below
// the refresh setting; otherwise a poll, which on success replaces the cached job,
// resets the counter and makes the job the submitter's active job, and on
// failure (no job offered) keeps both the job and the counter. Only the
// first call waits for a job. Throws what the client, the gateway or the
// submitter throws; a failed wait or request leaves the source as it was.
MiningJob refresh_job(JobSource& source);

}  // namespace korvane
