#include "driver/job_poll.h"

#include "app/log.h"
#include "driver/mining_session.h"

namespace korvane {

JobPoll poll_pool_job(MiningSession& s, const char* action) {
  JobPoll out = switch_to_newest_job(s.link.jobs);
  if (!out.new_generation) return out;
  const MiningJob& next = s.link.jobs.current_job;
  log_info("pool", "job_update previous=" + log_value(out.previous.job_id) +
                       " previous_generation=" + std::to_string(out.previous.generation) + " next=" + log_value(next.job_id) +
                       " next_generation=" + std::to_string(next.generation) +
                       " clean=" + (next.clean ? "true" : "false") + " action=" + action);
  return out;
}

}  // namespace korvane
