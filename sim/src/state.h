#pragma once
// Process-wide state of the CPU device: the simulated devices, their primary
// contexts and memory accounting, the launch options and the injected faults.
// One mutex guards it; the per-thread parts (current device, last error) are
// thread-local.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvane_sim/control.h"
#include "korvane_sim/kernel_launch.h"

namespace korvane::sim {

// The fiber stack size in bytes (valid once device_gate() passed).
std::size_t fiber_stack_bytes();

struct DeviceState {
  DeviceSpec spec;
  std::atomic<std::size_t> used_memory{0};
  unsigned primary_flags = 0;
  bool primary_active = false;
  // Streams created on the device so far: the next one's creation index.
  std::atomic<unsigned> streams_created{0};
};

struct Faults {
  int alloc_countdown = 0;   // the allocation that makes this reach 0 fails
  int launch_countdown = 0;
  cudaError_t launch_error = cudaErrorLaunchFailure;
  // The first launch whose kernel name contains this text (on device
  // named_launch_device, or any device when it is negative) fails with
  // named_launch_error; empty: none.
  std::string named_launch;
  int named_launch_device = -1;
  cudaError_t named_launch_error = cudaErrorLaunchFailure;
  bool no_device = false;
  bool driver_too_old = false;
};

class State {
 public:
  static State& get();

  std::mutex mutex;
  // Device list; rebuilt only by set_devices (tests), never while kernels run.
  std::vector<DeviceState*> devices;
  // Owner of every device record ever made: a thread may still hold a pointer
  // into a list that set_devices replaced.
  std::vector<std::unique_ptr<DeviceState>> all_devices;
  std::string config_error;  // a malformed KORVANE_SIM_DEVICES, reported by every device call
  // KORVANE_SIM_STACK_KIB, read once: the bytes of each GPU-thread fiber stack,
  // or (stack_error set) a refused value, reported by every device call.
  std::size_t stack_bytes = kDefaultFiberStackBytes;
  std::string stack_error;
  // KORVANE_SIM_RUN_AHEAD: the mask, or (run_ahead_error set) a refused value.
  std::atomic<std::uint64_t> run_ahead{0};
  std::string run_ahead_error;
  Faults faults;
  std::atomic<bool> reverse{false};
  std::atomic<bool> deferred{false};
  std::atomic<bool> async_at_issue{false};  // KORVANE_SIM_ASYNC_AT_ISSUE
  // KORVANE_SIM_THREAD_ORDER: the order and its seed, or (thread_order_error
  // set) a refused value.
  std::atomic<ThreadOrder> thread_order{ThreadOrder::Forward};
  std::atomic<std::uint64_t> thread_order_seed{0};
  std::string thread_order_error;
  std::atomic<int> threads{1};
  std::string last_launch_message;
  // Bumped by set_devices so threads drop a stale current device and last error.
  std::atomic<unsigned> generation{1};

  void replace_devices(const std::vector<DeviceSpec>& specs);

 private:
  State();
};

// The calling thread's runtime state.
struct ThreadState {
  int device = 0;
  unsigned generation = 0;
  cudaError_t last_error = cudaSuccess;
};
ThreadState& thread_state();

// Records a failed call as the thread's last error and returns it (success passes).
cudaError_t record(cudaError_t result);

// The error every device call returns before touching a device (no device,
// old driver, bad configuration), or cudaSuccess.
cudaError_t device_gate();
// The thread's current device, validated; marks its primary context active.
cudaError_t current_device(DeviceState** device, int* ordinal = nullptr);
DeviceState* device_at(int ordinal);  // null when out of range
int device_count();

// Counts one allocation against the injected fault; true when it must fail.
bool take_allocation_fault();
// Counts one launch on device `ordinal`; returns the injected error or cudaSuccess.
cudaError_t take_launch_fault(const KernelLaunch& launch, int ordinal);

void set_last_launch_message(const std::string& message);

}  // namespace korvane::sim
