#include "driver/session_jobs.h"

#include "backends/xk_gates.h"
#include "driver/mining_session.h"

namespace korvane {

void wait_first_pool_job(MiningSession& s) { (void)refresh_job(s.link.jobs); }

JobKey session_job_key(const MiningSession& s, const MiningJob& job) {
  return derive_job_key(job.header, static_cast<uint32_t>(s.config.k), static_cast<uint32_t>(s.config.rank),
                        s.gpu.is_hopper, xk_enabled(), s.gpu.properties.major);
}

}  // namespace korvane
