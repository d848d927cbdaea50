#pragma once

namespace korvane {

struct MiningSession;

// The run's streams and events: mining and aux (at the device's least priority
// with the priority overlap, else default priority), the proof stream at the
// least priority, and the setup, hash-B, noise and sparse-B events
// (blocking-sync, no timing). Each step is checked with its "create ..." label.
void create_streams_and_events(MiningSession& session);

}  // namespace korvane
