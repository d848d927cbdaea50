#pragma once

// The legacy gateway: a local service that hands out jobs and takes proofs as
// JSON-RPC 2.0 lines, reached over a Unix-domain stream socket (or TCP when
// Config::transport is "tcp"). One connection per device run, used only by the
// run's mining thread.

#include "app/config.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace korvane {

// Longest Unix socket path that fits sockaddr_un with its terminating zero.
inline constexpr size_t kMaxGatewaySocketPath = 107;

// A request cut short because the run is stopping (GatewayConnection::shut_down).
class GatewayStoppedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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
  // `carries_share`: the request submits a share, which a stop lets finish
  // until its deadline (shut_down); any other request (a wait for a job) a
  // stop ends at once.
  template <typename MakeLine>
  std::string call(MakeLine&& make_line, bool carries_share = false) {
    const int32_t id = ++last_id_;
    begin_request(carries_share);
    send_line(make_line(id));
    std::string reply = read_line();
    end_request();
    return reply;
  }

  // Any thread: a request blocked on the socket fails now, and so does every
  // later one, with GatewayStoppedError.
  void shut_down();
  // The run is stopping. Any thread: a job request under way ends now
  // (shut_down), and every later one is refused; a share's request, under
  // way or later, is sent and its reply read until shut_down.
  void stop_waiting();

  int32_t fd() const { return fd_; }
  int32_t last_id() const { return last_id_; }

  // Longest reply line accepted (without its newline), as on the pool link.
  static constexpr size_t kMaxLineBytes = 1u << 20;

 private:
  void begin_request(bool carries_share);
  // A job reply read whole while the stop shut the socket is not used: the
  // stop cut that wait (GatewayStoppedError).
  void end_request();
  void send_line(const std::string& line);
  std::string read_line();
  // The failure of a request: GatewayStoppedError once the socket was shut.
  [[noreturn]] void fail(const std::string& message) const;

  int32_t fd_ = -1;
  int32_t last_id_ = 0;  // every request first increments it: the first id is 1
  GatewayTimeouts timeouts_;
  // Orders stop_waiting against the start and the end of a job request.
  std::mutex stop_mutex_;
  bool stopping_ = false;         // stop_waiting was called
  bool waiting_for_job_ = false;  // a request that carries no share is under way
  std::atomic<bool> shut_{false};
};

// Connects to the gateway of the configuration and logs "connected transport=...".
// A Unix socket's peer must run as this user or as root (SO_PEERCRED): /tmp is
// world-writable, so anybody could have bound the path. Throws "socket() failed",
// "socket path too long", "connect() failed for unix gateway", the timeout and
// peer texts, or those of tcp_connect.
std::unique_ptr<GatewayConnection> open_gateway_connection(const Config& config, GatewayTimeouts timeouts = {});

}  // namespace korvane
