#include "pool/gateway_connection.h"

#include "app/log.h"
#include "pool/steady_clock.h"
#include "pool/tcp_connect.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace korvane {

namespace {

// Closes the descriptor unless released; keeps the opening path exception-safe.
class FdGuard {
 public:
  explicit FdGuard(int32_t fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int32_t get() const { return fd_; }
  int32_t release() {
    const int32_t fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int32_t fd_;
};

void set_send_timeout(int32_t fd, int32_t timeout_ms) {
  timeval tv{};
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>(timeout_ms % 1000) * 1000;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    throw std::runtime_error("setsockopt(SO_SNDTIMEO) failed for gateway: " + std::string(std::strerror(errno)));
  }
}

// The process on the other end must be this user or root.
void check_gateway_peer(int32_t fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
    throw std::runtime_error("unable to read unix gateway peer credentials: " + std::string(std::strerror(errno)));
  }
  const uid_t self = ::geteuid();
  if (cred.uid != self && cred.uid != 0) {
    throw std::runtime_error("untrusted unix gateway peer uid=" + std::to_string(cred.uid) +
                             " pid=" + std::to_string(cred.pid) + " expected uid=" + std::to_string(self) + " or 0");
  }
}

int32_t connect_unix_gateway(const std::string& path, const GatewayTimeouts& timeouts) {
  FdGuard fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw std::runtime_error("socket() failed");
  sockaddr_un addr{};
  if (path.size() > kMaxGatewaySocketPath) throw std::runtime_error("socket path too long");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // A blocking Unix connect waits for room in the listener's backlog for at
  // most the send timeout, then fails with EAGAIN.
  set_send_timeout(fd.get(), timeouts.connect_ms);
  int rc = 0;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EAGAIN) {
      throw std::runtime_error("connect() timed out for unix gateway timeout_ms=" +
                               std::to_string(timeouts.connect_ms));
    }
    throw std::runtime_error("connect() failed for unix gateway");
  }
  check_gateway_peer(fd.get());
  set_send_timeout(fd.get(), timeouts.send_ms);
  return fd.release();
}

}  // namespace

GatewayConnection::~GatewayConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void GatewayConnection::shut_down() {
  shut_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void GatewayConnection::stop_waiting() {
  const std::lock_guard<std::mutex> lock(stop_mutex_);
  stopping_ = true;
  // Between requests (an attempt being mined) the connection stays open for
  // the share that attempt may find.
  if (waiting_for_job_) shut_down();
}

void GatewayConnection::begin_request(bool carries_share) {
  const std::lock_guard<std::mutex> lock(stop_mutex_);
  if (stopping_ && !carries_share) shut_down();
  if (shut_) fail("request not sent");
  waiting_for_job_ = !carries_share;
}

void GatewayConnection::end_request() {
  const std::lock_guard<std::mutex> lock(stop_mutex_);
  const bool cut = waiting_for_job_ && shut_;
  waiting_for_job_ = false;
  if (cut) fail("job reply not used");
}

void GatewayConnection::fail(const std::string& message) const {
  if (shut_) throw GatewayStoppedError("gateway connection shut: the run is stopping (" + message + ")");
  throw std::runtime_error(message);
}

void GatewayConnection::send_line(const std::string& line) {
  const std::string wire = line + "\n";
  size_t sent = 0;
  while (sent < wire.size()) {
    const ssize_t n = ::send(fd_, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("send() failed");
    sent += static_cast<size_t>(n);
  }
}

std::string GatewayConnection::read_line() {
  const int64_t deadline = steady_now_ns() + int64_t{timeouts_.reply_ms} * 1000000;
  std::string line;
  for (;;) {
    const int64_t left_ms = (deadline - steady_now_ns()) / 1000000;
    const int32_t ready = left_ms > 0 ? poll_fd(fd_, POLLIN, static_cast<int32_t>(left_ms)) : 0;
    if (ready < 0) fail("gateway poll failed: " + std::string(std::strerror(errno)));
    if (ready == 0) {
      fail("gateway reply timed out timeout_ms=" + std::to_string(timeouts_.reply_ms) +
           " partial_line_bytes=" + std::to_string(line.size()));
    }
    char c = 0;
    ssize_t n = 0;
    do {
      n = ::recv(fd_, &c, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) fail("gateway closed connection");
    if (c == '\n') return line;
    if (line.size() >= kMaxLineBytes) fail("gateway reply line exceeds " + std::to_string(kMaxLineBytes) + " bytes");
    line.push_back(c);
  }
}

std::unique_ptr<GatewayConnection> open_gateway_connection(const Config& config, GatewayTimeouts timeouts) {
  if (config.transport == "tcp") {
    const int32_t port = config.port & 0xffff;
    FdGuard fd(tcp_connect(config.host, port, "tcp gateway", timeouts.connect_ms));
    set_send_timeout(fd.get(), timeouts.send_ms);
    auto connection = std::make_unique<GatewayConnection>(fd.get(), timeouts);
    fd.release();
    log_info("gateway", "connected transport=tcp host=" + config.host + " port=" + std::to_string(port));
    return connection;
  }
  FdGuard fd(connect_unix_gateway(config.socket_path, timeouts));
  auto connection = std::make_unique<GatewayConnection>(fd.get(), timeouts);
  fd.release();
  log_info("gateway", "connected transport=uds path=" + config.socket_path);
  return connection;
}

}  // namespace korvane
