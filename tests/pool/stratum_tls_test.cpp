// TLS against the loopback pool with certificates made for the test, and the
// connect and handshake timeouts. A failing primary endpoint fails over to a plain
// pool, so each case ends with a connection.
#include "pool/pool_peer.h"
#include "pool/pool_test_support.h"
#include "pool/stratum_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvane {
namespace {

using namespace korvane::testing;

enum class CaFile { TestCa, None, Missing };

struct TlsCase {
  const char* name;
  const char* pool_tls;  // certificate the pool presents
  const char* host;
  CaFile ca_file;
  bool insecure;
  std::string error;  // reconnect_failed error glob; empty: the TLS pool is used
};

// A loopback listener that completes TCP handshakes and never says anything; with
// `full` its backlog is filled so that further connects are never answered.
class SilentListener {
 public:
  explicit SilentListener(bool full) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, full ? 0 : 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (full) {
      filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
      EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    }
  }
  ~SilentListener() {
    if (filler_ >= 0) ::close(filler_);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

struct FallbackRun {
  std::unique_ptr<StratumClient> client;
  std::vector<std::string> warn;  // WARN messages of the connect
  std::vector<std::string> info;  // INFO messages of the connect
};

// Connects with `primary` first and a plain pool as failover.
FallbackRun connect_with_fallback(const PoolEndpoint& primary, Config config, StratumTimeouts timeouts,
                                  const PoolPeer& fallback, SleepRecorder& sleeps) {
  config.pool = primary.host;
  config.stratum_port = primary.port;
  config.tls = primary.tls;
  config.failover_pools = {PoolEndpoint{"127.0.0.1", fallback.port(), false}};
  FallbackRun run;
  CapturedLogs logs;
  run.client = std::make_unique<StratumClient>(config, test_hooks(sleeps), timeouts);
  run.client->connect();
  logs.finish();
  run.warn = pool_messages(logs.err(), "WARN");
  run.info = pool_messages(logs.out(), "INFO");
  return run;
}

TEST(StratumTls, CertificateChecks) {
  const std::string insecure_warn = "tls_insecure=true certificate_verification=disabled";
  const TlsCase cases[] = {
      {"CA file verifies localhost", "ca", "localhost", CaFile::TestCa, false, ""},
      {"CA file verifies the IP address", "ca", "127.0.0.1", CaFile::TestCa, false, ""},
      {"default trust store does not know the test CA", "ca", "localhost", CaFile::None, false,
       "TLS handshake failed: *certificate verify failed* verify_result=\"unable to get local issuer certificate\""},
      {"wrong host name", "wronghost", "localhost", CaFile::TestCa, false,
       "TLS handshake failed: *certificate verify failed* verify_result=\"hostname mismatch\""},
      {"self-signed", "selfsigned", "localhost", CaFile::TestCa, false,
       "TLS handshake failed: *certificate verify failed* verify_result=\"self-signed certificate\""},
      {"missing CA path", "ca", "localhost", CaFile::Missing, false,
       "TLS CA file load failed path=\"/nonexistent/korvane-ca.pem\": *"},
      {"insecure accepts self-signed and never reads the CA file", "selfsigned", "localhost", CaFile::Missing, true,
       ""},
      {"insecure accepts a wrong host name", "wronghost", "localhost", CaFile::None, true, ""},
  };
  for (const TlsCase& c : cases) {
    SCOPED_TRACE(c.name);
    PoolPeerOptions options;
    options.tls = c.pool_tls;
    PoolPeer tls_pool(scenario({}), options);
    PoolPeer plain_pool(scenario({}));
    Config config = pool_config(0);
    config.tls_insecure = c.insecure;
    config.tls_ca_file = c.ca_file == CaFile::TestCa    ? tls_pool.ca_file()
                         : c.ca_file == CaFile::Missing ? "/nonexistent/korvane-ca.pem"
                                                        : "";
    SleepRecorder sleeps;
    const FallbackRun run =
        connect_with_fallback(PoolEndpoint{c.host, tls_pool.port(), true}, config, test_timeouts(), plain_pool, sleeps);
    const auto& warn = run.warn;
    if (c.error.empty()) {
      EXPECT_EQ(run.client->endpoint_index(), 0u);
      EXPECT_EQ(tls_pool.lines().size(), 3u);  // the handshake went over TLS
      EXPECT_EQ(run.info[0], std::string("connected host=") + c.host + " port=" + std::to_string(tls_pool.port()) +
                                 " tls=true");
      EXPECT_EQ(warn, c.insecure ? std::vector<std::string>{insecure_warn} : std::vector<std::string>{})
          << ::testing::PrintToString(warn);
      continue;
    }
    EXPECT_EQ(run.client->endpoint_index(), 1u);
    EXPECT_EQ(sleeps.delays_ms, (std::vector<int64_t>{250, 500}));
    ASSERT_EQ(warn.size(), 3u) << ::testing::PrintToString(warn);
    const std::string endpoint = std::string(c.host) + ":" + std::to_string(tls_pool.port());
    // The error is a quoted value: the quotes inside it are written as \x22.
    EXPECT_TRUE(glob_match(warn[0], "reconnect_failed error=\"" + replace_all(c.error, "\"", "\\x22") +
                                        "\" retry_ms=250 failures=1 endpoint=" + endpoint))
        << warn[0];
    EXPECT_TRUE(tls_pool.lines().empty());
  }
}

TEST(StratumTls, SilentPeersTimeOut) {
  const struct {
    const char* name;
    bool full_backlog;
    bool tls;
    std::string error;
  } cases[] = {
      {"TCP connect never answered", true, false, "connect() timed out for stratum pool timeout_ms=300"},
      {"TLS handshake never answered", false, true, "TLS handshake timed out timeout_ms=300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentListener silent(c.full_backlog);
    PoolPeer plain_pool(scenario({}));
    StratumTimeouts timeouts = test_timeouts();
    timeouts.tcp_connect_ms = 300;
    timeouts.tls_handshake_ms = 300;
    SleepRecorder sleeps;
    const auto start = std::chrono::steady_clock::now();
    const FallbackRun run = connect_with_fallback(PoolEndpoint{"127.0.0.1", silent.port(), c.tls}, pool_config(0),
                                                  timeouts, plain_pool, sleeps);
    const auto& warn = run.warn;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // not the default 60 s
    ASSERT_EQ(warn.size(), 3u) << ::testing::PrintToString(warn);
    EXPECT_EQ(warn[0], "reconnect_failed error=\"" + c.error + "\" retry_ms=250 failures=1 endpoint=127.0.0.1:" +
                           std::to_string(silent.port()));
    EXPECT_EQ(run.client->endpoint_index(), 1u);
  }
}

TEST(StratumTls, LostTlsConnectionIsReconnected) {
  PoolPeerOptions options;
  options.tls = "ca";
  PoolPeer pool(scenario({R"([{"op":"params"},{"op":"handshake"},{"op":"notify"},{"op":"close"}])"},
                         R"([{"op":"params"},{"op":"handshake"},{"op":"notify","job_id":"job2"},{"op":"serve"}])"),
                options);
  Config config = pool_config(pool.port(), "localhost");
  config.tls = true;
  config.tls_ca_file = pool.ca_file();
  SleepRecorder sleeps;
  StratumClient client(config, test_hooks(sleeps), test_timeouts());
  client.connect();
  ASSERT_TRUE(wait_until([&] { return !pool.events("close").empty(); }));
  CapturedLogs logs;
  MiningJob job;
  ASSERT_TRUE(client.poll(job));
  const std::string reply = client.submit(job, "AAAA");
  logs.finish();
  EXPECT_EQ(job.job_id, "job2");
  EXPECT_EQ(reply, R"({"id":7,"result":true,"error":null})");
  const auto warn = pool_messages(logs.err(), "WARN");
  ASSERT_EQ(warn.size(), 1u) << logs.err();
  EXPECT_TRUE(glob_match(warn[0], "connection_lost phase=poll error=\"TLS * phase=poll endpoint=localhost:* action=reconnect"))
      << warn[0];
}

}  // namespace
}  // namespace korvane
