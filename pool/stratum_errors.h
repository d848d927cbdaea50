#pragma once

#include <stdexcept>

namespace korvane {

// A failure of the pool transport (timeout, peer closed, socket, readiness or TLS
// I/O error, silence while waiting for the first job). Job access and submission
// answer it with a reconnect.
class StratumConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The pool answered a request with an error.
class StratumResponseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Carried by StratumClient::submit's dropped reply when the pool refused the
// share (an error reply), so that a refusal can be told from a lost connection.
inline constexpr char kRefusedMark[] = "\"refused\":true";

}  // namespace korvane
