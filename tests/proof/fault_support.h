#pragma once

// Fault-injection helpers of the CPU device tests: the device memory in use,
// and what a failing step leaves behind (memory, free warnings).

#include <gtest/gtest.h>
#include <cuda_runtime.h>

#include <functional>
#include <string>

#include "korvane_sim/control.h"

namespace korvane::test {

inline size_t device_bytes_in_use() {
  size_t free_bytes = 0;
  size_t total_bytes = 0;
  EXPECT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaSuccess);
  return total_bytes - free_bytes;
}

struct FailedStep {
  std::string error;     // what the step threw ("" if nothing)
  std::string stderr_text;  // what it logged on stderr (a failed free would show here)
  size_t leaked_bytes = 0;  // device bytes still in use afterwards
};

// Runs body with faults armed by arm (after a clean slate), then clears them.
inline FailedStep run_failing(const std::function<void()>& arm, const std::function<void()>& body) {
  const size_t before = device_bytes_in_use();
  FailedStep step;
  sim::clear_faults();
  arm();
  testing::internal::CaptureStderr();
  try {
    body();
  } catch (const std::exception& e) {
    step.error = e.what();
  }
  step.stderr_text = testing::internal::GetCapturedStderr();
  sim::clear_faults();
  (void)cudaGetLastError();
  step.leaked_bytes = device_bytes_in_use() - before;
  return step;
}

}  // namespace korvane::test
