#pragma once

// Starting one of the program's own threads. The system may refuse a thread
// (EINVAL in a process that unshared its PID namespace without a first process
// there, EAGAIN at a thread limit): the error then names the thread, so the
// run's "error=" line says which step failed.

#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace korvane {

// "could not start " the thread (as the caller names it, "the log line writer
// thread"), ": " and the system's reason ("Invalid argument").
class ThreadStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <typename Body>
std::thread start_thread(const std::string& thread, Body&& body) {
  try {
    return std::thread(std::forward<Body>(body));
  } catch (const std::system_error& e) {
    throw ThreadStartError("could not start " + thread + ": " + e.code().message());
  }
}

}  // namespace korvane
