#pragma once

// The poll after an attempt of the loops that keep the pool's job in the run's
// job source (the serial loop and the pool pipeline): every
// Config::stratum_job_refresh_attempts attempts the newest job, without waiting.

#include "pool/job_source.h"

namespace korvane {

struct MiningSession;

// switch_to_newest_job on the run's job source; a new generation logs INFO
// "pool" "job_update previous=.. previous_generation=.. next=..
// next_generation=.. clean=true|false action=<action>".
JobPoll poll_pool_job(MiningSession& session, const char* action);

}  // namespace korvane
