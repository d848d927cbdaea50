#include "pool/tls_ca_file.h"

#include "pool/tls_support.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace korvane {
namespace {

bool any_tls_endpoint(const Config& config) {
  if (!config.pool.empty() && config.tls) return true;
  for (const PoolEndpoint& endpoint : config.failover_pools) {
    if (endpoint.tls) return true;
  }
  return false;
}

[[noreturn]] void refuse(const Config& config, const std::string& reason) {
  throw std::runtime_error(std::string(config.tls_ca_file_source) + " '" + config.tls_ca_file + "' " + reason);
}

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

}  // namespace

void check_tls_ca_file(const Config& config) {
  const std::string& path = config.tls_ca_file;
  if (path.empty() || config.tls_insecure || !any_tls_endpoint(config)) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    refuse(config, err == ENOENT ? "does not exist" : std::string("cannot be read: ") + std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) refuse(config, "is not a file");
  if (st.st_size == 0) refuse(config, "is empty");
  // The same load every verified connection does.
  init_openssl_once();
  ERR_clear_error();
  const std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw std::runtime_error("TLS context creation failed: " + openssl_error_text());
  if (SSL_CTX_load_verify_locations(ctx.get(), path.c_str(), nullptr) != 1) {
    refuse(config, "holds no PEM certificate the TLS library can load: " + openssl_error_text());
  }
}

}  // namespace korvane
