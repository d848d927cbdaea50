#pragma once

// What a mining loop under test did, for the pipelined loops' helpers and the
// xk loops' alike: one type, so a test may drive loops of both kinds.

#include <cstdint>
#include <string>

namespace korvane::testing {

struct LoopOutcome {
  int32_t result = -1;  // what a loop that returns a result returned
  std::string out, err;  // what it logged
  std::string error;     // the what() of an exception that left a loop without a result, else ""
};

}  // namespace korvane::testing
