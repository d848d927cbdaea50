#pragma once

// Stdout whose reader has stopped reading, and a wait for a thread to block on
// it: how the tests of the log's waits put a writer in the middle of a line.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace korvane::test {

// While it lives, stdout (descriptor 1) is a pipe of 4 KiB that a filler has
// made full, so a write(2) to stdout blocks until read_until reads. The end
// gives stdout back and reads the pipe until its last writer is gone, so that
// no thread stays blocked on it.
//
// Nothing the test needs may print to stdout meanwhile; a failed assertion's
// message blocks there too: keep the checks for after its end.
class StdoutOnFullPipe {
 public:
  StdoutOnFullPipe();
  ~StdoutOnFullPipe();
  StdoutOnFullPipe(const StdoutOnFullPipe&) = delete;
  StdoutOnFullPipe& operator=(const StdoutOnFullPipe&) = delete;

  // Empty when the pipe is in place; else the step that failed.
  const std::string& error() const { return error_; }

  // Reads the pipe until what was written to it after the filler holds every
  // one of `texts`, or `timeout` has passed; returns what was written after the
  // filler so far.
  std::string read_until(const std::vector<std::string>& texts, std::chrono::milliseconds timeout);

 private:
  std::string error_;
  int saved_stdout_ = -1;
  int read_end_ = -1;
  int write_end_ = -1;
  size_t filler_left_ = 0;  // bytes of the filler not yet read
  std::string written_;     // what came after the filler
};

// Waits until thread `tid` of this process (0: any of its threads) is blocked
// in system call `number` (SYS_write, SYS_futex from <sys/syscall.h>), whose
// first argument is `first_arg` unless that is negative (a write's
// descriptor); false after `timeout`. A thread that runs is never taken for
// one in the call.
bool wait_in_syscall(pid_t tid, long number, long first_arg, std::chrono::milliseconds timeout);

}  // namespace korvane::test
