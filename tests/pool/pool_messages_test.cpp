// The pool message handlers fed with lines through the notification routing (no
// connection): generations, re-targeting, profile changes, rank override, the xk
// profile and challenges.
#include "pool/pool_test_support.h"
#include "pool/stratum_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace korvane {
namespace {

using testing::CapturedLogs;
using testing::pool_messages;
using testing::thrown_text;

// A tovin.set_mining_params message with 2 rows_pattern and 64 cols_pattern entries, which the
// logs report as h=2 and w=64. Tests copy and edit it by string replacement, so its exact text
// matters.
const char kParams[] =
    R"({"id":null,"method":"tovin.set_mining_params","params":{"m":131072,"n":131072,"k":4096,"rank":128,)"
    R"("rows_pattern":[0,32],"cols_pattern":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,)"
    R"(25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,)"
    R"(59,60,61,62,63]}})";

// Builds a seven-element mining.notify: job id, an empty field, header, another empty field, an
// empty array, nbits and clean. The id is pasted between quotes unescaped, so callers pass
// JSON-escaped text, while header and nbits carry their own quotes.
std::string notify(const std::string& id, const std::string& nbits = "\"1d00ffff\"",
                   const std::string& clean = "true", const std::string& header = "\"00ff10\"") {
  return R"({"id":null,"method":"mining.notify","params":[")" + id + R"(","",)" + header + R"(,"",[],)" + nbits +
         "," + clean + "]}";
}

std::string difficulty(const std::string& value) {
  return R"({"id":null,"method":"mining.set_difficulty","params":[)" + value + "]}";
}

// The client is configured with port 1 and never connects; each test feeds lines straight into
// dispatch_notification.
class PoolMessages : public ::testing::Test {
 protected:
  StratumClient client{testing::pool_config(1)};
  const PoolState& state() const { return client.pool_state(); }
};

TEST_F(PoolMessages, GenerationsCountEveryNotifyThatReachesItsTarget) {
  client.dispatch_notification(kParams);
  // Trace: "a" and "b" take generations 1 and 2, and the two refused lines leave the counter at 2.
  // "d" takes 3 but fails at its target, so "e" gets 4.
  client.dispatch_notification(notify("a"));
  EXPECT_EQ(state().current_job.generation, 1u);
  client.dispatch_notification(notify("b"));
  EXPECT_EQ(state().current_job.generation, 2u);
  EXPECT_EQ(state().current_job.job_id, "b");

  // Refused before the generation step: no number used.
  const std::string six = R"({"id":null,"method":"mining.notify","params":["c","","00","",[],"1d00ffff"]})";
  // Six params instead of the seven that notify builds.
  EXPECT_EQ(thrown_text([&] { client.dispatch_notification(six); }), "malformed mining.notify");
  EXPECT_EQ(thrown_text([&] { client.dispatch_notification(notify("c", "\"1d00ffff\"", "true", "\"0g\"")); }),
            "invalid hex data");
  EXPECT_EQ(state().job_generation, 2u);

  // Refused at the target step: the number is used up, the current job stays.
  EXPECT_EQ(thrown_text([&] { client.dispatch_notification(notify("d", "\"1d800000\"")); }),
            "compact target has zero mantissa");
  // The counter has advanced although current_job is still "b".
  EXPECT_EQ(state().job_generation, 3u);
  EXPECT_EQ(state().current_job.job_id, "b");
  client.dispatch_notification(notify("e"));
  EXPECT_EQ(state().current_job.generation, 4u);

  // A difficulty change re-targets the current job in place.
  client.dispatch_notification(difficulty("2"));
  // The job keeps its id and generation, and target[7] halves from 0x7fff8 at nbits 1d00ffff to
  // 0x3fffc at difficulty 2.
  const MiningJob& job = state().current_job;
  EXPECT_EQ(job.generation, 4u);
  EXPECT_EQ(job.job_id, "e");
  EXPECT_EQ(job.share_nbits, "1c7fff80");
  EXPECT_DOUBLE_EQ(job.difficulty, 2.0);
  EXPECT_EQ(job.target[7], 0x3fffcu);
  // ... and overrides the compact value of later jobs.
  client.dispatch_notification(notify("f", "\"1d00ffff\""));
  // The pool difficulty's compact value wins over the 1d00ffff that this notify carries.
  EXPECT_EQ(state().current_job.share_nbits, "1c7fff80");
  EXPECT_EQ(state().current_job.generation, 5u);
}

TEST_F(PoolMessages, NotifyBuildsTheJob) {
  client.dispatch_notification(kParams);
  // Only JSON true, 1 and the strings "yes" and "1" count as clean; the check is case-sensitive,
  // so True is false. The last entry leaves the job with clean false.
  const struct {
    const char* clean;
    bool expected;
  } flags[] = {{"true", true}, {"\"yes\"", true}, {"1", true}, {"\"1\"", true},
               {"True", false}, {"false", false}, {"0", false}, {"\"no\"", false}};
  for (const auto& f : flags) {
    // The C++ text j\\\"1 becomes the JSON j\"1, which decodes to j"1; every pass reuses this id.
    client.dispatch_notification(notify("j\\\"1", "\"1d00ffff\"", f.clean));
    EXPECT_EQ(state().current_job.clean, f.expected) << f.clean;
  }
  const MiningJob& job = state().current_job;
  EXPECT_EQ(job.job_id, "j\"1");  // unquoted
  EXPECT_EQ(job.header, (std::vector<uint8_t>{0x00, 0xff, 0x10}));
  // "AP8Q" is the base64 form of the three header bytes 00 ff 10.
  EXPECT_EQ(job.incomplete_header_bytes, "AP8Q");
  EXPECT_EQ(job.k, 4096);
  EXPECT_EQ(job.rows_pattern, default_rows_pattern());
  // No set_difficulty was sent, so the target comes from nbits 1d00ffff.
  EXPECT_EQ(job.target[7], 0x7fff8u);
  EXPECT_TRUE(job.target_text.empty());
  EXPECT_TRUE(state().has_job);
}

TEST_F(PoolMessages, NotifyBeforeParametersHasNoPatterns) {
  // The notify fails without parameters, yet the generation counter still moves to 1 and no job is
  // offered.
  EXPECT_EQ(thrown_text([&] { client.dispatch_notification(notify("a")); }), "unsupported mining difficulty factor");
  EXPECT_EQ(state().job_generation, 1u);
  EXPECT_FALSE(state().has_job);
}

TEST_F(PoolMessages, ProfileChangeWithdrawsTheJob) {
  CapturedLogs logs;
  client.dispatch_notification(kParams);
  client.dispatch_notification(notify("a"));
  // An identical parameter message does not withdraw the job.
  client.dispatch_notification(kParams);  // identical
  EXPECT_TRUE(state().has_job);
  std::string changed = kParams;
  // Replacing the last cols entry 63 with 64 keeps w=64 but changes the profile.
  changed.replace(changed.find("63]"), 3, "64]");
  client.dispatch_notification(changed);
  EXPECT_FALSE(state().has_job);
  EXPECT_EQ(state().current_job.job_id, "a");  // kept, no longer offered
  logs.finish();
  const auto info = pool_messages(logs.out(), "INFO");
  // One INFO line per params message, and only the changed one carries profile_changed=true.
  ASSERT_EQ(info.size(), 3u) << logs.out();
  EXPECT_EQ(info[0], "mining_params m=131072 n=131072 k=4096 rank=128 h=2 w=64");
  EXPECT_EQ(info[1], "mining_params m=131072 n=131072 k=4096 rank=128 h=2 w=64");
  EXPECT_EQ(info[2], "mining_params m=131072 n=131072 k=4096 rank=128 h=2 w=64 profile_changed=true");
}

// The override replaces the pool's rank where it divides k; a k it does not
// divide keeps the pool's rank and says so once.
TEST(PoolMessagesConfig, RankOverride) {
  Config config = testing::pool_config(1);
  config.rank_override = 256;
  StratumClient client(config);
  CapturedLogs logs;
  client.dispatch_notification(kParams);
  EXPECT_EQ(client.pool_state().rank, 256);
  // Neither 1000 nor 384 is a multiple of 256, so both fall back to rank 128, but the note is
  // written once; the final 4096 restores 256. That gives five INFO lines: params, note, params,
  // params, params. "\"k\":384 " is padded to the 8 characters it replaces.
  for (const char* k : {"\"k\":1000", "\"k\":384 ", "\"k\":4096"}) {
    std::string params = kParams;
    params.replace(params.find("\"k\":4096"), 8, k);
    client.dispatch_notification(params);
  }
  EXPECT_EQ(client.pool_state().rank, 256);
  logs.finish();
  const auto info = pool_messages(logs.out(), "INFO");
  ASSERT_EQ(info.size(), 5u) << logs.out();
  EXPECT_EQ(info[1], "rank override not applied: pool k=1000 is not a multiple of 256, so the run mines rank=128 "
                     "(--rank sets the rank)");
  EXPECT_EQ(info[2].rfind("mining_params m=131072 n=131072 k=1000 rank=128 ", 0), 0u) << info[2];
  EXPECT_EQ(info[3].rfind("mining_params m=131072 n=131072 k=384 rank=128 ", 0), 0u) << info[3];
}

TEST(PoolMessagesConfig, XkProfileReplacesThePoolShape) {
  StratumHooks hooks;
  hooks.xk_enabled = [] { return true; };
  hooks.xk_m = [] { return int64_t{10240}; };
  hooks.xk_n = [] { return int64_t{255}; };  // too small: the default applies
  StratumClient client(testing::pool_config(1), hooks);
  ::setenv("TOVIN_XK_RESP", "", 1);
  CapturedLogs logs;
  client.dispatch_notification(kParams);
  logs.finish();
  ::unsetenv("TOVIN_XK_RESP");
  const PoolState& s = client.pool_state();
  EXPECT_EQ(s.m, 10240);
  EXPECT_EQ(s.n, 15104);
  EXPECT_EQ(s.k, 4096);
  EXPECT_EQ(s.rank, 256);
  // The xk profile replaces the pool's 2-by-64 patterns with two equal 16-entry patterns ending at
  // 15.
  EXPECT_EQ(s.rows_pattern.size(), 16u);
  EXPECT_EQ(s.cols_pattern, s.rows_pattern);
  EXPECT_EQ(s.cols_pattern.back(), 15);
  std::string cols;
  for (int i = 0; i < 64; ++i) cols += std::to_string(i) + ",";
  // stderr still records the pool's own shape, listing all 64 cols values, each followed by a
  // comma.
  EXPECT_NE(logs.err().find("[xk-params] pool raw: m=131072 n=131072 k=4096 rank=128 rows_pattern[2]={0,32,} "
                            "cols_pattern[64]={" + cols + "}\n"),
            std::string::npos)
      << logs.err();
}

TEST_F(PoolMessages, DifficultyValues) {
  CapturedLogs logs;
  client.dispatch_notification(kParams);
  const struct {
    const char* value;
    const char* error;
  } cases[] = {
      {"0", "invalid mining.set_difficulty value"},
      {"-1", "invalid mining.set_difficulty value"},
      {"\"inf\"", "invalid mining.set_difficulty value"},
      {"\"nan\"", "invalid mining.set_difficulty value"},
      {"\"abc\"", "stod"},
      {"1e400", "stod"},
  };
  // 0, negatives, inf and nan parse and are then refused; "abc" and 1e400 already fail inside
  // std::stod, whose message text is "stod".
  for (const auto& c : cases) {
    EXPECT_EQ(thrown_text([&] { client.dispatch_notification(difficulty(c.value)); }), c.error) << c.value;
  }
  EXPECT_EQ(thrown_text([&] { client.dispatch_notification(R"({"method":"mining.set_difficulty","params":[]})"); }),
            "malformed mining.set_difficulty");
  // None of the failures left a pool share target behind.
  EXPECT_FALSE(state().has_pool_share_nbits);
  // A repeated difficulty writes no line; only a change does (a flood of
  // set_difficulty must not flood the log).
  for (const char* value : {"\"1000\"", "1000", "1000.0", "2000", "2000"}) {
    client.dispatch_notification(difficulty(value));
  }
  EXPECT_EQ(state().pool_share_nbits, "1b20c47a");
  logs.finish();
  std::vector<std::string> set_lines;
  for (const std::string& m : pool_messages(logs.out(), "INFO")) {
    if (m.rfind("difficulty_set ", 0) == 0) set_lines.push_back(m);
  }
  EXPECT_EQ(set_lines, (std::vector<std::string>{"difficulty_set difficulty=1000.00 share_nbits=1b4188f5",
                                                 "difficulty_set difficulty=2000.00 share_nbits=1b20c47a"}));
}

// A difficulty so low that the target needs more than 256 bits: the job is
// re-targeted to 2^256 - 1 (every hash is a share) and the connection goes on,
// as it does for a job notified at that difficulty.
TEST_F(PoolMessages, TinyDifficultySaturatesTheTarget) {
  client.dispatch_notification(kParams);
  client.dispatch_notification(notify("a"));
  const MiningJob before = state().current_job;
  CapturedLogs logs;
  // 1e-70 needs a target above 2^256, so it saturates for job "a" and again for notify "b".
  client.dispatch_notification(difficulty("1e-70"));
  client.dispatch_notification(notify("b"));
  logs.finish();
  std::array<uint32_t, 8> max;
  max.fill(0xffffffffu);
  EXPECT_EQ(state().current_job.job_id, "b");
  EXPECT_EQ(state().current_job.generation, before.generation + 1);
  // Every one of the eight words is 0xffffffff.
  EXPECT_EQ(state().current_job.target, max);
  EXPECT_EQ(state().current_job.share_nbits, state().pool_share_nbits);
  // One WARN for re-targeting "a" and one for notify "b".
  EXPECT_EQ(pool_messages(logs.err(), "WARN").size(), 2u) << logs.err();
}

TEST_F(PoolMessages, Challenges) {
  const auto challenge = [](const std::string& seed, const std::string& difficulty) {
    return R"({"id":null,"method":"tovin.challenge","params":{"seed":")" + seed + R"(","difficulty":)" +
           difficulty + "}}";
  };
  const std::string seed(64, 'a');
  const struct {
    std::string seed;
    const char* error;
  } bad[] = {{std::string(63, 'a'), "malformed tovin.challenge seed"},
             {std::string(65, 'a'), "malformed tovin.challenge seed"},
             {std::string(63, 'a') + "g", "invalid hex data"}};
  for (const auto& c : bad) {
    // A seed needs exactly 64 hex characters: 63 or 65 are malformed, and a 'g' is invalid hex.
    EXPECT_EQ(thrown_text([&] { client.dispatch_notification(challenge(c.seed, "8")); }), c.error) << c.seed;
  }
  EXPECT_FALSE(state().has_challenge);
  EXPECT_EQ(thrown_text([&] { client.dispatch_notification(challenge(seed, "-1")); }),
            "malformed JSON integer field: difficulty");

  // A valid challenge is stored; without a solver it cannot be answered, says
  // so, and stays pending.
  CapturedLogs logs;
  // 4294967297 is 2^32 + 1 and is stored as 1, as the checks below show. The fixture's client has
  // no solver hook, so the dispatch throws after storing the challenge.
  EXPECT_EQ(thrown_text([&] { client.dispatch_notification(challenge(seed, "4294967297")); }),
            "tovin.challenge received but no challenge solver is available");
  logs.finish();
  EXPECT_TRUE(state().has_challenge);
  EXPECT_EQ(state().challenge_difficulty, 1u);
  EXPECT_EQ(state().challenge_seed, seed);
  // The log shows only the first 8 characters of the seed.
  EXPECT_EQ(pool_messages(logs.out(), "INFO").back(), "challenge_received difficulty=1 seed=aaaaaaaa");
}

}  // namespace
}  // namespace korvane
