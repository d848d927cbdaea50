#pragma once

// The poll after an attempt of the loops that keep the pool's job in the run's
// job source (the serial loop and the pool pipeline): every
// Config::stratum_job_refresh_attempts attempts the newest job, without waiting.

#include "pool/mining_job.h"

namespace korvane {

struct MiningSession;

struct JobPoll {
  bool polled = false;          // the client had a job: the refresh counter restarted
  bool new_generation = false;  // it replaced the current job ("job_update" logged)
  bool retargeted = false;      // the same generation with another share target
  MiningJob previous;           // with new_generation: the job it replaced
};

// Nothing while the job source's refresh counter is below the setting. Else
// StratumClient::poll: without a job nothing changes (the counter stays, so the
// next attempt polls again); with one the counter returns to 0 and the job
// becomes the current one: of the same generation it may carry a new target
// (mining.set_difficulty), which the next attempt mines with; of a new
// generation it also becomes the submitter's active job and INFO "pool"
// "job_update previous=.. previous_generation=.. next=.. next_generation=..
// clean=true|false action=<action>" is logged.
JobPoll poll_pool_job(MiningSession& session, const char* action);

}  // namespace korvane
