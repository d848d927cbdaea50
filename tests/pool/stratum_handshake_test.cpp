// The connection handshake against the loopback pool: exact request lines and ids,
// the lines a pool may send around it, and every way an attempt can fail.
#include "pool/pool_peer.h"
#include "pool/pool_test_support.h"
#include "pool/stratum_client.h"

#include <gtest/gtest.h>

#include <regex>

namespace korvane {
namespace {

using namespace korvane::testing;

using Tune = std::function<void(StratumTimeouts&)>;

// A pool running `script` on connection 0 (and normal service after it), and a
// client that has connected to it with the logs of that connect.
struct ConnectRun {
  PoolPeer pool;
  SleepRecorder sleeps;
  CapturedLogs logs;
  StratumClient client;

  ConnectRun(const std::string& script, const Tune& tune, bool no_solver = false)
      : pool(scenario({script})), client(pool_config(pool.port()), hooks(sleeps, no_solver), timeouts(tune)) {
    client.connect();
    logs.finish();
  }
  static StratumHooks hooks(SleepRecorder& sleeps, bool no_solver) {
    StratumHooks h = test_hooks(sleeps);
    if (no_solver) h.solve_challenge = nullptr;
    return h;
  }
  static StratumTimeouts timeouts(const Tune& tune) {
    StratumTimeouts t = test_timeouts();
    if (tune) tune(t);
    return t;
  }
};

const char kConfigure[] = R"({"id":1,"method":"mining.configure","params":[["tovin/v1"],{}]})";
const char kSubscribe[] = R"({"id":2,"method":"mining.subscribe","params":["korvane/1.8.3"]})";
const char kAuthorize[] = R"({"id":3,"method":"mining.authorize","params":["tvn1test.rig","x"]})";

TEST(StratumHandshake, ExactLinesAndIds) {
  PoolPeer pool(scenario({}));
  SleepRecorder sleeps;
  CapturedLogs logs;
  StratumClient client(pool_config(pool.port()), test_hooks(sleeps), test_timeouts());
  client.connect();
  logs.finish();
  EXPECT_EQ(pool.lines(), (std::vector<std::string>{kConfigure, kSubscribe, kAuthorize}));
  EXPECT_EQ(client.phase(), "idle");
  EXPECT_EQ(client.next_request_id(), 4);
  EXPECT_TRUE(client.pool_state().has_job);
  EXPECT_EQ(client.pool_state().current_job.job_id, "job1");
  EXPECT_EQ(client.pool_state().current_job.generation, 1u);
  EXPECT_TRUE(sleeps.delays_ms.empty());
  const auto info = pool_messages(logs.out(), "INFO");
  ASSERT_GE(info.size(), 2u) << logs.out();
  EXPECT_EQ(info[0], "connected host=127.0.0.1 port=" + std::to_string(pool.port()) + " tls=false");
  EXPECT_EQ(info[1], "mining_params m=131072 n=131072 k=4096 rank=128 h=2 w=64");
  EXPECT_TRUE(pool_messages(logs.err(), "WARN").empty()) << logs.err();
}

TEST(StratumHandshake, LoginAndPasswordAreEscaped) {
  PoolPeer pool(scenario({}));
  SleepRecorder sleeps;
  Config config = pool_config(pool.port());
  config.login = "tvn1\"x\\y";
  config.password = "d=1\",\"evil";
  StratumClient client(config, test_hooks(sleeps), test_timeouts());
  client.connect();
  EXPECT_EQ(pool.lines()[2], R"({"id":3,"method":"mining.authorize","params":["tvn1\"x\\y","d=1\",\"evil"]})");
  EXPECT_TRUE(pool.events("error").empty());
}

TEST(StratumHandshake, IdsKeepCountingAcrossReconnects) {
  PoolPeer pool(scenario({R"([{"op":"params"},{"op":"handshake"},{"op":"notify"},{"op":"close"}])"},
                         R"([{"op":"params"},{"op":"handshake"},{"op":"notify","job_id":"job2"},{"op":"serve"}])"));
  SleepRecorder sleeps;
  CapturedLogs logs;
  StratumClient client(pool_config(pool.port()), test_hooks(sleeps), test_timeouts());
  client.connect();
  ASSERT_TRUE(wait_until([&] { return !pool.events("close").empty(); }));
  MiningJob job;
  ASSERT_TRUE(client.poll(job));
  logs.finish();
  EXPECT_EQ(job.job_id, "job2");
  EXPECT_EQ(job.generation, 2u);
  EXPECT_EQ(pool.lines(1),
            (std::vector<std::string>{replace_all(kConfigure, "\"id\":1", "\"id\":4"),
                                      replace_all(kSubscribe, "\"id\":2", "\"id\":5"),
                                      replace_all(kAuthorize, "\"id\":3", "\"id\":6")}));
  const auto warn = pool_messages(logs.err(), "WARN");
  ASSERT_EQ(warn.size(), 1u) << logs.err();
  EXPECT_TRUE(glob_match(warn[0], "connection_lost phase=poll error=\"stratum connection closed by peer phase=poll"
                                  " endpoint=127.0.0.1:" + std::to_string(pool.port()) +
                                  " fd=* timeout_ms=60000 partial_line_bytes=0 has_job=true has_mining_params=true"
                                  " has_challenge=false pending_responses=0 connected_ms=*\" action=reconnect"))
      << warn[0];
  EXPECT_TRUE(sleeps.delays_ms.empty());
}

// Lines a pool may send around the handshake that must not disturb it.
TEST(StratumHandshake, TolerableVariants) {
  const struct {
    const char* name;
    std::string script;
    Tune tune;
    std::function<void(const PoolPeer&, const StratumClient&)> check;
  } cases[] = {
      {"garbage before the parameters",
       R"([{"op":"send","line":"garbage {"},{"op":"send","line":"{\"id\":null,\"method\":\"x.unknown\"}"},)"
       R"({"op":"params"},{"op":"handshake"},{"op":"notify"},{"op":"serve"}])",
       nullptr, nullptr},
      {"reply without error member",
       R"([{"op":"params"},{"op":"expect","method":"mining.configure"},{"op":"expect","method":"mining.subscribe"},)"
       R"({"op":"expect","method":"mining.authorize",)"
       R"("reply":{"line":"{\"id\":{id},\"result\":true}"}},{"op":"notify"},{"op":"serve"}])",
       nullptr, nullptr},
      {"parameters only while the configure reply is awaited",
       R"([{"op":"expect","method":"mining.configure","reply":"defer"},{"op":"params"},{"op":"flush"},)"
       R"({"op":"expect","method":"mining.subscribe"},{"op":"expect","method":"mining.authorize"},)"
       R"({"op":"notify"},{"op":"serve"}])",
       [](StratumTimeouts& t) { t.initial_line_ms = 100; }, nullptr},
      {"reply to a later request parked and taken without reading",
       R"([{"op":"params"},{"op":"expect","method":"mining.configure","reply":"none"},)"
       R"({"op":"send","line":"{\"id\":2,\"result\":\"parked\",\"error\":null}"},)"
       R"({"op":"send","line":"{\"id\":1,\"result\":{\"tovin/v1\":true},\"error\":null}"},)"
       R"({"op":"expect","method":"mining.subscribe","reply":"none"},)"
       R"({"op":"expect","method":"mining.authorize"},{"op":"notify"},{"op":"serve"}])",
       nullptr,
       [](const PoolPeer& pool, const StratumClient& client) {
         EXPECT_EQ(pool.lines()[1], kSubscribe);
         EXPECT_EQ(client.pending_response_count(), 0u);
       }},
      {"reply id beyond 32 bits ignored",
       R"([{"op":"params"},{"op":"expect","method":"mining.configure","reply":"none"},)"
       R"({"op":"send","line":"{\"id\":4294967297,\"result\":{\"tovin/v1\":true},\"error\":null}"},)"
       R"({"op":"send","line":"{\"id\":99999999999999999999999,\"result\":true,\"error\":[1]}"},)"
       R"({"op":"send","line":"{\"id\":1,\"result\":{\"tovin/v1\":true},\"error\":null}"},)"
       R"({"op":"expect","method":"mining.subscribe"},{"op":"expect","method":"mining.authorize"},)"
       R"({"op":"notify"},{"op":"serve"}])",
       nullptr,
       [](const PoolPeer&, const StratumClient& client) { EXPECT_EQ(client.pending_response_count(), 0u); }},
      {"challenge at connection time answered first",
       R"([{"op":"challenge","difficulty":10},{"op":"params"},{"op":"handshake"},{"op":"notify"},{"op":"serve"}])",
       nullptr,
       [](const PoolPeer& pool, const StratumClient& client) {
         ASSERT_EQ(pool.events("challenge_ok").size(), 1u);
         EXPECT_EQ(pool.lines()[1], replace_all(kConfigure, "\"id\":1", "\"id\":2"));
         EXPECT_FALSE(client.pool_state().has_challenge);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectRun run(c.script, c.tune);
    EXPECT_TRUE(run.sleeps.delays_ms.empty()) << run.logs.err();
    EXPECT_EQ(run.pool.events("accept").size(), 1u);
    EXPECT_TRUE(run.pool.events("error").empty());
    EXPECT_EQ(run.client.pool_state().current_job.job_id, "job1");
    if (c.check) c.check(run.pool, run.client);
  }
}

TEST(StratumHandshake, ChallengeSolvedLine) {
  PoolPeer pool(scenario({R"([{"op":"challenge","difficulty":12},{"op":"params"},{"op":"handshake"},)"
                          R"({"op":"notify"},{"op":"serve"}])"}));
  SleepRecorder sleeps;
  CapturedLogs logs;
  StratumClient client(pool_config(pool.port()), test_hooks(sleeps), test_timeouts());
  client.connect();
  logs.finish();
  std::array<uint8_t, 32> seed;
  seed.fill(0xa5);
  char nonce[17];
  std::snprintf(nonce, sizeof(nonce), "%016llx", static_cast<unsigned long long>(cpu_solve_challenge(seed, 12)));
  const auto info = pool_messages(logs.out(), "INFO");
  ASSERT_GE(info.size(), 3u);
  EXPECT_EQ(info[1], "challenge_received difficulty=12 seed=a5a5a5a5");
  EXPECT_TRUE(std::regex_match(info[2], std::regex(std::string("challenge_solved difficulty=12 nonce=") + nonce +
                                                   R"( seconds=\d+\.\d{3})")))
      << info[2];
  std::string seed_hex;
  for (int i = 0; i < 32; ++i) seed_hex += "a5";
  EXPECT_EQ(pool.lines()[0], R"({"id":1,"method":"tovin.challenge_response","params":{"seed":")" + seed_hex +
                                 R"(","nonce":")" + nonce + R"("}})");
  EXPECT_EQ(pool.events("challenge_ok").size(), 1u);
}

struct FailureCase {
  const char* name;
  std::string script;        // connection 0; connection 1 serves normally
  std::string error;         // the reconnect_failed error text, '*' for variable parts
  Tune tune = nullptr;
  bool no_solver = false;
};

TEST(StratumHandshake, FailedAttemptsAreLoggedAndRetried) {
  const std::string context_tail = " pending_responses=0 connected_ms=*";
  const FailureCase cases[] = {
      {"closed at accept", R"([{"op":"close"}])",
       "stratum connection closed by peer phase=handshake.initial_challenge endpoint=127.0.0.1:{port} fd=*"
       " timeout_ms=60000 partial_line_bytes=0 has_job=false has_mining_params=false has_challenge=false" +
           context_tail},
      {"closed while the configure reply is awaited",
       R"([{"op":"params"},{"op":"expect","method":"mining.configure","reply":"close"}])",
       "stratum connection closed by peer phase=rpc.mining.configure.wait_response endpoint=127.0.0.1:{port} fd=*"
       " timeout_ms=60000 partial_line_bytes=0 has_job=false has_mining_params=true has_challenge=false" +
           context_tail},
      {"extension refused (blank before true)",
       R"([{"op":"params"},{"op":"expect","method":"mining.configure",)"
       R"("reply":{"line":"{\"id\":{id},\"result\":{\"tovin/v1\": true},\"error\":null}"}},{"op":"hold"}])",
       R"(Stratum pool did not accept tovin/v1: {"id":1,"result":{"tovin/v1": true},"error":null})"},
      {"authorize refused, CR kept",
       R"([{"op":"params"},{"op":"expect","method":"mining.configure"},{"op":"expect","method":"mining.subscribe"},)"
       R"({"op":"expect","method":"mining.authorize","reply":{"line":"{\"id\":{id},\"result\":null,)"
       R"(\"error\":[24,\"unauthorized\"]}\r"}},{"op":"hold"}])",
       R"(Stratum error response: {"id":3,"result":null,"error":[24,"unauthorized"]}\r)"},
      {"error member written with a blank",
       R"([{"op":"params"},{"op":"expect","method":"mining.configure",)"
       R"("reply":{"line":"{\"id\":{id},\"result\":{\"tovin/v1\":true},\"error\": null}"}},{"op":"hold"}])",
       R"(Stratum error response: {"id":1,"result":{"tovin/v1":true},"error": null})"},
      {"error member false",
       R"([{"op":"params"},{"op":"expect","method":"mining.configure",)"
       R"("reply":{"line":"{\"id\":{id},\"result\":{\"tovin/v1\":true},\"error\":false}"}},{"op":"hold"}])",
       R"(Stratum error response: {"id":1,"result":{"tovin/v1":true},"error":false})"},
      {"other shape", R"([{"op":"params","m":65536},{"op":"handshake"},{"op":"notify"},{"op":"hold"}])",
       "pool mining config uses unsupported m/n/rank/row/col profile"},
      {"other column pattern", R"([{"op":"params","cols_pattern":[0,1]},{"op":"handshake"},{"op":"notify"},{"op":"hold"}])",
       "pool mining config uses unsupported m/n/rank/row/col profile"},
      {"k not a multiple of rank", R"([{"op":"params","k":1000},{"op":"handshake"},{"op":"notify"},{"op":"hold"}])",
       "pool mining config uses unsupported k/rank shape"},
      {"line over 1 MiB", R"([{"op":"send","fill":"x","count":1048577},{"op":"hold"}])",
       "stratum line exceeds 1048576 bytes phase=handshake.initial_challenge endpoint=127.0.0.1:{port} fd=*"
       " timeout_ms=60000 partial_line_bytes=1048576 has_job=false has_mining_params=false has_challenge=false" +
           context_tail},
      {"flood of unclaimed replies",
       R"([{"op":"params"},{"op":"expect","method":"mining.configure","reply":"none"},)" +
           [] {
             std::string steps;
             for (int i = 0; i < 65; ++i) {
               steps += R"({"op":"send","line":"{\"id\":)" + std::to_string(100 + i) + R"(,\"result\":true}"},)";
             }
             return steps;
           }() +
           R"({"op":"hold"}])",
       "too many unclaimed stratum replies limit=64 phase=rpc.mining.configure.wait_response"
       " endpoint=127.0.0.1:{port} fd=* timeout_ms=60000 partial_line_bytes=0 has_job=false has_mining_params=true"
       " has_challenge=false pending_responses=64 connected_ms=*"},
      {"silence after the handshake", R"([{"op":"params"},{"op":"handshake"},{"op":"hold"}])",
       "timed out waiting for Stratum job phase=handshake.wait_job endpoint=127.0.0.1:{port} fd=* timeout_ms=400"
       " partial_line_bytes=0 has_job=false has_mining_params=true has_challenge=false" + context_tail,
       [](StratumTimeouts& t) { t.job_wait_ms = 400; }},
      {"silence from the start", R"([{"op":"hold"}])",
       "stratum recv timeout phase=rpc.mining.configure.wait_response endpoint=127.0.0.1:{port} fd=* timeout_ms=300"
       " partial_line_bytes=0 has_job=false has_mining_params=false has_challenge=false" + context_tail,
       [](StratumTimeouts& t) {
         t.initial_line_ms = 100;
         t.reply_ms = 300;
       }},
      // A line every 50 ms for at least 5 s: even a busy machine's pool leaves
      // no 3 s of silence, which would be a lost connection instead.
      {"lines but never parameters",
       R"([{"op":"handshake"},)" + repeat(R"({"op":"send","line":"noise"},{"op":"sleep","ms":50})", 100) +
           R"(,{"op":"hold"}])",
       "timed out waiting for tovin.set_mining_params",
       [](StratumTimeouts& t) {
         t.initial_line_ms = 100;
         t.job_wait_ms = 3000;
       }},
      {"parameters but never a job",
       R"([{"op":"params"},{"op":"handshake"},)" + repeat(R"({"op":"send","line":"noise"},{"op":"sleep","ms":50})", 100) +
           R"(,{"op":"hold"}])",
       "timed out waiting for mining.notify", [](StratumTimeouts& t) { t.job_wait_ms = 3000; }},
      {"challenge without a solver", R"([{"op":"challenge","answer":false},{"op":"hold"}])",
       "tovin.challenge received but no challenge solver is available", nullptr, true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectRun run(c.script, c.tune, c.no_solver);
    const std::string port = std::to_string(run.pool.port());
    const auto warn = pool_messages(run.logs.err(), "WARN");
    ASSERT_EQ(warn.size(), 1u) << run.logs.err();
    // The error is a quoted value: the quotes inside it are written as \x22.
    const std::string expected = "reconnect_failed error=\"" +
                                 replace_all(replace_all(c.error, "{port}", port), "\"", "\\x22") +
                                 "\" retry_ms=250 failures=1 endpoint=127.0.0.1:" + port;
    EXPECT_TRUE(glob_match(warn[0], expected)) << warn[0] << "\nexpected: " << expected;
    EXPECT_EQ(run.sleeps.delays_ms, std::vector<int64_t>{250});
    EXPECT_EQ(run.pool.events("accept").size(), 2u);
    EXPECT_EQ(run.client.phase(), "idle");
    EXPECT_EQ(run.client.pending_response_count(), 0u);
    EXPECT_TRUE(run.pool.events("error").empty());
  }
}

// A shape the run could not hold fails the profile check at connect, with the
// run's own text, and is retried like every other refusal.
TEST(StratumHandshake, ShapeTheRunCannotHoldIsRefused) {
  PoolPeer pool(scenario({R"([{"op":"params","k":8192},{"op":"handshake"},{"op":"notify"},{"op":"hold"}])"}));
  SleepRecorder sleeps;
  StratumHooks hooks = test_hooks(sleeps);
  std::vector<int32_t> checked;
  hooks.check_shape = [&](int32_t m, int32_t n, int32_t k, int32_t rank) {
    checked.insert(checked.end(), {m, n, k, rank});
    if (k > 4096) throw std::runtime_error("k=" + std::to_string(k) + " does not fit");
  };
  CapturedLogs logs;
  StratumClient client(pool_config(pool.port()), hooks, test_timeouts());
  client.connect();
  logs.finish();
  const auto warn = pool_messages(logs.err(), "WARN");
  ASSERT_EQ(warn.size(), 1u) << logs.err();
  EXPECT_EQ(warn[0].rfind("reconnect_failed error=\"k=8192 does not fit\" retry_ms=250 failures=1 ", 0), 0u) << warn[0];
  EXPECT_EQ(client.pool_state().k, 4096);
  EXPECT_EQ(std::vector<int32_t>(checked.end() - 4, checked.end()), (std::vector<int32_t>{131072, 131072, 4096, 128}));
}

}  // namespace
}  // namespace korvane
