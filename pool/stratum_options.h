#pragma once

// What a StratumClient takes from outside besides its Config: the services of
// other subsystems (challenge solver, xk gate and sizes) and the clock-facing
// settings, so that tests can drive it quickly against a loopback pool.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>

namespace korvane {

struct StratumHooks {
  // Finds a nonce for a pool challenge: BLAKE3(seed || nonce as 8 LE bytes) must
  // have at least `difficulty` leading zero bits. Throws once the deadline has
  // passed without one. Whichever thread reads the challenge calls it, so it
  // picks its GPU itself. Unset: a challenge fails the connection attempt (or
  // the operation that read it) with a clear error.
  std::function<uint64_t(const std::array<uint8_t, 32>& seed, uint32_t difficulty,
                         std::chrono::steady_clock::time_point deadline)>
      solve_challenge;
  // Whether the xk engine runs on the client's device. Any thread that waits
  // on the client may ask, so the answer is the run's own, decided once on
  // the device. Unset: xk is off.
  std::function<bool()> xk_enabled;
  // xk row counts of A and B on that device; values of 255 or less (or unset) mean 15104.
  std::function<int64_t()> xk_m;
  std::function<int64_t()> xk_n;
  // Refuses a pool shape the run cannot mine (its workspace cannot hold it) by
  // throwing std::runtime_error with the rule it breaks; called by the profile
  // check after the pool's own rules. Unset: no further check.
  std::function<void(int32_t m, int32_t n, int32_t k, int32_t rank)> check_shape;
  // The back-off sleep of the connect loop. Unset: the real clock.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Timeouts in milliseconds. Per-byte timeouts bound the silence before each byte;
// a whole line must arrive within line_ms, and a reply within its reply timeout
// however many lines come first.
struct StratumTimeouts {
  int32_t tcp_connect_ms = 10000;     // TCP connect
  int32_t tls_handshake_ms = 30000;   // whole TLS handshake
  int32_t initial_line_ms = 10000;    // wait for a line sent at connection time
  int32_t line_byte_ms = 5000;        // handshake, poll and the first phase of wait_job
  int32_t line_ms = 30000;            // one whole line outside a reply wait
  int32_t job_wait_ms = 30000;        // handshake job wait and wait_job: deadline and per byte
  int32_t reply_ms = 30000;           // reply to a request
  int32_t submit_reply_ms = 60000;    // reply to a share
  int32_t send_ms = 30000;            // writability while sending
  int32_t challenge_ms = 30000;       // whole solve of one challenge
  int32_t stop_submit_grace_ms = 10000;  // a run's stop: how long one share may wait for its answer
};

// The hardest challenge the client tries to solve. The fastest GPUs try about
// 2^35 nonces a second, so within the 30 s deadline no difficulty above 40 bits
// (2^40 tries expected) can be met; such a challenge fails at once.
inline constexpr uint32_t kMaxReachableChallengeBits = 40;

}  // namespace korvane
