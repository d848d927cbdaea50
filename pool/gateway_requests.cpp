#include "pool/gateway_requests.h"

#include "pool/gateway_decode.h"
#include "pool/json_fields.h"
#include "pool/reply_id.h"
#include "pool/share_target.h"

#include <stdexcept>

namespace korvane {

std::string get_mining_info_line(int32_t id) {
  return "{\"jsonrpc\":\"2.0\",\"method\":\"getMiningInfo\",\"id\":" + std::to_string(id) + ",\"params\":{}}";
}

// Both texts go out as they are: the proof is base64 and the header text is the
// gateway's own, echoed back in the form it was sent.
std::string submit_plain_proof_line(int32_t id, const std::string& proof_b64, const MiningJob& job) {
  return "{\"jsonrpc\":\"2.0\",\"method\":\"submitPlainProof\",\"id\":" + std::to_string(id) +
         ",\"params\":{\"plain_proof\":\"" + proof_b64 + "\",\"mining_job\":{\"incomplete_header_bytes\":\"" +
         job.incomplete_header_bytes + "\",\"target\":" + job.target_text + "}}}";
}

MiningJob mining_job_from_reply(const std::string& reply, const Config& config) {
  if (reply_reports_error(reply)) {
    throw std::runtime_error("gateway returned error: " + reply);
  }
  MiningJob job;
  job.m = config.m;
  job.n = config.n;
  job.k = config.k;
  job.rank = config.rank;
  job.incomplete_header_bytes = json_string_text(reply, "incomplete_header_bytes");
  job.target_text = json_number_text(reply, "target");
  job.header = decode_gateway_base64(job.incomplete_header_bytes);
  job.target = parse_decimal_u256(job.target_text);
  scale_share_target(job);
  return job;
}

MiningJob get_mining_info(GatewayConnection& gateway, const Config& config) {
  return mining_job_from_reply(gateway.call(get_mining_info_line), config);
}

std::string gateway_submit_plain_proof(GatewayConnection& gateway, const std::string& proof_b64,
                                       const MiningJob& job) {
  return gateway.call([&](int32_t id) { return submit_plain_proof_line(id, proof_b64, job); }, true);
}

}  // namespace korvane
