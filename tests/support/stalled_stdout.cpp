#include "support/stalled_stdout.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace korvane::test {

namespace {

constexpr int kPipeBytes = 4096;

std::string failed(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

// Writes filler until the pipe takes no more: whole pages first, then single
// bytes (a write of up to 4 KiB is all or nothing, so a page may still have room).
bool fill(int fd, size_t& bytes) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  const std::string filler(kPipeBytes, '.');
  size_t size = filler.size();
  for (;;) {
    const ssize_t n = ::write(fd, filler.data(), size);
    if (n > 0) {
      bytes += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (size == 1) break;
      size = 1;
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Whether /proc shows thread `tid` of this process in the call ("running"
// while it runs; "<number> <first argument in hex> ..." while it waits).
bool in_syscall(const std::string& tid, long number, long first_arg) {
  std::ifstream in("/proc/self/task/" + tid + "/syscall");
  std::string call;
  std::string arg;
  if (!(in >> call >> arg) || call == "running") return false;
  if (std::strtol(call.c_str(), nullptr, 10) != number) return false;
  return first_arg < 0 || std::strtol(arg.c_str(), nullptr, 16) == first_arg;
}

std::vector<std::string> threads() {
  std::vector<std::string> tids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') tids.emplace_back(entry->d_name);
    }
    ::closedir(dir);
  }
  return tids;
}

}  // namespace

StdoutOnFullPipe::StdoutOnFullPipe() {
  std::fflush(stdout);  // what stdio holds belongs to the real stdout
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = failed("pipe2");
    return;
  }
  read_end_ = fds[0];
  write_end_ = fds[1];
  if (::fcntl(write_end_, F_SETPIPE_SZ, kPipeBytes) < 0) {
    error_ = failed("F_SETPIPE_SZ");
    return;
  }
  if (!fill(write_end_, filler_left_)) {
    error_ = failed("filling the pipe");
    return;
  }
  saved_stdout_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (saved_stdout_ < 0) {
    error_ = failed("saving stdout");
    return;
  }
  if (::dup2(write_end_, 1) < 0) error_ = failed("dup2");
}

StdoutOnFullPipe::~StdoutOnFullPipe() {
  if (saved_stdout_ >= 0) {
    ::dup2(saved_stdout_, 1);
    ::close(saved_stdout_);
  }
  if (write_end_ >= 0) ::close(write_end_);
  if (read_end_ < 0) return;
  // A write that had begun holds the pipe until it is done: read it out.
  char buf[kPipeBytes];
  for (;;) {
    const ssize_t n = ::read(read_end_, buf, sizeof buf);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  ::close(read_end_);
}

std::string StdoutOnFullPipe::read_until(const std::vector<std::string>& texts, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto holds_all = [&] {
    return std::all_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return written_.find(t) != std::string::npos; });
  };
  while (read_end_ >= 0 && !holds_all()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{read_end_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready <= 0) continue;  // EINTR or the deadline: the loop looks again
    char buf[kPipeBytes];
    const ssize_t n = ::read(read_end_, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    const size_t skip = std::min(filler_left_, static_cast<size_t>(n));
    filler_left_ -= skip;
    written_.append(buf + skip, static_cast<size_t>(n) - skip);
  }
  return written_;
}

bool wait_in_syscall(pid_t tid, long number, long first_arg, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::vector<std::string> tids = tid != 0 ? std::vector<std::string>{std::to_string(tid)} : threads();
    for (const std::string& t : tids) {
      if (in_syscall(t, number, first_arg)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace korvane::test
