#pragma once

#include "app/config.h"
#include "backends/mining_backend.h"
#include "driver/workspace_plan.h"

#include <cstdint>

namespace korvane {

struct MiningSession;

// Every refusal of the Config's shape before any buffer or launch: the
// workspace's own (plan_workspace) and then the search rule of the backend
// that searches it (backend_shape_refusal; none when searching_backend is
// null: in the xk loops xk searches), as std::runtime_error. The plan on success.
WorkspacePlan check_workspace_shape(const Config& config, const MiningBackend* searching_backend,
                                    uint32_t threads_per_block);

// (Re)builds the run's GpuWorkspace for the profile's shape: waits until the
// submitter is idle, adopts the shape, checks it (plan_workspace), sizes the
// hash groups and the dump (whose buffers --debug-dump's hook builds; without
// it they are released), builds the new workspace while the old one still
// exists and only then replaces it; logs "workspace_ready reason=...". Reasons: "startup", "pool_profile",
// "pool_profile_change". A failure leaves the previous workspace in place.
void prepare_workspace(MiningSession& session, const Config& profile, const char* reason);

// The workspace for a pool profile's shape (a copy of the run's Config with
// the job's m, n, k, rank): built with the reason "pool_profile" when the run
// has none yet, rebuilt with "pool_profile_change" when the shape differs from
// the run's, else left as it is.
void prepare_workspace_for_profile(MiningSession& session, const Config& profile);

// Whether the workspace carries snapshot copies of A, B and the key: every run
// that can take the serial loop outside a dry run. debug_mode: the run has
// debug hooks, which keep it on the serial loop.
bool workspace_needs_snapshots(const Config& config, bool split_capable, bool debug_mode);

}  // namespace korvane
