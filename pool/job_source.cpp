#include "pool/job_source.h"

#include "pool/gateway_requests.h"
#include "pool/proof_submitter.h"
#include "pool/stratum_client.h"

#include <stdexcept>
#include <utility>

namespace korvane {

namespace {

MiningJob refresh_pool_job(JobSource& s) {
  if (s.have_job) {
    (void)switch_to_newest_job(s);
    return s.current_job;
  }
  s.current_job = s.client->wait_job();
  s.have_job = true;
  s.refresh_counter = 0;
  if (s.submitter != nullptr) s.submitter->set_active_job(s.current_job);
  return s.current_job;
}

}  // namespace

JobPoll switch_to_newest_job(JobSource& s) {
  JobPoll out;
  if (s.refresh_counter < s.config->stratum_job_refresh_attempts) return out;
  MiningJob polled;
  if (!s.client->poll(polled)) return out;  // retried at the next call
  out.polled = true;
  s.refresh_counter = 0;
  if (polled.generation == s.current_job.generation) {
    out.retargeted = polled.target != s.current_job.target;
    s.current_job = std::move(polled);
    return out;
  }
  out.new_generation = true;
  out.previous = std::move(s.current_job);
  s.current_job = std::move(polled);
  if (s.submitter != nullptr) s.submitter->set_active_job(s.current_job);
  return out;
}

MiningJob refresh_job(JobSource& source) {
  if (source.client != nullptr) return refresh_pool_job(source);
  if (source.offline) return source.offline_job;
  if (source.gateway == nullptr) throw std::runtime_error("no job source: the gateway connection is not open");
  return get_mining_info(*source.gateway, *source.config);
}

}  // namespace korvane
