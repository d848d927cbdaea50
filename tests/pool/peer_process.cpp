/*
 * Starts a Python test peer as a child process with posix_spawn, after writing its scenario into a
 * fresh temporary directory, and blocks in the constructor until the peer prints its first stdout
 * line. The object keeps the write end of the child's stdin pipe, and closing it in the destructor
 * tells the peer to stop; SIGKILL follows after about two seconds. Every query re-reads the peer's
 * record file in that directory, so records, lines, events and the wait helpers see whatever the
 * peer has written so far. The wait helpers poll that file every 10 ms.
 */
#include "pool/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace korvane::testing {

namespace {

std::string make_temp_dir() {
  // mkdtemp rewrites the trailing XXXXXX in place, which is why the string's own buffer is passed;
  // the returned string names the created directory.
  std::string pattern = (std::filesystem::temp_directory_path() / "korvane-peer-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Reads the child's first stdout line (its ready line) within the timeout.
std::string read_first_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reads one byte at a time so nothing past the ready line is consumed; the loop ends only once
  // the last byte read is '\n'.
  while (line.empty() || line.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("test peer did not start: " + line);
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or interruption just loops back, and the deadline check above then throws
    // once the time is used up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    // read returns 0 at end of file, which happens when the child has exited without finishing the
    // line.
    if (::read(fd, &c, 1) != 1) throw std::runtime_error("test peer exited before it was ready: " + line);
    line.push_back(c);
  }
  return line;
}

}  // namespace

PeerProcess::PeerProcess(const std::string& script, const std::string& scenario_json,
                         const std::function<std::vector<std::string>(const std::string& dir)>& extra_args)
    : dir_(make_temp_dir()) {
  const std::string scenario_path = dir_ + "/scenario.json";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the child starts.
  std::ofstream(scenario_path) << scenario_json;
  std::vector<std::string> args = {KORVANE_PYTHON, std::string(KORVANE_SOURCE_DIR) + "/tests/peers/" + script,
                                   "--scenario-file", scenario_path, "--record", dir_ + "/record.txt"};
  // extra_args runs synchronously here, after the directory exists, so callers can build paths
  // inside it.
  for (std::string& a : extra_args(dir_)) args.push_back(std::move(a));
  std::vector<char*> argv;
  // argv points into the buffers of args, so args must stay alive and unchanged until posix_spawn
  // returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in_pipe[2];
  int out_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the child except the copies dup2'd onto fds 0 and 1,
  // which do not inherit the flag; otherwise the child would hold its own stdout write end and end
  // of file would never arrive.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  pid_t pid = -1;
  // posix_spawn takes argv[0] as a path without a PATH search, so KORVANE_PYTHON must be a path to
  // the interpreter.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) throw std::runtime_error("cannot start the test peer " + script);
  pid_ = pid;
  stdin_fd_ = in_pipe[1];
  // If this throws, construction fails and the destructor never runs for this object.
  std::string first = read_first_line(out_pipe[0], std::chrono::seconds(60));
  ::close(out_pipe[0]);
  // Drops the '\n' that read_first_line guarantees is the last byte.
  first.pop_back();
  ready_line_ = std::move(first);
}

PeerProcess::~PeerProcess() {
  ::close(stdin_fd_);  // the pool exits when its standard input closes
  int status = 0;
  // Up to 200 non-blocking reaps 10 ms apart, about 2 s, give the peer time to exit on its own.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The blocking waitpid after the kill reaps the child, so no zombie is left.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<PoolRecord> PeerProcess::records() const {
  std::vector<PoolRecord> out;
  std::ifstream in(dir_ + "/record.txt");
  std::string line;
  while (std::getline(in, line)) {
    // "recv <conn> <line>" or "event <conn> <word> [detail]"
    const size_t a = line.find(' ');
    // Example: "recv 0 hello world" gives a=4, b=6, connection 0 and text "hello world"; "event 1
    // accept" gives text "accept". A line with fewer than two spaces is skipped.
    const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos) continue;
    PoolRecord r;
    // Only the first word is compared, so any first word other than "recv" makes an event.
    r.is_line = line.compare(0, a, "recv") == 0;
    r.connection = std::stoi(line.substr(a + 1, b - a - 1));
    r.text = line.substr(b + 1);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> PeerProcess::lines(int connection) const {
  std::vector<std::string> out;
  for (const PoolRecord& r : records()) {
    // Any negative connection selects every connection.
    if (r.is_line && (connection < 0 || r.connection == connection)) out.push_back(r.text);
  }
  return out;
}

namespace {

bool has_word(const PoolRecord& r, const std::string& word) {
  // The word must stand alone or be followed by a space, so "share_ok" does not match "share_ok2";
  // received lines never match.
  return !r.is_line && (r.text == word || r.text.rfind(word + " ", 0) == 0);
}

}  // namespace

std::vector<PoolRecord> PeerProcess::events(const std::string& word) const {
  // The result of the wait is ignored, so after a timeout the verdicts found so far are returned.
  if (word == "share_ok" || word == "share_bad" || word == "share_stale") wait_for_verdicts();
  std::vector<PoolRecord> out;
  for (const PoolRecord& r : records()) {
    if (has_word(r, word)) out.push_back(r);
  }
  return out;
}

bool PeerProcess::wait_for_verdicts(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t received = 0, judged = 0;
    for (const PoolRecord& r : records()) {
      received += has_word(r, "share_received");
      judged += has_word(r, "share_ok") || has_word(r, "share_bad") || has_word(r, "share_stale");
    }
    // Also true when no share was received at all, since 0 >= 0.
    if (judged >= received) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool PeerProcess::wait_for_lines(size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // lines() with no argument counts lines from all connections.
  while (lines().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace korvane::testing
