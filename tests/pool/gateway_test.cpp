// The legacy gateway client against the test gateway on a temporary Unix
// socket: the two request lines byte for byte, reply errors and decoding, the
// socket path limit, time-outs and the peer check.
#include "pool/gateway_connection.h"
#include "pool/gateway_decode.h"
#include "pool/gateway_peer.h"
#include "pool/gateway_requests.h"
#include "pool/job_source.h"
#include "pool/pool_peer.h"
#include "pool/pool_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

namespace korvane {
namespace {

using namespace korvane::testing;

// The largest 256-bit value, with all eight 32-bit words set, as DecimalTargets checks. kTwoTo256
// is one more: the smallest decimal text that parse_decimal_u256 refuses.
const std::string kMaxU256 =
    "115792089237316195423570985008687907853269984665640564039457584007913129639935";
const std::string kTwoTo256 =
    "115792089237316195423570985008687907853269984665640564039457584007913129639936";

// The jobs below must carry these m, n, k and rank back. The scaled targets expected in this file
// (524288 for a target of 1) follow from these values, so changing one means changing those
// expectations.
Config gateway_config(const std::string& socket_path) {
  Config c;
  c.pool_given = true;
  c.socket_path = socket_path;
  c.m = 1024;
  c.n = 2048;
  c.k = 4096;
  c.rank = 64;
  return c;
}

// Connect and reply waits of 300 ms keep the failure cases short. The timeout messages expected
// below print timeout_ms=300, so the two must change together.
GatewayTimeouts short_timeouts() {
  GatewayTimeouts t;
  t.connect_ms = 300;
  t.send_ms = 2000;
  t.reply_ms = 300;
  return t;
}

// A gateway script of one expect step with the given members.
std::string expect(const std::string& method, const std::string& members = "") {
  // Members are pasted in as raw JSON text after the method. So expect("getMiningInfo",
  // R"("target":"1")") gives {"op":"expect","method":"getMiningInfo","target":"1"}, and with no
  // members the object ends right after the method.
  return R"({"op":"expect","method":")" + method + "\"" + (members.empty() ? "" : "," + members) + "}";
}

// One connection carries three requests through one script, and the ids count 1, 2, 3 across both
// methods. A scripted reply's {id} becomes the id of the request it answers, as the submit reply
// with id 2 shows. The final hold keeps the connection open.
TEST(Gateway, RequestLinesRepliesAndIdsOverBothMethods) {
  GatewayPeer gateway(scenario(
      {"[" + expect("getMiningInfo", R"("header":"AAECAw==","target":"1")") + "," +
       expect("submitPlainProof", R"("line":"{\"jsonrpc\":\"2.0\",\"id\":{id},\"result\":\"stored\",\"error\":null}")") +
       "," + expect("getMiningInfo", R"("header":" AA EC\tAw\r==zz","target":"3")") + R"(,{"op":"hold"}])"},
      "[]"));
  const Config config = gateway_config(gateway.socket_path());
  CapturedLogs logs;
  const auto connection = open_gateway_connection(config);
  // With a gateway and no pool client, refresh_job asks the gateway on every call. have_job stays
  // false, and the second refresh_job below sends the third request line.
  JobSource source;
  source.config = &config;
  source.gateway = connection.get();

  const MiningJob job = refresh_job(source);
  EXPECT_EQ(job.header, (std::vector<uint8_t>{0, 1, 2, 3}));
  EXPECT_EQ(job.incomplete_header_bytes, "AAECAw==");
  EXPECT_EQ(job.target_text, "1");
  // 1 scaled by the default patterns and k: 2 * 64 * 4096.
  EXPECT_EQ(job.target, (std::array<uint32_t, 8>{524288, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(job.m, 1024);
  EXPECT_EQ(job.n, 2048);
  EXPECT_EQ(job.k, 4096);
  EXPECT_EQ(job.rank, 64);
  EXPECT_EQ(job.rows_pattern, default_rows_pattern());
  EXPECT_EQ(job.cols_pattern, default_cols_pattern());
  EXPECT_EQ(job.generation, 0u);
  EXPECT_EQ(job.job_id, "");
  EXPECT_EQ(job.share_nbits, "");
  EXPECT_EQ(job.difficulty, 0.0);
  EXPECT_FALSE(source.have_job);

  // The request carries the job's header text as given and its target text as a bare number. The
  // reply line comes back unparsed.
  EXPECT_EQ(gateway_submit_plain_proof(*connection, "AAAA", job),
            R"({"jsonrpc":"2.0","id":2,"result":"stored","error":null})");
  // Blanks, tabs and carriage returns are skipped; decoding stops at the first '='.
  const MiningJob spaced = refresh_job(source);
  EXPECT_EQ(spaced.header, (std::vector<uint8_t>{0, 1, 2, 3}));
  // The scaling is linear: a target of "3" gives three times the 524288 of a target of 1.
  EXPECT_EQ(spaced.target[0], 3u * 524288u);
  logs.finish();

  // The peer records lines on its own side, so the test waits for all three before comparing.
  ASSERT_TRUE(gateway.wait_for_lines(3));
  EXPECT_EQ(gateway.lines(), (std::vector<std::string>{
                                 R"({"jsonrpc":"2.0","method":"getMiningInfo","id":1,"params":{}})",
                                 R"({"jsonrpc":"2.0","method":"submitPlainProof","id":2,"params":{"plain_proof":"AAAA",)"
                                 R"("mining_job":{"incomplete_header_bytes":"AAECAw==","target":1}}})",
                                 R"({"jsonrpc":"2.0","method":"getMiningInfo","id":3,"params":{}})",
                             }));
  EXPECT_TRUE(gateway.events("error").empty());
  EXPECT_EQ(log_messages(logs.out(), "INFO", "gateway"),
            std::vector<std::string>{"connected transport=uds path=" + gateway.socket_path()});
}

// Each case opens its own connection, which takes the next script, so every request has id 1, as
// the error texts show. job_ok is the start of a reply line that each case completes after
// incomplete_header_bytes.
TEST(Gateway, MiningInfoReplies) {
  const std::string job_ok = R"({\"jsonrpc\":\"2.0\",\"id\":{id},\"result\":{\"incomplete_header_bytes\":\"AAECAw==\",)";
  // An error member is refused unless it reads exactly "error":null or is absent, so "error": null
  // with a space fails even beside a full result. A step with only a header yields the 524288 of a
  // target of 1. The raw {"id":1, is 8 bytes, the partial_line_bytes reported when that reply wait
  // ends.
  struct Case {
    std::string step;      // the gateway's answer to the request
    std::string error;     // expected failure, or "" with the header and target word 0 below
    std::vector<uint8_t> header = {};
    // Word 0 is the least significant word of the scaled target: 7 * 524288 for a target of 7.
    uint32_t target_word0 = 0;
  } cases[] = {
      {expect("getMiningInfo", R"("line":")" + job_ok + R"(\"target\":7}}")"), "", {0, 1, 2, 3}, 7 * 524288},
      {expect("getMiningInfo", R"("line":")" + job_ok + R"(\"target\":7},\"error\":{\"code\":-1}}")"),
       R"(gateway returned error: {"jsonrpc":"2.0","id":1,"result":{"incomplete_header_bytes":"AAECAw==",)"
       R"("target":7},"error":{"code":-1}})"},
      {expect("getMiningInfo", R"("line":")" + job_ok + R"(\"target\":7},\"error\": null}")"),
       R"(gateway returned error: {"jsonrpc":"2.0","id":1,"result":{"incomplete_header_bytes":"AAECAw==",)"
       R"("target":7},"error": null})"},
      {expect("getMiningInfo", R"("line":")" + job_ok + R"(\"target\":\"7\"},\"error\":null}")"),
       "malformed JSON integer field: target"},
      {expect("getMiningInfo", R"("line":"{\"id\":{id},\"result\":{\"target\":7},\"error\":null}")"),
       "missing JSON field: incomplete_header_bytes"},
      {expect("getMiningInfo", R"("header":"AAEC=AwZ")"), "", {0, 1, 2}, 524288},
      {expect("getMiningInfo", R"("header":"AA-C")"), "invalid base64 data"},
      {expect("getMiningInfo", R"("header":"AA_C")"), "invalid base64 data"},
      // Scaled beyond 256 bits: every hash meets the target.
      {expect("getMiningInfo", R"("target":")" + kMaxU256 + "\""), "", {0, 1, 2, 3}, 0xffffffffu},
      {expect("getMiningInfo", R"("target":")" + kTwoTo256 + "\""), "target exceeds uint256"},
      {expect("getMiningInfo", R"("reply":"none")") + R"(,{"op":"close"})", "gateway closed connection"},
      {expect("getMiningInfo", R"("reply":"none")") + R"(,{"op":"hold"})",
       "gateway reply timed out timeout_ms=300 partial_line_bytes=0"},
      {expect("getMiningInfo", R"("reply":"none")") + R"(,{"op":"send","line":"{\"id\":1,","raw":true},{"op":"hold"})",
       "gateway reply timed out timeout_ms=300 partial_line_bytes=8"},
  };
  // There is one script per case, in case order. Each connection opened in the loop below takes
  // the next script, so the two lists must stay aligned.
  std::vector<std::string> scripts;
  for (const Case& c : cases) scripts.push_back("[" + c.step + "]");
  GatewayPeer gateway(scenario(scripts, "[]"));
  const Config config = gateway_config(gateway.socket_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const auto connection = open_gateway_connection(config, short_timeouts());
    MiningJob job;
    // thrown_text gives "" when the call returns, which is what a successful case expects.
    EXPECT_EQ(thrown_text([&] { job = get_mining_info(*connection, config); }), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(job.header, c.header);
      EXPECT_EQ(job.target[0], c.target_word0);
    }
  }
  EXPECT_TRUE(gateway.events("error").empty());
}

// A reply line is capped at 1 MiB (without its newline); one of exactly 1 MiB
// is read whole (and then refused for what it holds).
TEST(Gateway, ReplyLinesAreCappedAt1MiB) {
  // A fill step sends count copies of "a" as one line. A line of 1048576 is read whole and then
  // lacks the header field; one more byte trips the cap.
  const std::string fill = R"(,{"op":"send","fill":"a","count":)";
  GatewayPeer gateway(scenario({"[" + expect("getMiningInfo", R"("reply":"none")") + fill + "1048576}]",
                                "[" + expect("getMiningInfo", R"("reply":"none")") + fill + "1048577}]"},
                               "[]"));
  const Config config = gateway_config(gateway.socket_path());
  // The errors pair with the two scripts in order, with a fresh connection for each.
  for (const char* error :
       {"missing JSON field: incomplete_header_bytes", "gateway reply line exceeds 1048576 bytes"}) {
    const auto connection = open_gateway_connection(config);
    EXPECT_EQ(thrown_text([&] { get_mining_info(*connection, config); }), error);
  }
}

// A stop ends a wait for a job at once; a share's submission goes on until the
// connection is shut down. Both end with GatewayStoppedError, and so does any
// later request.
TEST(Gateway, AStopEndsAJobWaitAtOnceAndAShareAtTheShutDown) {
  // The first connection waits for a job and the second for a share's reply; neither reply is ever
  // sent.
  GatewayPeer gateway(scenario({"[" + expect("getMiningInfo", R"("reply":"none")") + R"(,{"op":"hold"}])",
                                "[" + expect("submitPlainProof", R"("reply":"none")") + R"(,{"op":"hold"}])"},
                               "[]"));
  const Config config = gateway_config(gateway.socket_path());
  const auto job_wait = open_gateway_connection(config);
  // Only GatewayStoppedError is turned into its text. "no stop" means the call returned, and any
  // other exception surfaces from get().
  auto job_result = std::async(std::launch::async, [&] {
    try {
      get_mining_info(*job_wait, config);
    } catch (const GatewayStoppedError& e) {
      return std::string(e.what());
    }
    return std::string("no stop");
  });
  // Waiting for the request line makes the stop land on a wait under way rather than before the
  // request is sent.
  ASSERT_TRUE(gateway.wait_for_lines(1));
  job_wait->stop_waiting();
  EXPECT_EQ(job_result.get(), "gateway connection shut: the run is stopping (gateway closed connection)");

  const auto share = open_gateway_connection(config);
  auto share_result = std::async(std::launch::async, [&] {
    try {
      MiningJob job;
      job.incomplete_header_bytes = "AAECAw==";
      job.target_text = "1";
      gateway_submit_plain_proof(*share, "AAAA", job);
    } catch (const GatewayStoppedError& e) {
      return std::string(e.what());
    }
    return std::string("no stop");
  });
  ASSERT_TRUE(gateway.wait_for_lines(2));
  share->stop_waiting();
  // stop_waiting alone leaves the share's wait running, so the future is still pending after 300
  // ms.
  EXPECT_EQ(share_result.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  share->shut_down();
  EXPECT_EQ(share_result.get(), "gateway connection shut: the run is stopping (gateway closed connection)");
  // Once shut, the connection refuses a new request before sending it.
  EXPECT_EQ(thrown_text([&] { get_mining_info(*share, config); }),
            "gateway connection shut: the run is stopping (request not sent)");
}

// A stop that finds no request under way (the attempt is being mined) shuts
// nothing: the share that attempt found is still sent and its reply read,
// while a job request after the stop is refused unsent.
TEST(Gateway, AStopBetweenRequestsLeavesTheNextShareItsReply) {
  GatewayPeer gateway(scenario(
      {"[" + expect("getMiningInfo") + "," +
       expect("submitPlainProof", R"("line":"{\"jsonrpc\":\"2.0\",\"id\":{id},\"result\":true,\"error\":null}")") +
       R"(,{"op":"hold"}])"},
      "[]"));
  const Config config = gateway_config(gateway.socket_path());
  const auto connection = open_gateway_connection(config);
  const MiningJob job = get_mining_info(*connection, config);
  // No request is under way here, so the stop shuts nothing.
  connection->stop_waiting();
  EXPECT_EQ(gateway_submit_plain_proof(*connection, "AAAA", job),
            R"({"jsonrpc":"2.0","id":2,"result":true,"error":null})");
  EXPECT_EQ(thrown_text([&] { get_mining_info(*connection, config); }),
            "gateway connection shut: the run is stopping (request not sent)");
  ASSERT_TRUE(gateway.wait_for_lines(2));
  // Only two lines arrive: the refused getMiningInfo never reached the peer.
  EXPECT_EQ(gateway.lines().size(), 2u);
  EXPECT_TRUE(gateway.events("error").empty());
}

TEST(Gateway, OpeningFailures) {
  // The path is padded to the longest the client accepts; 107 bytes plus the terminating NUL fill
  // the 108-byte sun_path on Linux.
  GatewayPeer longest(scenario({}, R"([{"op":"hold"}])"), {.socket_path_length = kMaxGatewaySocketPath});
  ASSERT_EQ(longest.socket_path().size(), 107u);
  // This listener has a backlog of 0 and never accepts, so pending connections are left
  // unanswered.
  GatewayPeer full(scenario({}, R"([{"op":"hold"}])"), {.backlog = 0, .accept = false});
  CapturedLogs logs;
  EXPECT_EQ(thrown_text([&] { open_gateway_connection(gateway_config(longest.socket_path())); }), "");
  // One byte over the limit is refused before any connect is tried.
  EXPECT_EQ(thrown_text([&] { open_gateway_connection(gateway_config(longest.socket_path() + "y")); }),
            "socket path too long");
  EXPECT_EQ(thrown_text([&] { open_gateway_connection(gateway_config(longest.dir() + "/absent.sock")); }),
            "connect() failed for unix gateway");
  // One connection fills a backlog of 0 that nobody accepts; the next waits.
  const auto first = open_gateway_connection(gateway_config(full.socket_path()), short_timeouts());
  EXPECT_EQ(thrown_text([&] { open_gateway_connection(gateway_config(full.socket_path()), short_timeouts()); }),
            "connect() timed out for unix gateway timeout_ms=300");
  // The tcp transport does not use the empty socket path. A port nothing listens on gives a plain
  // connect failure.
  Config tcp = gateway_config("");
  tcp.transport = "tcp";
  tcp.port = unused_local_port();
  EXPECT_EQ(thrown_text([&] { open_gateway_connection(tcp, short_timeouts()); }), "connect() failed for tcp gateway");
}

TEST(Gateway, RefusesAPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the gateway as another user needs root";
  // The listener runs as uid 65534 while the test runs as uid 0, so the client's peer check sees a
  // different owner.
  GatewayPeer gateway(scenario({}, "[" + expect("getMiningInfo") + "]"), {.listen_as_uid = 65534});
  const std::string error = thrown_text([&] { open_gateway_connection(gateway_config(gateway.socket_path())); });
  EXPECT_TRUE(glob_match(error, "untrusted unix gateway peer uid=65534 pid=* expected uid=0 or 0")) << error;
  // The pause gives any stray request time to reach the peer before the test checks that none
  // arrived.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(gateway.lines().empty());
}

// Padding is optional, and a lone leftover character yields nothing. Blanks, including \v and \f,
// are skipped, and decoding stops at the first '=', even one at the start. Only the standard
// alphabet, with + and /, is accepted.
TEST(GatewayDecode, LenientBase64) {
  const struct {
    const char* text;
    const char* bytes;  // nullptr: "invalid base64 data"
  } cases[] = {
      {"", ""},           {"TWFu", "Man"},      {"TWE=", "Ma"},     {"TWE", "Ma"},   {"TQ==", "M"},
      {"TQ", "M"},        {"T", ""},            {" T W\nF\tu\r\v\f", "Man"},            {"TWFu=!!!", "Man"},
      {"=TWFu", ""},      {"TWF-", nullptr},    {"TWF_", nullptr},  {"TW.u", nullptr},
      {"/+/+", "\xff\xef\xfe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.bytes == nullptr) {
      EXPECT_EQ(thrown_text([&] { decode_gateway_base64(c.text); }), "invalid base64 data");
    } else {
      // The expected bytes are built from a C string, so a case cannot contain a zero byte.
      const std::string expected(c.bytes);
      EXPECT_EQ(decode_gateway_base64(c.text), std::vector<uint8_t>(expected.begin(), expected.end()));
    }
  }
}

// Words run least significant first. 4294967296 is 2^32, so word 1 is 1; 18446744073709551617 is
// 2^64 + 1, so words 0 and 2 are 1. Empty text and leading zeros are accepted; signs, blanks and
// dots are not.
TEST(GatewayDecode, DecimalTargets) {
  using Words = std::array<uint32_t, 8>;
  EXPECT_EQ(parse_decimal_u256(""), Words{});
  EXPECT_EQ(parse_decimal_u256("0"), Words{});
  EXPECT_EQ(parse_decimal_u256("4294967296"), (Words{0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(parse_decimal_u256("18446744073709551617"), (Words{1, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(parse_decimal_u256(std::string(100, '0') + "7"), (Words{7, 0, 0, 0, 0, 0, 0, 0}));
  Words max{};
  max.fill(0xffffffffu);
  EXPECT_EQ(parse_decimal_u256(kMaxU256), max);
  EXPECT_EQ(thrown_text([&] { parse_decimal_u256(kTwoTo256); }), "target exceeds uint256");
  // Appending a digit multiplies the maximum by ten, far past 256 bits.
  EXPECT_EQ(thrown_text([&] { parse_decimal_u256(kMaxU256 + "0"); }), "target exceeds uint256");
  for (const char* bad : {"12a", "-1", "+1", "1 2", "1.0"}) {
    EXPECT_EQ(thrown_text([&] { parse_decimal_u256(bad); }), "invalid decimal target") << bad;
  }
}

}  // namespace
}  // namespace korvane
