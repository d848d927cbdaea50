// Whole lines from a pool, through the client's own routing and handlers, with
// the client state they update.
//
// Input: one flags byte, then lines separated by '\n', each as the transport
// hands it over (without its newline). Flags:
//   bit 0  the connection is established: the profile check guards parameters
//   bit 1  the xk engine is on: its profile replaces the pool's shape
//   bit 2  the run overrides the pool's rank with 256
//   bit 3  the lines arrive while replies are awaited (routed by id, as a reply
//          wait does, the first awaited id being 1) instead of during a poll
//          (every line goes to the notification routing)
//
// Invariants (pool_line_checks.h): a refused line leaves the client as it was
// but for what the handlers document; an accepted line stores exactly what it
// carried; the published job is always the current one; the challenge solver
// is asked only for a reachable challenge with the seed sent; a reply is
// classified by the id it carries and parked under it.
#include "app/log.h"
#include "fuzz_check.h"
#include "pool/reply_id.h"
#include "pool/stratum_client.h"
#include "pool/stratum_client_access.h"
#include "pool_line_checks.h"

#include <memory>

namespace korvane::fuzz {
namespace {

constexpr uint8_t kEstablished = 1;
constexpr uint8_t kXk = 2;
constexpr uint8_t kRankOverride = 4;
constexpr uint8_t kReplyWait = 8;

// Thrown by the solver hook: the challenge got as far as being solved.
struct SolverReached : std::runtime_error {
  SolverReached() : std::runtime_error("solver reached") {}
};

struct Session {
  LineSetting setting;
  bool reply_wait = false;
  int32_t awaited_id = 1;
  SolverCall solver;
  std::unique_ptr<StratumClient> client;
};

void check_published(const StratumClient& client) {
  MiningJob published;
  const bool has = client.published_job(published);
  FUZZ_CHECK(has == client.pool_state().has_job);
  if (has) FUZZ_CHECK(same_job(published, client.pool_state().current_job));
}

// A reply's id is the number it carries; one beyond int32 is nobody's.
void check_line_id(const LineId& id) {
  if (id.kind == LineKind::Reply) {
    FUZZ_CHECK(id.id >= 0 && std::to_string(id.id) == canonical_digits(id.digits));
  } else if (id.kind == LineKind::UnknownReply) {
    const std::string digits = canonical_digits(id.digits);
    FUZZ_CHECK(digits.size() > 10 || (digits.size() == 10 && digits > "2147483647"));
  }
}

void run_line(Session& s, const std::string& text) {
  StratumClient& client = *s.client;
  const PoolState before = client.pool_state();
  const size_t parked_before = client.pending_response_count();
  const Method method = method_of(text);
  const LineId id = classify_line(text);
  check_line_id(id);
  const bool as_reply = s.reply_wait && id.kind != LineKind::Notification;
  s.solver = SolverCall{};
  std::string line = text;
  std::string reply;
  bool awaited = false;
  try {
    if (s.reply_wait) {
      awaited = StratumClientTestAccess::route_reply_line(client, line, s.awaited_id, reply);
    } else {
      client.dispatch_notification(line);
    }
  } catch (const SolverReached&) {
    FUZZ_CHECK(!as_reply && method == Method::Challenge);
    check_challenge_solved(text, before, client.pool_state(), s.solver);
    check_published(client);
    return;
  } catch (const std::exception&) {
    FUZZ_CHECK(!s.solver.called);
    FUZZ_CHECK(client.pending_response_count() == parked_before);
    if (as_reply) {
      // Only a reply that would exceed the parking limit is refused.
      FUZZ_CHECK(id.kind == LineKind::Reply && parked_before == StratumClient::kMaxPendingResponses);
      FUZZ_CHECK(StratumClientTestAccess::parked_reply(client, id.id) == nullptr);
    }
    check_refused(as_reply ? Method::Other : method, text, before, client.pool_state());
    check_published(client);
    return;
  }
  FUZZ_CHECK(!s.solver.called);
  if (as_reply) {
    // Replies touch nothing but the parked ones.
    check_accepted(Method::Other, text, s.setting, before, client.pool_state());
    FUZZ_CHECK(awaited == (id.kind == LineKind::Reply && id.id == s.awaited_id));
    if (awaited) {
      FUZZ_CHECK(reply == text && client.pending_response_count() == parked_before);
      ++s.awaited_id;
    } else if (id.kind == LineKind::Reply) {
      const std::string* parked = StratumClientTestAccess::parked_reply(client, id.id);
      FUZZ_CHECK(parked != nullptr && *parked == text);
      FUZZ_CHECK(client.pending_response_count() <= StratumClient::kMaxPendingResponses);
    } else {
      FUZZ_CHECK(client.pending_response_count() == parked_before);
    }
  } else {
    FUZZ_CHECK(!awaited && client.pending_response_count() == parked_before);
    check_accepted(method, text, s.setting, before, client.pool_state());
  }
  check_published(client);
}

}  // namespace
}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // DEBUG lines too: job ids and other pool text go through the log writer.
  korvane::debug_logs_enabled = true;
  korvane::log_color_mode = korvane::ColorMode::Never;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  using namespace korvane::fuzz;
  if (size == 0) return 0;
  Session s;
  const uint8_t flags = data[0];
  s.setting.established = (flags & kEstablished) != 0;
  s.setting.xk = (flags & kXk) != 0;
  s.setting.rank_override = (flags & kRankOverride) != 0 ? 256 : 0;
  s.reply_wait = (flags & kReplyWait) != 0;

  Config config;
  config.rank_override = s.setting.rank_override;
  StratumHooks hooks;
  hooks.solve_challenge = [&s](const std::array<uint8_t, 32>& seed, uint32_t difficulty,
                               std::chrono::steady_clock::time_point) -> uint64_t {
    s.solver = SolverCall{true, seed, difficulty};
    throw SolverReached();
  };
  const bool xk = s.setting.xk;
  hooks.xk_enabled = [xk] { return xk; };
  s.client = std::make_unique<StratumClient>(config, hooks);
  StratumClientTestAccess::set_established(*s.client, s.setting.established);

  for (const std::string& line : split(as_text(data + 1, size - 1), '\n')) run_line(s, line);
  return 0;
}
