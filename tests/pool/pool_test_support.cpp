/*
 * Shared helpers for the pool tests: a client Config with generous timeouts, a CPU solver for the
 * BLAKE3 leading-zero challenge, hooks that record sleep delays instead of waiting, capture of
 * stdout and stderr with parsing of structured log lines, and small string builders for peer
 * scenarios. A global gtest environment ignores SIGPIPE before any test runs, so that writing to a
 * peer that has closed its socket gives an error instead of ending the test process.
 */
#include "pool/pool_test_support.h"

#include "app/log.h"
#include "proof/challenge_solver.h"

#include <blake3.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <thread>

namespace korvane::testing {

namespace {

// The program ignores SIGPIPE in main; the tests run the client without main.
struct IgnoreSigpipe : ::testing::Environment {
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};
// Registration happens during static initialisation, and gtest takes ownership of the environment
// object.
const auto* const kIgnoreSigpipe = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

}  // namespace

Config pool_config(int port, const std::string& host) {
  Config c;
  c.pool = host;
  c.stratum_port = port;
  c.pool_given = true;
  c.login = "tvn1test.rig";
  c.password = "x";
  return c;
}

StratumTimeouts test_timeouts() {
  // Far above what a busy machine needs: a test whose scenario is a timeout
  // sets that one itself.
  StratumTimeouts t;
  // All values are milliseconds.
  t.tcp_connect_ms = 60000;
  t.tls_handshake_ms = 60000;
  t.initial_line_ms = 60000;
  t.line_byte_ms = 60000;
  t.line_ms = 120000;
  t.job_wait_ms = 60000;
  t.reply_ms = 60000;
  t.submit_reply_ms = 120000;
  t.send_ms = 60000;
  t.stop_submit_grace_ms = 60000;
  return t;
}

bool cpu_challenge_answers(const std::array<uint8_t, 32>& seed, uint64_t nonce, uint32_t difficulty) {
  uint8_t input[40];
  std::copy(seed.begin(), seed.end(), input);
  // The input is the 32-byte seed followed by the nonce in little-endian order.
  for (int i = 0; i < 8; ++i) input[32 + i] = static_cast<uint8_t>(nonce >> (8 * i));
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, input, sizeof(input));
  uint8_t digest[32];
  blake3_hasher_finalize(&h, digest, sizeof(digest));
  uint32_t zeros = 0;
  for (uint8_t byte : digest) {
    if (byte != 0) {
      // clz works on the byte widened to 32 bits, hence the minus 24. Example: a digest starting
      // 00 1f gives 8 + (27 - 24) = 11 zero bits.
      zeros += static_cast<uint32_t>(__builtin_clz(byte) - 24);
      break;
    }
    zeros += 8;
  }
  return zeros >= difficulty;
}

uint64_t cpu_solve_challenge(const std::array<uint8_t, 32>& seed, uint32_t difficulty,
                             std::chrono::steady_clock::time_point deadline) {
  for (uint64_t nonce = 0;; ++nonce) {
    // The clock is read only once per 65536 nonces (at 65535, 131071, ...), so the deadline can be
    // overrun by up to that many hashes.
    if ((nonce & 0xFFFF) == 0xFFFF && std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error(kChallengeDeadlineText);
    }
    if (cpu_challenge_answers(seed, nonce, difficulty)) return nonce;
  }
}

void SleepRecorder::sleep(std::chrono::milliseconds delay) {
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    delays_ms.push_back(delay.count());
    count = delays_ms.size();
  }
  // The callback runs after the lock is released and receives the 1-based count of recorded
  // sleeps; no real wait happens here.
  if (on_sleep) on_sleep(count);
}

StratumHooks test_hooks(SleepRecorder& sleeps) {
  StratumHooks hooks;
  hooks.solve_challenge = cpu_solve_challenge;
  // The hook keeps a reference, so the recorder must outlive the returned hooks.
  hooks.sleep = [&sleeps](std::chrono::milliseconds d) { sleeps.sleep(d); };
  return hooks;
}

CapturedLogs::CapturedLogs() {
  // Colour is switched off so log lines hold plain key=value text for log_messages.
  log_color_mode = ColorMode::Never;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
}

CapturedLogs::~CapturedLogs() { finish(); }

void CapturedLogs::finish() {
  // Acts only once, so an explicit call followed by the destructor's call is harmless.
  if (!active_) return;
  active_ = false;
  out_ = ::testing::internal::GetCapturedStdout();
  err_ = ::testing::internal::GetCapturedStderr();
}

std::vector<std::string> pool_messages(const std::string& text, const std::string& level) {
  return log_messages(text, level, "pool");
}

std::vector<std::string> log_messages(const std::string& text, const std::string& level,
                                      const std::string& component_name) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  // Both keys include their surrounding spaces, so neither can match at the very start of a line
  // or inside a longer name.
  const std::string level_key = " level=" + level + " ";
  const std::string component = " component=" + component_name + " ";
  while (std::getline(in, line)) {
    const size_t at = line.find(component);
    if (line.find(level_key) == std::string::npos || at == std::string::npos) continue;
    // Example: "... level=INFO component=pool difficulty_set difficulty=2000.00" yields
    // "difficulty_set difficulty=2000.00".
    out.push_back(line.substr(at + component.size()));
  }
  return out;
}

}  // namespace korvane::testing

namespace korvane::testing {

const std::string kServeScript = R"([{"op":"params"},{"op":"handshake"},{"op":"notify"},{"op":"serve"}])";

std::string scenario(const std::vector<std::string>& connections, const std::string& fallback) {
  std::string out = R"({"connections":[)";
  for (size_t i = 0; i < connections.size(); ++i) out += (i ? "," : "") + connections[i];
  // Example: connections {A,B} and fallback F give {"connections":[A,B],"default":F}.
  return out + R"(],"default":)" + fallback + "}";
}

std::string repeat(const std::string& step, int count) {
  std::string out;
  // A count of zero or less gives an empty string.
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + step;
  return out;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so replacing "a" with "aa" in "aa" gives "aaaa"
  // instead of looping.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool glob_match(const std::string& text, const std::string& pattern) {
  // Iterative wildcard match with backtracking to the last '*'.
  size_t t = 0, p = 0, star = std::string::npos, mark = 0;
  // Trace for "abcd" against "a*d": 'a' matches, '*' records star=1 and mark=1, 'b' and 'c' fail
  // against 'd' and retry from mark 2 and then 3, and 'd' matches, so the result is true.
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string thrown_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    // Only std::exception subclasses are caught; any other thrown type propagates.
    return e.what();
  }
  return "";
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // done is checked before the deadline, so a condition that holds when time runs out still
  // returns true.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace korvane::testing
