#pragma once

// What one pool line may do to the client's state, judged from the state before,
// the state after and the line itself (pool_line_fuzz.cpp feeds the lines).

#include "pool/mining_job.h"
#include "pool/pool_state.h"

#include <array>
#include <cstdint>
#include <string>

namespace korvane::fuzz {

// The handler a line reaches when it is routed as a notification.
enum class Method { Params, Notify, Difficulty, Challenge, Other };
Method method_of(const std::string& line);

struct LineSetting {
  bool established = false;  // the profile check guards parameters
  bool xk = false;           // the xk profile replaces the pool's shape
  int32_t rank_override = 0;
};

// What the challenge solver hook was asked.
struct SolverCall {
  bool called = false;
  std::array<uint8_t, 32> seed{};
  uint32_t difficulty = 0;
};

bool same_job(const MiningJob& a, const MiningJob& b);

// A handler accepted the line; `after` must hold what it carried.
void check_accepted(Method method, const std::string& line, const LineSetting& setting, const PoolState& before,
                    const PoolState& after);

// The challenge handler accepted the line and the solver was asked (its hook
// then threw to end the dispatch).
void check_challenge_solved(const std::string& line, const PoolState& before, const PoolState& after,
                            const SolverCall& call);

// A handler refused the line: `after` must be `before` but for what the
// handlers document (a notify refused at its target uses up its generation, a
// difficulty whose re-target fails stays set, a challenge refused as
// unreachable stays pending).
void check_refused(Method method, const std::string& line, const PoolState& before, const PoolState& after);

}  // namespace korvane::fuzz
