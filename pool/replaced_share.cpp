#include "pool/replaced_share.h"

#include "app/log.h"
#include "pool/obsolete_work.h"
#include "pool/stratum_client.h"

namespace korvane {

bool drop_if_job_replaced(StratumClient& client, const MiningJob& job) {
  if (job.generation == 0) return false;
  MiningJob newest;
  if (!client.poll(newest) || newest.generation <= job.generation) return false;
  log_event(LogLevel::Debug, "share", obsolete_drop_line(DropStage::Submit, job, newest.generation));
  return true;
}

}  // namespace korvane
