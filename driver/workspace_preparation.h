#pragma once

#include "app/config.h"

namespace korvane {

struct MiningSession;

// (Re)builds the run's GpuWorkspace and jackpot debug-dump buffers for the
// profile's shape: waits until the submitter is idle, adopts the shape, checks
// it (plan_workspace), sizes the hash groups and the dump, builds the new
// workspace while the old one still exists and only then replaces it; logs
// "workspace_ready reason=...". Reasons: "startup", "pool_profile",
// "pool_profile_change". A failure leaves the previous workspace in place.
void prepare_workspace(MiningSession& session, const Config& profile, const char* reason);

// The workspace for a pool profile's shape (a copy of the run's Config with
// the job's m, n, k, rank): built with the reason "pool_profile" when the run
// has none yet, rebuilt with "pool_profile_change" when the shape differs from
// the run's, else left as it is.
void prepare_workspace_for_profile(MiningSession& session, const Config& profile);

// Whether the workspace carries snapshot copies of A, B and the key: every run
// that can take the serial loop outside a dry run.
bool workspace_needs_snapshots(const Config& config, bool split_capable);

}  // namespace korvane
