#include "driver/workspace_preparation.h"

#include "app/log.h"
#include "backends/search_shape.h"
#include "driver/mining_session.h"
#include "driver/workspace_plan.h"

#include <stdexcept>
#include <string>

namespace korvane {

WorkspacePlan check_workspace_shape(const Config& config, const MiningBackend* searching_backend,
                                    uint32_t threads_per_block) {
  const WorkspacePlan plan = plan_workspace(config, threads_per_block);
  if (searching_backend == nullptr) return plan;
  const std::string refusal = backend_shape_refusal(*searching_backend, config.m, config.n, config.k, config.rank);
  if (!refusal.empty()) throw std::runtime_error(refusal);
  return plan;
}

bool workspace_needs_snapshots(const Config& config, bool split_capable, bool debug_mode) {
  return !config.dry_run && (!split_capable || debug_mode || config.profile || config.pool.empty());
}

void prepare_workspace(MiningSession& s, const Config& profile, const char* reason) {
  if (s.link.submitter) s.link.submitter->wait_idle();
  s.config.m = profile.m;
  s.config.n = profile.n;
  s.config.k = profile.k;
  s.config.rank = profile.rank;
  const WorkspacePlan plan =
      check_workspace_shape(s.config, searching_backend(s.gpu), s.gpu.hash_tuning.threads_per_block);
  s.buffers.groups_a = plan.groups_a;
  s.buffers.groups_b = plan.groups_b;
  s.buffers.steps = plan.steps;
  s.buffers.dump_entry_count = plan.dump_entry_count;
  s.buffers.dump_value_count = plan.dump_value_count;
  if (s.debug && s.debug->workspace_planned) {
    s.debug->workspace_planned(s, plan);
  } else {
    s.buffers.dump_entries.reset();
    s.buffers.dump_values.reset();
    s.buffers.dump_value_counts.reset();
  }
  const bool snapshots = workspace_needs_snapshots(s.config, s.gpu.split_capable, s.debug != nullptr);
  auto next = std::make_unique<GpuWorkspace>(s.config, s.gpu.backend, snapshots, s.gpu.hash_tuning.threads_per_block);
  s.buffers.workspace = std::move(next);
  log_info("miner", workspace_ready_line(reason, s.config));
}

void prepare_workspace_for_profile(MiningSession& s, const Config& profile) {
  if (!s.buffers.workspace) {
    prepare_workspace(s, profile, "pool_profile");
  } else if (profile.m != s.config.m || profile.n != s.config.n || profile.k != s.config.k ||
             profile.rank != s.config.rank) {
    prepare_workspace(s, profile, "pool_profile_change");
  }
}

}  // namespace korvane
