// The pool notification handlers of StratumClient: mining parameters, jobs,
// share difficulty and challenges. Each validates its line before it stores.
#include "app/log.h"
#include "pool/json_fields.h"
#include "pool/share_target.h"
#include "pool/stratum_client.h"
#include "proof/base64.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace korvane {

namespace {

constexpr int32_t kXkDefaultRows = 15104;

std::string pattern_list(const std::vector<int32_t>& pattern) {
  std::string out;
  for (const int32_t v : pattern) out += std::to_string(v) + ",";
  return out;
}

int32_t xk_rows(const std::function<int64_t()>& size) {
  const int64_t rows = size ? size() : 0;
  return rows > 255 ? static_cast<int32_t>(rows) : kXkDefaultRows;
}

std::vector<std::string> params_of(const std::string& line) {
  return split_json_array(json_array_text(line, "params"));
}

}  // namespace

void StratumClient::on_set_mining_params(const std::string& line) {
  const int32_t m = std::stoi(json_number_text(line, "m"));
  const int32_t n = std::stoi(json_number_text(line, "n"));
  int32_t k = std::stoi(json_number_text(line, "k"));
  int32_t rank = std::stoi(json_number_text(line, "rank"));
  const int32_t override_rank = config_.rank_override;
  if (override_rank > 0 && k > 0 && k % override_rank == 0) {
    rank = override_rank;
  } else if (override_rank > 0 && k > 0 && !rank_override_skip_logged_) {
    rank_override_skip_logged_ = true;
    log_info("pool", "rank override not applied: pool k=" + std::to_string(k) + " is not a multiple of " +
                         std::to_string(override_rank) + ", so the run mines rank=" +
                         std::to_string(Config{}.rank) + " (--rank sets the rank)");
  }
  std::vector<int32_t> rows = json_int_array(line, "rows_pattern");
  std::vector<int32_t> cols = json_int_array(line, "cols_pattern");
  if (std::getenv("TOVIN_XK_RESP") != nullptr || std::getenv("TOVIN_XK_VERIFY") != nullptr) {
    std::fprintf(stderr, "[xk-params] pool raw: m=%d n=%d k=%d rank=%d rows_pattern[%zu]={%s} cols_pattern[%zu]={%s}\n",
                 m, n, k, rank, rows.size(), pattern_list(rows).c_str(), cols.size(), pattern_list(cols).c_str());
  }
  int32_t stored_m = m;
  int32_t stored_n = n;
  if (hooks_.xk_enabled && hooks_.xk_enabled()) {
    // The xk engine mines its own self-describing profile whatever the pool sent.
    stored_m = xk_rows(hooks_.xk_m);
    stored_n = xk_rows(hooks_.xk_n);
    rows.resize(16);
    for (int32_t i = 0; i < 16; ++i) rows[static_cast<size_t>(i)] = i;
    cols = rows;
    k = 4096;
    rank = 256;
  }
  // Once connected, nothing that fails the connect-time profile check is stored,
  // let alone mined; during the handshake the check follows the first job.
  if (established_) check_profile(stored_m, stored_n, k, rank, rows, cols);
  PoolState& s = state_;
  const bool changed = s.has_mining_params && (stored_m != s.m || stored_n != s.n || k != s.k || rank != s.rank ||
                                               rows != s.rows_pattern || cols != s.cols_pattern);
  s.m = stored_m;
  s.n = stored_n;
  s.k = k;
  s.rank = rank;
  s.rows_pattern = std::move(rows);
  s.cols_pattern = std::move(cols);
  s.has_mining_params = true;
  // A new profile withdraws the current job; the next mining.notify builds one of the new shape.
  if (changed) s.has_job = false;
  log_info("pool", "mining_params m=" + std::to_string(s.m) + " n=" + std::to_string(s.n) +
                       " k=" + std::to_string(s.k) + " rank=" + std::to_string(s.rank) +
                       " h=" + std::to_string(s.rows_pattern.size()) + " w=" + std::to_string(s.cols_pattern.size()) +
                       (changed ? " profile_changed=true" : ""));
}

void StratumClient::on_mining_notify(const std::string& line) {
  const std::vector<std::string> params = params_of(line);
  if (params.size() < 7) throw std::runtime_error("malformed mining.notify");
  PoolState& s = state_;
  MiningJob job;
  job.job_id = unquote_json_value(params[0]);
  job.m = s.m;
  job.n = s.n;
  job.k = s.k;
  job.rank = s.rank;
  job.rows_pattern = s.rows_pattern;
  job.cols_pattern = s.cols_pattern;
  job.header = hex_decode(unquote_json_value(params[2]));
  job.incomplete_header_bytes = base64_encode(job.header);
  const std::string pool_nbits = unquote_json_value(params[5]);
  const std::string clean = unquote_json_value(params[6]);
  job.clean = clean == "true" || clean == "1" || clean == "yes";
  // The generation is taken before the target is checked: a job refused for its
  // target still uses up its number.
  job.generation = ++s.job_generation;
  apply_share_nbits(job, s.has_pool_share_nbits ? s.pool_share_nbits : pool_nbits);
  s.current_job = std::move(job);
  s.has_job = true;
  const MiningJob& j = s.current_job;
  log_event(LogLevel::Debug, "pool",
            "job id=" + log_value(j.job_id) + " generation=" + std::to_string(j.generation) +
                " clean=" + (j.clean ? "true" : "false") + " share_nbits=" + log_value(j.share_nbits) +
                " difficulty=" + format_fixed(2, j.difficulty));
}

void StratumClient::on_set_difficulty(const std::string& line) {
  const std::vector<std::string> params = params_of(line);
  if (params.empty()) throw std::runtime_error("malformed mining.set_difficulty");
  const double difficulty = std::stod(unquote_json_value(params[0]));
  if (!(difficulty > 0.0) || difficulty > std::numeric_limits<double>::max()) {
    throw std::runtime_error("invalid mining.set_difficulty value");
  }
  PoolState& s = state_;
  std::string nbits = compact_hex(difficulty_to_compact(difficulty));
  // A pool that repeats its difficulty changes nothing and writes no line.
  if (s.has_pool_share_nbits && nbits == s.pool_share_nbits) return;
  s.pool_share_nbits = std::move(nbits);
  s.has_pool_share_nbits = true;
  if (s.has_job) {
    // Re-target in place: the job keeps its generation, id and header. On failure
    // the job keeps its previous target values rather than a half-applied mix.
    MiningJob retargeted = s.current_job;
    apply_share_nbits(retargeted, s.pool_share_nbits);
    s.current_job = std::move(retargeted);
  }
  log_info("pool", "difficulty_set difficulty=" + format_fixed(2, difficulty) + " share_nbits=" + s.pool_share_nbits);
}

void StratumClient::on_challenge(const std::string& line) {
  std::string seed = json_string_text(line, "seed");
  const unsigned long difficulty = std::stoul(json_number_text(line, "difficulty"), nullptr, 10);
  if (seed.size() != 64) throw std::runtime_error("malformed tovin.challenge seed");
  hex_decode(seed);
  PoolState& s = state_;
  s.challenge_seed = std::move(seed);
  s.has_challenge = true;
  s.challenge_difficulty = static_cast<uint32_t>(difficulty);
  log_info("pool", "challenge_received difficulty=" + std::to_string(s.challenge_difficulty) +
                       " seed=" + s.challenge_seed.substr(0, 8));
}

}  // namespace korvane
