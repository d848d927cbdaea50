// Back-off and failover of the connect loop, with the back-off sleep recorded
// instead of slept.
#include "pool/pool_peer.h"
#include "pool/pool_test_support.h"
#include "pool/stratum_client.h"

#include <gtest/gtest.h>

#include <memory>

namespace korvane {
namespace {

using namespace korvane::testing;

TEST(StratumReconnect, BackOffDoublesToFourSecondsWithoutFailover) {
  // Six connections closed at once, then a working one.
  PoolPeer pool(scenario(std::vector<std::string>(6, R"([{"op":"close"}])")));
  SleepRecorder sleeps;
  CapturedLogs logs;
  StratumClient client(pool_config(pool.port()), test_hooks(sleeps), test_timeouts());
  client.connect();
  logs.finish();
  EXPECT_EQ(sleeps.delays_ms, (std::vector<int64_t>{250, 500, 1000, 2000, 4000, 4000}));
  const auto warn = pool_messages(logs.err(), "WARN");
  ASSERT_EQ(warn.size(), 6u) << logs.err();
  const std::string endpoint = "127.0.0.1:" + std::to_string(pool.port());
  for (size_t i = 0; i < warn.size(); ++i) {
    EXPECT_TRUE(glob_match(warn[i], "reconnect_failed error=\"stratum connection closed by peer *\" retry_ms=" +
                                        std::to_string(sleeps.delays_ms[i]) + " failures=" + std::to_string(i + 1) +
                                        " endpoint=" + endpoint))
        << warn[i];
  }
  EXPECT_EQ(client.endpoint_index(), 0u);
  EXPECT_EQ(client.phase(), "idle");
}

TEST(StratumReconnect, FailoverAlternatesEndpointsInTurn) {
  const int port_a = unused_local_port();
  const int port_b = unused_local_port();
  ASSERT_NE(port_a, port_b);
  // B's pool starts after the sixth failure; its first connection closes after the job.
  std::unique_ptr<PoolPeer> pool_b;
  SleepRecorder sleeps;
  sleeps.on_sleep = [&](size_t count) {
    if (count == 6) {
      PoolPeerOptions options;
      options.port = port_b;
      pool_b = std::make_unique<PoolPeer>(
          scenario({R"([{"op":"params"},{"op":"handshake"},{"op":"notify"},{"op":"close"}])"}), options);
    }
  };
  Config config = pool_config(port_a);
  config.failover_pools.push_back(PoolEndpoint{"127.0.0.1", port_b, false});
  CapturedLogs logs;
  StratumClient client(config, test_hooks(sleeps), test_timeouts());
  client.connect();
  ASSERT_TRUE(pool_b);
  // A later reconnect starts at the endpoint that worked.
  ASSERT_TRUE(wait_until([&] { return !pool_b->events("close").empty(); }));
  MiningJob job;
  ASSERT_TRUE(client.poll(job));
  logs.finish();

  const std::string a = "127.0.0.1:" + std::to_string(port_a);
  const std::string b = "127.0.0.1:" + std::to_string(port_b);
  const std::string refused = "reconnect_failed error=\"connect() failed for stratum pool\" retry_ms=";
  const std::vector<std::string> expected = {
      refused + "250 failures=1 endpoint=" + a,
      refused + "500 failures=2 endpoint=" + a,
      "failover_switch from=" + a + " to=" + b + " index=1",
      refused + "1000 failures=1 endpoint=" + b,
      refused + "2000 failures=2 endpoint=" + b,
      "failover_switch from=" + b + " to=" + a + " index=0",
      refused + "4000 failures=1 endpoint=" + a,
      refused + "4000 failures=2 endpoint=" + a,
      "failover_switch from=" + a + " to=" + b + " index=1",
  };
  auto warn = pool_messages(logs.err(), "WARN");
  ASSERT_EQ(warn.size(), expected.size() + 1) << logs.err();
  EXPECT_TRUE(glob_match(warn.back(), "connection_lost phase=poll error=\"*\" action=reconnect")) << warn.back();
  warn.pop_back();
  EXPECT_EQ(warn, expected);
  EXPECT_EQ(sleeps.delays_ms, (std::vector<int64_t>{250, 500, 1000, 2000, 4000, 4000}));

  std::vector<std::string> connected;
  for (const std::string& m : pool_messages(logs.out(), "INFO")) {
    if (m.rfind("connected ", 0) == 0) connected.push_back(m);
  }
  const std::string line = "connected host=127.0.0.1 port=" + std::to_string(port_b) + " tls=false failover_index=1";
  EXPECT_EQ(connected, (std::vector<std::string>{line, line}));
  EXPECT_EQ(client.endpoint_index(), 1u);
  EXPECT_EQ(pool_b->events("accept").size(), 2u);
}

}  // namespace
}  // namespace korvane
