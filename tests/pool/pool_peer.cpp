#include "pool/pool_peer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace korvane::testing {

namespace {

std::string make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvane-pool-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Reads the child's first stdout line ("port=N") within the timeout.
std::string read_first_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (line.empty() || line.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("test pool did not start: " + line);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) throw std::runtime_error("test pool exited before listening: " + line);
    line.push_back(c);
  }
  return line;
}

}  // namespace

PoolPeer::PoolPeer(const std::string& scenario_json, PoolPeerOptions options) : dir_(make_temp_dir()) {
  const std::string scenario_path = dir_ + "/scenario.json";
  std::ofstream(scenario_path) << scenario_json;
  std::vector<std::string> args = {KORVANE_PYTHON, std::string(KORVANE_SOURCE_DIR) + "/tests/peers/test_pool.py",
                                   "--scenario-file", scenario_path, "--record", dir_ + "/record.txt",
                                   "--port", std::to_string(options.port)};
  if (!options.tls.empty()) {
    args.insert(args.end(), {"--tls", options.tls, "--cert-dir", dir_ + "/certs"});
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) throw std::runtime_error("cannot start the test pool");
  pid_ = pid;
  stdin_fd_ = in_pipe[1];
  const std::string first = read_first_line(out_pipe[0], std::chrono::seconds(60));
  ::close(out_pipe[0]);
  if (first.rfind("port=", 0) != 0) throw std::runtime_error("unexpected test pool output: " + first);
  port_ = std::stoi(first.substr(5));
}

PoolPeer::~PoolPeer() {
  ::close(stdin_fd_);  // the pool exits when its standard input closes
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<PoolRecord> PoolPeer::records() const {
  std::vector<PoolRecord> out;
  std::ifstream in(dir_ + "/record.txt");
  std::string line;
  while (std::getline(in, line)) {
    // "recv <conn> <line>" or "event <conn> <word> [detail]"
    const size_t a = line.find(' ');
    const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos) continue;
    PoolRecord r;
    r.is_line = line.compare(0, a, "recv") == 0;
    r.connection = std::stoi(line.substr(a + 1, b - a - 1));
    r.text = line.substr(b + 1);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> PoolPeer::lines(int connection) const {
  std::vector<std::string> out;
  for (const PoolRecord& r : records()) {
    if (r.is_line && (connection < 0 || r.connection == connection)) out.push_back(r.text);
  }
  return out;
}

std::vector<PoolRecord> PoolPeer::events(const std::string& word) const {
  std::vector<PoolRecord> out;
  for (const PoolRecord& r : records()) {
    if (!r.is_line && (r.text == word || r.text.rfind(word + " ", 0) == 0)) out.push_back(r);
  }
  return out;
}

bool PoolPeer::wait_for_lines(size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (lines().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int unused_local_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace korvane::testing
