#pragma once

// Shared pieces of the pool client tests: a Config aimed at a loopback pool, short
// timeouts, the CPU challenge solver, a recording back-off sleep and log capture.

#include "app/config.h"
#include "pool/stratum_options.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace korvane::testing {

// Primary pool 127.0.0.1:port (or `host`), default shape, login "tvn1test.rig", password "x".
Config pool_config(int port, const std::string& host = "127.0.0.1");

// Timeouts far above what a loaded machine needs (a minute or two): a test
// whose scenario is a timeout sets that timeout itself.
StratumTimeouts test_timeouts();

// The challenge predicate on the CPU: BLAKE3(seed || nonce LE) has at least
// `difficulty` leading zero bits.
bool cpu_challenge_answers(const std::array<uint8_t, 32>& seed, uint64_t nonce, uint32_t difficulty);

// The first nonce from 0 for which
// BLAKE3(seed || nonce LE) has at least `difficulty` leading zero bits; throws
// the GPU solver's deadline text once the deadline has passed.
uint64_t cpu_solve_challenge(const std::array<uint8_t, 32>& seed, uint32_t difficulty,
                             std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// Records every back-off delay instead of sleeping; may run an action on each.
struct SleepRecorder {
  std::mutex mutex;
  std::vector<int64_t> delays_ms;
  std::function<void(size_t count)> on_sleep;  // called with the number of sleeps so far
  void sleep(std::chrono::milliseconds delay);
};

// Hooks with the CPU solver and the recorder's sleep.
StratumHooks test_hooks(SleepRecorder& sleeps);

// Captures what the log writer prints to stdout and stderr while it lives.
class CapturedLogs {
 public:
  CapturedLogs();
  ~CapturedLogs();
  // Ends the capture (once) and returns the texts.
  void finish();
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  bool active_ = true;
  std::string out_;
  std::string err_;
};

// Message parts of the log lines ("level=WARN ... component=<c> <message>") with
// the given level and component, in order.
std::vector<std::string> log_messages(const std::string& text, const std::string& level, const std::string& component);
// The same for component "pool".
std::vector<std::string> pool_messages(const std::string& text, const std::string& level);

}  // namespace korvane::testing

namespace korvane::testing {

// The usual connection script: parameters, handshake, one job ("job1"), then serve.
extern const std::string kServeScript;

// A scenario: connection i runs connections[i], later ones `fallback`.
std::string scenario(const std::vector<std::string>& connections, const std::string& fallback = kServeScript);

// `count` copies of a step, comma-separated, for a JSON step list.
std::string repeat(const std::string& step, int count);

std::string replace_all(std::string text, const std::string& from, const std::string& to);

// True when `text` matches `pattern`, in which '*' stands for any run of characters.
bool glob_match(const std::string& text, const std::string& pattern);

// The what() text of what `call` throws; empty when it returns.
std::string thrown_text(const std::function<void()>& call);

// Polls `done` every 10 ms until it holds; false after the timeout.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace korvane::testing
