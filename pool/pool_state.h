#pragma once

// What the pool has told one StratumClient: shape, patterns, share difficulty,
// pending challenge, job counter and newest job. Written only by the thread that
// holds the client (its notification handlers and challenge answer).

#include "pool/mining_job.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

struct PoolState {
  bool has_job = false;             // a job is offered; cleared by a profile change and per attempt
  bool has_mining_params = false;   // tovin.set_mining_params accepted since the last attempt
  int32_t m = 0;
  int32_t n = 0;
  int32_t k = 0;
  int32_t rank = 0;
  std::vector<int32_t> rows_pattern;
  std::vector<int32_t> cols_pattern;
  bool has_pool_share_nbits = false;  // mining.set_difficulty accepted since the last attempt
  std::string pool_share_nbits;       // its compact target, 8 lowercase hex digits
  bool has_challenge = false;
  std::string challenge_seed;         // 64 hex digits as received
  uint32_t challenge_difficulty = 0;
  uint64_t job_generation = 0;        // accepted mining.notify count; never reset
  MiningJob current_job;              // newest job, kept while has_job is clear
};

}  // namespace korvane
