#include "driver/session_jobs.h"

#include "backends/xk_gates.h"
#include "driver/mining_session.h"

namespace korvane {

void wait_first_pool_job(MiningSession& s) {
  JobSource& jobs = s.jobs;
  jobs.current_job = s.client->wait_job();
  jobs.have_job = true;
  jobs.refresh_counter = 0;
  if (s.submitter) s.submitter->set_active_job(jobs.current_job);
}

JobKey session_job_key(const MiningSession& s, const MiningJob& job) {
  return derive_job_key(job.header, static_cast<uint32_t>(s.config.k), static_cast<uint32_t>(s.config.rank),
                        s.is_hopper, xk_enabled(), s.properties.major);
}

}  // namespace korvane
