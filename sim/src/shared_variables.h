#pragma once
// The canaries around static shared variables (korvane_sim/shared_variable.h):
// a variable's first use on a host thread fills them with the allocations'
// kCanaryByte (memory_guard.h), and the block runner reads them when each
// block ends.

#include <string>

namespace korvane::sim {

// The static shared variables of the calling host thread whose canary a
// store changed: true with a text naming each ("a store outside every shared
// variable changed the byte at offset 512 of the shared variable words
// (search.cuh:65) of 512 bytes (past its end)", " and the byte at ..." for
// the next), their canaries then refilled so that each stray store is
// reported once. A store running past one variable's canary may reach the
// canary of another, of any kernel the host thread ran: both are named.
bool take_shared_stray_write(std::string& text);

}  // namespace korvane::sim
