// Byte and line transport of StratumClient over plain TCP or TLS. The socket is
// non-blocking once connected: every read and write first waits for readiness
// with poll(), so each timeout bounds the silence of the peer.
#include "pool/stratum_client.h"
#include "pool/steady_clock.h"
#include "pool/tcp_connect.h"
#include "pool/tls_support.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace korvane {

namespace {

std::string errno_text(int err) { return std::to_string(err) + " (" + std::strerror(err) + ")"; }

}  // namespace

bool StratumClient::wait_readable(int32_t timeout_ms) {
  if (ssl_ && SSL_pending(ssl_.get()) > 0) return true;
  const int32_t revents = poll_fd(fd_, POLLIN, timeout_ms);
  if (revents < 0) throw StratumConnectionError("poll(read) failed errno=" + errno_text(errno));
  // A hang-up or error counts as readable: the read that follows reports it.
  return (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool StratumClient::wait_writable(int32_t timeout_ms) {
  const int32_t revents = poll_fd(fd_, POLLOUT, timeout_ms);
  if (revents < 0) throw StratumConnectionError("poll(write) failed errno=" + errno_text(errno));
  return (revents & (POLLOUT | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void StratumClient::read_byte(char& out, int32_t timeout_ms, size_t partial_len) {
  auto fail = [&](const std::string& message) {
    return StratumConnectionError(describe_failure(message, partial_len, timeout_ms));
  };
  for (;;) {
    if (!wait_readable(timeout_ms)) throw fail("stratum recv timeout");
    if (ssl_) {
      ERR_clear_error();
      const int r = SSL_read(ssl_.get(), &out, 1);
      if (r > 0) return;
      const int err = SSL_get_error(ssl_.get(), r);
      if (err == SSL_ERROR_WANT_READ) continue;
      if (err == SSL_ERROR_WANT_WRITE) {
        if (!wait_writable(timeout_ms)) throw fail("TLS read timed out waiting writable");
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN) throw fail("TLS connection closed by peer");
      throw fail("TLS read failed ssl_error=" + std::to_string(err) + " openssl=\"" + openssl_error_text() + "\"");
    }
    const ssize_t r = ::recv(fd_, &out, 1, 0);
    if (r == 1) return;
    if (r == 0) throw fail("stratum connection closed by peer");
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    throw fail("stratum recv() failed errno=" + errno_text(errno));
  }
}

std::string StratumClient::read_line(int32_t timeout_ms) {
  std::string line;
  for (;;) {
    char c = 0;
    read_byte(c, timeout_ms, line.size());
    if (c == '\n') return line;
    if (line.size() >= kMaxLineBytes) {
      throw StratumConnectionError(describe_failure(
          "stratum line exceeds " + std::to_string(kMaxLineBytes) + " bytes", line.size(), timeout_ms));
    }
    line.push_back(c);
  }
}

void StratumClient::send_line(const std::string& line) {
  const int32_t timeout = timeouts_.send_ms;
  const size_t total = line.size();
  size_t sent = 0;
  auto fail = [&](const std::string& message) {
    return StratumConnectionError(describe_failure(message, 0, timeout));
  };
  auto counts = [&] { return " sent=" + std::to_string(sent) + " total=" + std::to_string(total); };
  while (sent < total) {
    if (ssl_) {
      const int chunk = static_cast<int>(std::min<size_t>(total - sent, INT_MAX));
      ERR_clear_error();
      const int r = SSL_write(ssl_.get(), line.data() + sent, chunk);
      if (r > 0) {
        sent += static_cast<size_t>(r);
        continue;
      }
      const int err = SSL_get_error(ssl_.get(), r);
      if (err == SSL_ERROR_WANT_READ) {
        if (!wait_readable(timeout)) throw fail("TLS write timed out waiting readable");
        continue;
      }
      if (err == SSL_ERROR_WANT_WRITE) {
        if (!wait_writable(timeout)) throw fail("TLS write timed out waiting writable");
        continue;
      }
      throw fail("TLS write failed ssl_error=" + std::to_string(err) + " openssl=\"" + openssl_error_text() +
                 "\"" + counts());
    }
    const ssize_t r = ::send(fd_, line.data() + sent, total - sent, MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_writable(timeout)) throw fail("stratum send() timed out waiting writable" + counts());
      continue;
    }
    const int err = r < 0 ? errno : 0;
    throw fail("stratum send() failed errno=" + errno_text(err) + counts());
  }
}

std::string StratumClient::describe_failure(const std::string& message, size_t partial_len,
                                            int32_t timeout_ms) const {
  const PoolEndpoint& ep = endpoints_[endpoint_index_];
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string out = message;
  out += " phase=" + phase_;
  out += " endpoint=" + ep.host + ":" + std::to_string(ep.port);
  out += " fd=" + std::to_string(fd_);
  out += " timeout_ms=" + std::to_string(timeout_ms);
  out += " partial_line_bytes=" + std::to_string(partial_len);
  out += std::string(" has_job=") + flag(state_.has_job);
  out += std::string(" has_mining_params=") + flag(state_.has_mining_params);
  out += std::string(" has_challenge=") + flag(state_.has_challenge);
  out += " pending_responses=" + std::to_string(pending_responses_.size());
  if (fd_ >= 0) {
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error != 0) {
      out += " so_error=" + errno_text(so_error);
    }
  }
  if (connected_at_ns_ != 0) {
    out += " connected_ms=" + std::to_string((steady_now_ns() - connected_at_ns_) / 1000000);
  }
  return out;
}

void StratumClient::close_transport() {
  if (ssl_) {
    SSL_shutdown(ssl_.get());
    ssl_.reset();
  }
  ssl_ctx_.reset();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace korvane
