#include "pool/replaced_share.h"

#include "app/log.h"
#include "pool/obsolete_work.h"
#include "pool/stratum_client.h"

namespace korvane {

std::optional<std::string> submit_unless_replaced(StratumClient& client, const MiningJob& job,
                                                  const std::string& proof_b64) {
  MiningJob newest;
  std::optional<std::string> reply = client.submit_unless_replaced(job, proof_b64, newest);
  if (!reply) log_event(LogLevel::Debug, "share", obsolete_drop_line(DropStage::Submit, job, newest.generation));
  return reply;
}

}  // namespace korvane
