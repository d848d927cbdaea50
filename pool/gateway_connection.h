#pragma once

// The legacy gateway: a local service that hands out jobs and takes proofs as
// JSON-RPC 2.0 lines, reached over a Unix-domain stream socket (or TCP when
// Config::transport is "tcp"). One connection per device run, used only by the
// run's mining thread.

#include "app/config.h"

#include <cstdint>
#include <memory>
#include <string>

namespace korvane {

// Longest Unix socket path that fits sockaddr_un with its terminating zero.
inline constexpr size_t kMaxGatewaySocketPath = 107;

struct GatewayTimeouts {
  int32_t connect_ms = 10000;  // connecting, TCP or Unix (a full listen backlog)
  int32_t send_ms = 30000;     // each send call of a request line
  int32_t reply_ms = 60000;    // the whole reply line
};

class GatewayConnection {
 public:
  GatewayConnection(int32_t fd, GatewayTimeouts timeouts) : fd_(fd), timeouts_(timeouts) {}
  ~GatewayConnection();
  GatewayConnection(const GatewayConnection&) = delete;
  GatewayConnection& operator=(const GatewayConnection&) = delete;

  // Takes the next id, sends the line make_line(id) with a newline and returns
  // the reply line without its newline (a carriage return before it stays).
  template <typename MakeLine>
  std::string call(MakeLine&& make_line) {
    const int32_t id = ++last_id_;
    send_line(make_line(id));
    return read_line();
  }

  int32_t fd() const { return fd_; }
  int32_t last_id() const { return last_id_; }

 private:
  void send_line(const std::string& line);
  std::string read_line();

  int32_t fd_ = -1;
  int32_t last_id_ = 0;  // every request first increments it: the first id is 1
  GatewayTimeouts timeouts_;
};

// Connects to the gateway of the configuration and logs "connected transport=...".
// A Unix socket's peer must run as this user or as root (SO_PEERCRED): /tmp is
// world-writable, so anybody could have bound the path. Throws "socket() failed",
// "socket path too long", "connect() failed for unix gateway", the timeout and
// peer texts, or those of tcp_connect.
std::unique_ptr<GatewayConnection> open_gateway_connection(const Config& config, GatewayTimeouts timeouts = {});

}  // namespace korvane
