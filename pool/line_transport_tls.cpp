// TLS set-up of a LineTransport on its connected socket.
#include "app/log.h"
#include "pool/line_transport.h"
#include "pool/steady_clock.h"
#include "pool/tcp_connect.h"
#include "pool/tls_support.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <cerrno>
#include <stdexcept>

namespace korvane {

namespace {

std::runtime_error tls_error(const std::string& what) { return std::runtime_error(what + openssl_error_text()); }

}  // namespace

void LineTransport::SslCtxFree::operator()(ssl_ctx_st* p) const { SSL_CTX_free(p); }
void LineTransport::SslFree::operator()(ssl_st* p) const { SSL_free(p); }

void LineTransport::open_tls(const PoolEndpoint& endpoint, int32_t handshake_ms) {
  init_openssl_once();
  ERR_clear_error();
  ssl_ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!ssl_ctx_) throw tls_error("TLS context creation failed: ");
  SSL_CTX_set_min_proto_version(ssl_ctx_.get(), TLS1_2_VERSION);

  const bool insecure = tls_.insecure;
  if (insecure) {
    SSL_CTX_set_verify(ssl_ctx_.get(), SSL_VERIFY_NONE, nullptr);
    log_event(LogLevel::Warn, "pool", "tls_insecure=true certificate_verification=disabled");
  } else {
    SSL_CTX_set_verify(ssl_ctx_.get(), SSL_VERIFY_PEER, nullptr);
    if (!tls_.ca_file.empty()) {
      if (SSL_CTX_load_verify_locations(ssl_ctx_.get(), tls_.ca_file.c_str(), nullptr) != 1) {
        throw tls_error("TLS CA file load failed path=\"" + tls_.ca_file + "\": ");
      }
    } else if (SSL_CTX_set_default_verify_paths(ssl_ctx_.get()) != 1) {
      throw tls_error("TLS default verify paths unavailable: ");
    }
  }

  ssl_.reset(SSL_new(ssl_ctx_.get()));
  if (!ssl_) throw tls_error("TLS session creation failed: ");
  if (SSL_set_fd(ssl_.get(), fd_) != 1) throw tls_error("TLS socket binding failed: ");
  if (SSL_set_tlsext_host_name(ssl_.get(), endpoint.host.c_str()) != 1) throw tls_error("TLS SNI setup failed: ");
  if (!insecure && SSL_set1_host(ssl_.get(), endpoint.host.c_str()) != 1) {
    throw tls_error("TLS hostname verification setup failed: ");
  }

  // The handshake runs on the non-blocking socket against one deadline, so a pool
  // that accepts the TCP connection and then stays silent fails the attempt.
  const int32_t timeout_ms = handshake_ms;
  const int64_t deadline = steady_now_ns() + int64_t{timeout_ms} * 1000000;
  for (;;) {
    ERR_clear_error();
    const int r = SSL_connect(ssl_.get());
    if (r == 1) break;
    const int err = SSL_get_error(ssl_.get(), r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      // The error queue only says "certificate verify failed"; the verification
      // result tells an untrusted issuer from a wrong host name.
      std::string text = "TLS handshake failed: " + openssl_error_text();
      const long verify = SSL_get_verify_result(ssl_.get());
      if (!insecure && verify != X509_V_OK) {
        text += std::string(" verify_result=\"") + X509_verify_cert_error_string(verify) + "\"";
      }
      throw std::runtime_error(text);
    }
    const int64_t left_ms = (deadline - steady_now_ns()) / 1000000;
    const short events = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    const int32_t ready = left_ms > 0 ? poll_fd(fd_, events, static_cast<int32_t>(left_ms)) : 0;
    if (ready == 0) throw std::runtime_error("TLS handshake timed out timeout_ms=" + std::to_string(timeout_ms));
    if (ready < 0) throw std::runtime_error("TLS handshake failed: poll() errno=" + std::to_string(errno));
  }

  if (!insecure) {
    const long verify = SSL_get_verify_result(ssl_.get());
    if (verify != X509_V_OK) {
      throw std::runtime_error(std::string("TLS certificate verification failed: ") +
                               X509_verify_cert_error_string(verify));
    }
  }
}

}  // namespace korvane
