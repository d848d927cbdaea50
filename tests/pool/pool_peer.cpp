/*
 * Starts the test pool script through PeerProcess, passing a port and, for a TLS mode, a
 * certificate directory inside the peer's temporary directory. The listening port is then read
 * from the ready line. unused_local_port asks the kernel for a free loopback port.
 */
#include "pool/pool_peer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace korvane::testing {

PoolPeer::PoolPeer(const std::string& scenario_json, PoolPeerOptions options)
    : PeerProcess("test_pool.py", scenario_json, [&](const std::string& dir) {
        std::vector<std::string> args = {"--port", std::to_string(options.port)};
        if (!options.tls.empty()) args.insert(args.end(), {"--tls", options.tls, "--cert-dir", dir + "/certs"});
        return args;
      }) {
  if (ready_line().rfind("port=", 0) != 0) throw std::runtime_error("unexpected test pool output: " + ready_line());
  // Example: "port=40123" gives substr(5) "40123" and port 40123; the prefix check above ensures
  // that shape.
  port_ = std::stoi(ready_line().substr(5));
}

int unused_local_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname reads back the chosen number, and the socket is
  // closed again before returning.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace korvane::testing
