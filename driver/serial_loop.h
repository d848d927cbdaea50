#pragma once

namespace korvane {

struct MiningSession;

// The reference attempt loop: one attempt at a time, each prepared, searched
// and read back before the next, on the run's mining and aux streams. Returns
// after Config::max_attempts attempts (never when it is 0) with the submitter
// drained and every stream synchronised; every failure leaves as an exception.
void run_serial_loop(MiningSession& session);

}  // namespace korvane
