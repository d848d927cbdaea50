#include "pool/obsolete_work.h"

#include "app/log.h"

namespace korvane {

const char* drop_stage_name(DropStage stage) {
  switch (stage) {
    case DropStage::Enqueue: return "enqueue";
    case DropStage::Proof: return "proof";
    case DropStage::ProofEncoded: return "proof_encoded";
    case DropStage::Submit: return "submit";
  }
  return "unknown";
}

bool purged_by_new_job(uint64_t generation, uint64_t active_generation) { return generation < active_generation; }

bool obsolete_at(DropStage stage, const MiningJob& job, uint64_t active_generation, const std::string& active_job_id) {
  if (active_generation == 0) return false;
  const uint64_t g = job.generation;
  if (stage == DropStage::Enqueue) return g < active_generation;
  const bool older = g != 0 && g < active_generation;
  if (stage != DropStage::Submit) return older;
  return older || (!active_job_id.empty() && active_job_id != job.job_id);
}

std::string obsolete_drop_line(DropStage stage, const MiningJob& job, uint64_t active_generation) {
  return std::string("dropped reason=obsolete_job stage=") + drop_stage_name(stage) + " job=" + log_value(job.job_id) +
         " generation=" + std::to_string(job.generation) + " active_generation=" + std::to_string(active_generation);
}

std::string purge_summary_line(const MiningJob& active, uint64_t proofs, uint64_t submits) {
  return "dropped reason=obsolete_job active_job=" + log_value(active.job_id) +
         " active_generation=" + std::to_string(active.generation) + " queued_proofs=" + std::to_string(proofs) +
         " queued_submits=" + std::to_string(submits);
}

std::string pool_unavailable_drop_line(const MiningJob& job) {
  return "dropped reason=pool_unavailable_at_stop job=" + log_value(job.job_id) +
         " generation=" + std::to_string(job.generation);
}

std::string submission_stalled_line(int64_t waited_ms) {
  return "submission_stalled_at_stop waited_ms=" + std::to_string(waited_ms) + " action=close_pool_connection";
}

}  // namespace korvane
