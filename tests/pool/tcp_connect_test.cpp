/*
 * Checks tcp_connect in two ways: that each failure names its cause in the exception text, and
 * that a successful call returns a blocking socket marked close-on-exec.
 */
#include "pool/tcp_connect.h"
#include "pool/pool_peer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace korvane {
namespace {

TEST(TcpConnect, FailuresNameTheCause) {
  const int refused = testing::unused_local_port();
  const struct {
    const char* host;
    const char* error;
  } cases[] = {
      {"::1", "unable to resolve host: ::1"},  // IPv4 only
      {"127.0.0.1", "connect() failed for stratum pool"},
  };
  for (const auto& c : cases) {
    try {
      ::close(tcp_connect(c.host, refused, "stratum pool", 1000));
      ADD_FAILURE() << c.host << " connected";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(TcpConnect, ReturnsABlockingConnectedSocket) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The zeroed address leaves port 0, so bind picks a free port, which getsockname then reads
  // back.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The backlog lets the connect complete without an accept.
  ASSERT_EQ(::listen(listener, 4), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int fd = tcp_connect("localhost", ntohs(addr.sin_port), "test", 1000);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fd);
  ::close(listener);
}

}  // namespace
}  // namespace korvane
