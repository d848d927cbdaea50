#include "app/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>

extern char** environ;

namespace korvane::testing_support {

namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (pipe(fds) != 0) fds[0] = fds[1] = -1;
  }
};

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

ChildResult run_child(const std::function<void()>& body, Streams streams, int timeout_ms) {
  ChildResult result;
  int master = -1;
  int slave = -1;
  if (streams.stdout_terminal || streams.stderr_terminal) {
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) return result;
  }
  Pipe out;
  Pipe err;
  std::cout.flush();
  std::cerr.flush();
  const pid_t pid = fork();
  if (pid == 0) {
    if (slave >= 0) {
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
    }
    dup2(streams.stdout_terminal ? slave : out.fds[1], 1);
    dup2(streams.stderr_terminal ? slave : err.fds[1], 2);
    for (int fd : {master, slave, out.fds[0], out.fds[1], err.fds[0], err.fds[1]}) {
      if (fd > 2) close(fd);
    }
    body();
    std::cout.flush();
    std::cerr.flush();
    _exit(0);
  }
  close_fd(slave);
  close_fd(out.fds[1]);
  close_fd(err.fds[1]);
  if (pid < 0) {
    close_fd(master);
    close_fd(out.fds[0]);
    close_fd(err.fds[0]);
    return result;
  }

  struct Source {
    int fd;
    std::string* sink;
  };
  std::vector<Source> open{{out.fds[0], &result.out}, {err.fds[0], &result.err}};
  if (master >= 0) open.push_back({master, &result.terminal});
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t{timeout_ms} * KORVANE_TEST_TIME_SCALE);
  bool timed_out = false;
  while (!open.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    std::vector<pollfd> fds;
    for (const Source& s : open) fds.push_back({s.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) continue;
    for (size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(open[i].fd, buf, sizeof(buf));
      if (n > 0) {
        open[i].sink->append(buf, static_cast<size_t>(n));
      } else {  // end of file, or EIO once the terminal's last writer is gone
        close(open[i].fd);
        open.erase(open.begin() + static_cast<long>(i));
      }
    }
  }
  for (Source& s : open) close(s.fd);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

ChildResult run_korvane(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                        Streams streams, int timeout_ms) {
  // Everything the child needs is built before fork.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("HEADLESS_MINER_", 0) == 0 || entry.rfind("NO_COLOR=", 0) == 0) continue;
    // A variable the test sets replaces the inherited one: getenv reads the first.
    if (env.count(entry.substr(0, entry.find('='))) != 0) continue;
    env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_text{KORVANE_BINARY_PATH};
  arg_text.insert(arg_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : arg_text) argv.push_back(s.data());
  argv.push_back(nullptr);
  return run_child([&] {
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }, streams, timeout_ms);
}

}  // namespace korvane::testing_support
