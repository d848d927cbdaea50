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

// What one job switch found.
struct JobPoll {
  bool polled = false;          // the client had a job: the refresh counter restarted
  bool new_generation = false;  // it replaced the current job
  bool retargeted = false;      // the same generation with another share target
  MiningJob previous;           // with new_generation: the job it replaced
};

// The job switch of every loop that mines pool jobs (the source has its first
// job): nothing while refresh_counter is below the refresh setting; else
// StratumClient::poll. Without a job nothing changes (the counter stays, so
// the next call polls again); with one the counter returns to 0 and the job
// becomes current_job: of the same generation it may carry a new target; of a
// new generation it also becomes the submitter's active job. What the loop
// does about it (relaunch, flush, drain) is the loop's.
JobPoll switch_to_newest_job(JobSource& source);

// The job of one attempt. Pool: the first call waits for a job (it becomes the
// submitter's active job); later calls return current_job after
// switch_to_newest_job. Throws what the client, the gateway or the submitter
// throws; a failed wait or request leaves the source as it was.
MiningJob refresh_job(JobSource& source);

}  // namespace korvane
