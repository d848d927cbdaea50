#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace korvane::testing_support {

// Where the child's stdout and stderr go: a pipe each, or one shared pseudo-terminal.
struct Streams {
  bool stdout_terminal = false;
  bool stderr_terminal = false;
};

struct ChildResult {
  int exit_code = -1;       // -1 when the child did not exit normally or timed out
  std::string out;          // what stdout received (via its pipe)
  std::string err;          // what stderr received (via its pipe)
  std::string terminal;     // what the terminal received (raw mode: no CR added)
};

// Runs body in a forked child (which then exits 0), with the given streams; bounded
// to timeout_ms (times KORVANE_TEST_TIME_SCALE, 3 under AddressSanitizer),
// after which the child is killed. The bound only guards against a hang: a
// child on a busy machine may take many times its quiet time.
ChildResult run_child(const std::function<void()>& body, Streams streams, int timeout_ms = 600000);

// Runs the real korvane binary with args, in an environment without any
// HEADLESS_MINER_ variable and without NO_COLOR, plus env; bounded as run_child.
ChildResult run_korvane(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                        Streams streams = {}, int timeout_ms = 600000);

}  // namespace korvane::testing_support
