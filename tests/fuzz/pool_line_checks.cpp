#include "pool_line_checks.h"

#include "fuzz_check.h"
#include "pool/gateway_decode.h"
#include "pool/json_fields.h"
#include "pool/stratum_options.h"
#include "target_reference.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

namespace korvane::fuzz {

namespace {

bool same_params(const PoolState& a, const PoolState& b) {
  return a.has_mining_params == b.has_mining_params && a.m == b.m && a.n == b.n && a.k == b.k &&
         a.rank == b.rank && a.rows_pattern == b.rows_pattern && a.cols_pattern == b.cols_pattern;
}

bool same_offer(const PoolState& a, const PoolState& b) {
  return a.has_job == b.has_job && same_job(a.current_job, b.current_job);
}

bool same_nbits(const PoolState& a, const PoolState& b) {
  return a.has_pool_share_nbits == b.has_pool_share_nbits && a.pool_share_nbits == b.pool_share_nbits;
}

bool same_challenge(const PoolState& a, const PoolState& b) {
  return a.has_challenge == b.has_challenge && a.challenge_seed == b.challenge_seed &&
         a.challenge_difficulty == b.challenge_difficulty;
}

std::vector<std::string> params_of(const std::string& line) {
  return split_json_array(json_array_text(line, "params"));
}

// A job's target fields agree with its share_nbits (the job was built or re-targeted).
void check_job_target(const MiningJob& job) {
  const auto expected = reference_target(job.share_nbits, job);
  FUZZ_CHECK(expected.has_value());
  FUZZ_CHECK(job.target == *expected);
  FUZZ_CHECK(difficulty_of_text(job.difficulty, job.share_nbits));
}

bool is_compact_text(const std::string& text) {
  if (text.size() != 8) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The low 32 bits of a decimal digit run of any length.
uint32_t low_word_of_digits(const std::string& digits) {
  uint32_t value = 0;
  for (const char c : digits) value = value * 10u + static_cast<uint32_t>(c - '0');
  return value;
}

void check_params(const std::string& line, const LineSetting& setting, const PoolState& before,
                  const PoolState& after) {
  FUZZ_CHECK(after.has_mining_params);
  if (setting.xk) {
    const std::vector<int32_t> sixteen = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    FUZZ_CHECK(after.m == 15104 && after.n == 15104 && after.k == 4096 && after.rank == 256);
    FUZZ_CHECK(after.rows_pattern == sixteen && after.cols_pattern == sixteen);
  } else {
    // Every shape value is the number the line carries.
    FUZZ_CHECK(std::to_string(after.m) == canonical_digits(json_number_text(line, "m")));
    FUZZ_CHECK(std::to_string(after.n) == canonical_digits(json_number_text(line, "n")));
    FUZZ_CHECK(std::to_string(after.k) == canonical_digits(json_number_text(line, "k")));
    const int32_t override = setting.rank_override;
    if (override > 0 && after.k > 0 && after.k % override == 0) {
      FUZZ_CHECK(after.rank == override);
    } else {
      FUZZ_CHECK(std::to_string(after.rank) == canonical_digits(json_number_text(line, "rank")));
    }
    FUZZ_CHECK(after.rows_pattern.size() == split_json_array(json_array_text(line, "rows_pattern")).size());
    FUZZ_CHECK(after.cols_pattern.size() == split_json_array(json_array_text(line, "cols_pattern")).size());
    if (setting.established) {
      // Only the run's own profile gets past the check of an established connection.
      MiningJob run;
      FUZZ_CHECK(after.m == run.m && after.n == run.n && after.rank == run.rank);
      FUZZ_CHECK(after.rows_pattern == run.rows_pattern && after.cols_pattern == run.cols_pattern);
    }
  }
  if (setting.established) FUZZ_CHECK(after.k >= 1 && after.rank >= 1 && after.k % after.rank == 0);
  const bool changed = before.has_mining_params && !(before.m == after.m && before.n == after.n &&
                                                     before.k == after.k && before.rank == after.rank &&
                                                     before.rows_pattern == after.rows_pattern &&
                                                     before.cols_pattern == after.cols_pattern);
  FUZZ_CHECK(after.has_job == (before.has_job && !changed));
  FUZZ_CHECK(same_job(before.current_job, after.current_job));
  FUZZ_CHECK(after.job_generation == before.job_generation);
  FUZZ_CHECK(same_nbits(before, after) && same_challenge(before, after));
}

void check_notify(const std::string& line, const PoolState& before, const PoolState& after) {
  const std::vector<std::string> params = params_of(line);
  FUZZ_CHECK(params.size() >= 7);
  const MiningJob& job = after.current_job;
  FUZZ_CHECK(after.has_job);
  FUZZ_CHECK(after.job_generation == before.job_generation + 1 && job.generation == after.job_generation);
  FUZZ_CHECK(job.job_id == unquote_json_value(params[0]));
  // The header re-encodes to the hex text sent; its base64 decodes back to it.
  FUZZ_CHECK(hex_text(job.header) == lower(unquote_json_value(params[2])));
  FUZZ_CHECK(job.incomplete_header_bytes.size() == 4 * ((job.header.size() + 2) / 3));
  FUZZ_CHECK(decode_gateway_base64(job.incomplete_header_bytes) == job.header);
  FUZZ_CHECK(job.share_nbits ==
             (before.has_pool_share_nbits ? before.pool_share_nbits : unquote_json_value(params[5])));
  FUZZ_CHECK(job.m == after.m && job.n == after.n && job.k == after.k && job.rank == after.rank);
  FUZZ_CHECK(job.rows_pattern == after.rows_pattern && job.cols_pattern == after.cols_pattern);
  FUZZ_CHECK(job.target_text.empty());
  check_job_target(job);
  FUZZ_CHECK(same_params(before, after) && same_nbits(before, after) && same_challenge(before, after));
}

void check_difficulty(const std::string& line, const PoolState& before, const PoolState& after) {
  const double asked = std::stod(unquote_json_value(params_of(line).at(0)));
  FUZZ_CHECK(asked > 0.0 && std::isfinite(asked));
  FUZZ_CHECK(after.has_pool_share_nbits && is_compact_text(after.pool_share_nbits));
  const uint32_t compact = *compact_of(after.pool_share_nbits);
  FUZZ_CHECK((compact & 0x00800000u) == 0 && (compact & 0x007fffffu) != 0);
  // The compact target stands for the difficulty asked to within its 16-bit
  // mantissa; only a difficulty beyond the difficulty-1 target x 2^208 gets the
  // target 1.
  const long double ratio = compact_difficulty(compact) / static_cast<long double>(asked);
  if (compact == 0x01010000u) {
    FUZZ_CHECK(ratio <= 1.0L + 0x1p-14L);
  } else {
    FUZZ_CHECK(ratio >= 1.0L - 0x1p-14L && ratio <= 1.0L + 0x1p-14L);
  }
  if (before.has_job) {
    const MiningJob& job = after.current_job;
    const MiningJob& old = before.current_job;
    FUZZ_CHECK(after.has_job && job.generation == old.generation && job.job_id == old.job_id);
    FUZZ_CHECK(job.header == old.header && job.share_nbits == after.pool_share_nbits);
    check_job_target(job);
  } else {
    FUZZ_CHECK(same_offer(before, after));
  }
  FUZZ_CHECK(after.job_generation == before.job_generation);
  FUZZ_CHECK(same_params(before, after) && same_challenge(before, after));
}

}  // namespace

Method method_of(const std::string& line) {
  auto has = [&](const char* method) {
    return line.find(std::string("\"method\":\"") + method + "\"") != std::string::npos;
  };
  if (has("tovin.set_mining_params")) return Method::Params;
  if (has("mining.notify")) return Method::Notify;
  if (has("mining.set_difficulty")) return Method::Difficulty;
  if (has("tovin.challenge")) return Method::Challenge;
  return Method::Other;
}

bool same_job(const MiningJob& a, const MiningJob& b) {
  return a.header == b.header && a.incomplete_header_bytes == b.incomplete_header_bytes &&
         a.target_text == b.target_text && a.job_id == b.job_id && a.generation == b.generation &&
         a.clean == b.clean && a.share_nbits == b.share_nbits &&
         std::memcmp(&a.difficulty, &b.difficulty, sizeof a.difficulty) == 0 && a.m == b.m && a.n == b.n &&
         a.k == b.k && a.rank == b.rank && a.rows_pattern == b.rows_pattern && a.cols_pattern == b.cols_pattern &&
         a.target == b.target;
}

void check_accepted(Method method, const std::string& line, const LineSetting& setting, const PoolState& before,
                    const PoolState& after) {
  switch (method) {
    case Method::Params: return check_params(line, setting, before, after);
    case Method::Notify: return check_notify(line, before, after);
    case Method::Difficulty: return check_difficulty(line, before, after);
    case Method::Challenge:
      // Accepted challenges always reach the solver hook, which throws.
      FUZZ_CHECK(method != Method::Challenge);
      return;
    case Method::Other:
      FUZZ_CHECK(same_params(before, after) && same_offer(before, after) && same_nbits(before, after) &&
                 same_challenge(before, after) && after.job_generation == before.job_generation);
      return;
  }
}

void check_challenge_solved(const std::string& line, const PoolState& before, const PoolState& after,
                            const SolverCall& call) {
  FUZZ_CHECK(call.called);
  FUZZ_CHECK(after.has_challenge && after.challenge_seed == json_string_text(line, "seed"));
  FUZZ_CHECK(after.challenge_seed.size() == 64);
  FUZZ_CHECK(hex_text(std::vector<uint8_t>(call.seed.begin(), call.seed.end())) == lower(after.challenge_seed));
  FUZZ_CHECK(after.challenge_difficulty == low_word_of_digits(json_number_text(line, "difficulty")));
  FUZZ_CHECK(call.difficulty == after.challenge_difficulty && call.difficulty <= kMaxReachableChallengeBits);
  FUZZ_CHECK(same_params(before, after) && same_offer(before, after) && same_nbits(before, after) &&
             after.job_generation == before.job_generation);
}

void check_refused(Method method, const std::string& line, const PoolState& before, const PoolState& after) {
  FUZZ_CHECK(same_params(before, after));
  FUZZ_CHECK(same_offer(before, after));
  if (after.job_generation != before.job_generation) {
    // Used up only by a notify whose target the client cannot compute.
    FUZZ_CHECK(method == Method::Notify && after.job_generation == before.job_generation + 1);
    const std::vector<std::string> params = params_of(line);
    MiningJob shape;
    shape.k = before.k;
    shape.rows_pattern = before.rows_pattern;
    shape.cols_pattern = before.cols_pattern;
    const std::string text = before.has_pool_share_nbits ? before.pool_share_nbits : unquote_json_value(params.at(5));
    FUZZ_CHECK(!reference_target(text, shape).has_value());
  }
  if (!same_nbits(before, after)) {
    // Kept although re-targeting the current job with it failed.
    FUZZ_CHECK(method == Method::Difficulty && before.has_job && after.has_pool_share_nbits);
    FUZZ_CHECK(!reference_target(after.pool_share_nbits, before.current_job).has_value());
  }
  if (!same_challenge(before, after)) {
    // Recorded, then found beyond reach before any solving.
    FUZZ_CHECK(method == Method::Challenge && after.has_challenge);
    FUZZ_CHECK(after.challenge_seed == json_string_text(line, "seed"));
    FUZZ_CHECK(after.challenge_difficulty > kMaxReachableChallengeBits);
  }
}

}  // namespace korvane::fuzz
