#include "driver/job_poll.h"

#include "app/log.h"
#include "driver/mining_session.h"

#include <utility>

namespace korvane {

JobPoll poll_pool_job(MiningSession& s, const char* action) {
  JobSource& jobs = s.link.jobs;
  JobPoll out;
  if (jobs.refresh_counter < s.config.stratum_job_refresh_attempts) return out;
  MiningJob polled;
  if (!s.link.client->poll(polled)) return out;
  out.polled = true;
  jobs.refresh_counter = 0;
  if (polled.generation == jobs.current_job.generation) {
    out.retargeted = polled.target != jobs.current_job.target;
    jobs.current_job = std::move(polled);
    return out;
  }
  out.new_generation = true;
  out.previous = std::move(jobs.current_job);
  jobs.current_job = std::move(polled);
  const MiningJob& next = jobs.current_job;
  if (s.link.submitter) s.link.submitter->set_active_job(next);
  log_info("pool", "job_update previous=" + log_value(out.previous.job_id) +
                       " previous_generation=" + std::to_string(out.previous.generation) +
                       " next=" + log_value(next.job_id) +
                       " next_generation=" + std::to_string(next.generation) +
                       " clean=" + (next.clean ? "true" : "false") + " action=" + action);
  return out;
}

}  // namespace korvane
