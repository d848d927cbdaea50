#include "pool/job_source.h"

#include "pool/gateway_requests.h"
#include "pool/proof_submitter.h"
#include "pool/stratum_client.h"

#include <stdexcept>

namespace korvane {

namespace {

MiningJob refresh_pool_job(JobSource& s) {
  if (s.have_job && s.refresh_counter < s.config->stratum_job_refresh_attempts) return s.current_job;
  MiningJob job;
  if (s.have_job) {
    if (!s.client->poll(job)) return s.current_job;  // retried at the next attempt
  } else {
    job = s.client->wait_job();
  }
  s.current_job = job;
  s.have_job = true;
  s.refresh_counter = 0;
  if (s.submitter != nullptr) s.submitter->set_active_job(s.current_job);
  return job;
}

}  // namespace

MiningJob refresh_job(JobSource& source) {
  if (source.client != nullptr) return refresh_pool_job(source);
  if (source.offline) return source.offline_job;
  if (source.gateway == nullptr) throw std::runtime_error("no job source: the gateway connection is not open");
  return get_mining_info(*source.gateway, *source.config);
}

}  // namespace korvane
