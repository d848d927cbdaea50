#pragma once
// Test and configuration interface of the CPU device: which devices exist,
// how launches run, and the faults it injects. Everything here also has an
// environment form read at first use (README.md, "Testing").

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver_types.h"

namespace korvane::sim {

// One simulated device. device_spec() fills every property from the compute
// capability; a test then overrides what it cares about.
struct DeviceSpec {
  std::string name;
  int major = 8;
  int minor = 6;
  int sm_count = 68;
  std::size_t total_memory = 0;             // bytes; cudaMalloc fails beyond it
  int l2_cache_bytes = 0;
  std::size_t shared_per_block = 48 * 1024;
  std::size_t shared_per_block_optin = 0;
  std::size_t shared_per_sm = 0;
  int max_threads_per_sm = 0;
  int max_blocks_per_sm = 0;
  int registers_per_sm = 65536;
  int pci_bus_id = 0;
};

// Properties of a typical device of compute capability major.minor; an empty
// name (or sm_count <= 0) takes that device's usual name (SM count).
DeviceSpec device_spec(int major, int minor, const std::string& name = "", int sm_count = 0);

// Parses the KORVANE_SIM_DEVICES format: devices separated by ';', each
// "MAJOR.MINOR[:NAME[:SM_COUNT[:MEMORY_MIB]]]"; "none" means no device.
// Returns false with a reason on malformed text.
bool parse_device_list(const std::string& text, std::vector<DeviceSpec>& devices, std::string& error);

// The KORVANE_SIM_STACK_KIB format: unset (null) or empty gives the default
// (64 KiB, 1 MiB under AddressSanitizer); otherwise the whole text must be a number of KiB from 1 to
// kMaxFiberStackKiB (1 GiB). Returns false with a reason on anything else; the
// CPU device then reports the reason on stderr and every device call fails
// with cudaErrorInitializationError.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kDefaultFiberStackBytes = 1024 * 1024;  // AddressSanitizer's frames are far larger
#else
inline constexpr std::size_t kDefaultFiberStackBytes = 64 * 1024;
#endif
inline constexpr long kMaxFiberStackKiB = 1024 * 1024;
bool parse_stack_kib(const char* text, std::size_t& bytes, std::string& error);

// Replaces the simulated devices and clears every per-device state (memory
// accounting, primary contexts, each thread's current device, last error and
// current driver context),
// then runs the registered state resets.
void set_devices(const std::vector<DeviceSpec>& devices);
// Back to the devices of KORVANE_SIM_DEVICES (or the default single device).
void use_environment_devices();

// What the program keeps about the devices or the environment outside the CPU
// device (an answer cached per device ordinal, a switch read once per
// process) registers its reset here. set_devices, use_environment_devices
// and ScopedState (when it starts and when it ends) run every registered
// reset, so a test that changes the devices or the environment is seen
// afresh; the program itself reads such state once, as it would on a GPU.
// Registering the same function twice keeps one.
void register_state_reset(void (*reset)());

// Launch options. Blocks of a grid run in reverse linear order when set
// (KORVANE_SIM_REVERSE_BLOCKS=1). host_threads caps the host threads that
// run the blocks of one launch (KORVANE_SIM_THREADS, default: cores, at most 8).
void set_reverse_blocks(bool reverse);
bool reverse_blocks();
void set_host_threads(int threads);
int host_threads();
// The order in which a block's threads run between two waits (a barrier, a
// warp collective, a poll): each runnable thread runs up to its next wait, one
// after the other (KORVANE_SIM_THREAD_ORDER). A GPU keeps no order among the
// warps of a block, nor among the lanes of a warp between __syncwarp, so every
// one of these is an order the hardware may take, and a kernel that reads what
// another thread overwrites without a barrier between fails in some of them:
// Forward runs thread 0 first (the default), Reverse the last thread first (the
// warps reversed, and the lanes in each), Shuffle the warps in a random order
// and the lanes of each warp in one too, drawn anew for every block and every
// sweep from `seed`, so the same seed replays the same orders.
enum class ThreadOrder : std::uint8_t { Forward, Reverse, Shuffle };
void set_thread_order(ThreadOrder order, std::uint64_t seed = 0);
ThreadOrder thread_order();
std::uint64_t thread_order_seed();
// The KORVANE_SIM_THREAD_ORDER format: unset (null) or empty is forward;
// otherwise "forward", "reverse" or "shuffle:SEED", SEED being 1 to 20
// decimal digits below 2^64. Returns false with a reason on anything else; the
// CPU device then reports the reason on stderr and every device call fails
// with cudaErrorInitializationError.
bool parse_thread_order(const char* text, ThreadOrder& order, std::uint64_t& seed, std::string& error);
// The second completion schedule (KORVANE_SIM_ASYNC_AT_ISSUE=1): TMA bytes,
// cp.async data and wgmma accumulators land when the instruction is issued
// instead of at the wait that retires them. Both are orders a GPU may take.
void set_async_at_issue(bool at_issue);
bool async_at_issue();

// Launches of kernels whose name contains name_part run as if the GPU build
// had compiled them to `registers` per thread (on every architecture), in
// place of the checked-in figures (sim/src/kernel_figures_table.inc): the
// register-file check and setmaxnreg's pool use it. An empty name_part
// clears it. For tests of those checks.
void set_kernel_registers(const std::string& name_part, int registers);
// The same with `static_shared` bytes of static shared memory, which the
// launch's shared-memory check and cudaFuncGetAttributes count.
void set_kernel_figures(const std::string& name_part, int registers, int static_shared);

// Deferred streams (KORVANE_SIM_DEFERRED_STREAMS=1): work issued to a created
// stream waits there until a synchronization or a wait that needs it orders
// it, and independent streams run in a shuffled order, so a missing wait or
// sync shows as stale data. A query of such work answers cudaErrorNotReady
// and runs only its next operation.
void set_deferred_streams(bool deferred);
bool deferred_streams();
// Streams that run ahead under deferred streams (KORVANE_SIM_RUN_AHEAD=MASK):
// work issued to such a stream runs at issue, as a GPU may run it at once,
// while the other streams' work stays queued; a cudaStreamWaitEvent issued to
// it first runs the awaited work. Bit i of the mask picks the stream created
// i-th (modulo 64) on its device since the devices were set, counted from 0;
// the choice is made when the stream is created. 0 (the default): none.
void set_run_ahead_streams(std::uint64_t mask);
std::uint64_t run_ahead_streams();
// The KORVANE_SIM_RUN_AHEAD format: unset (null) or empty is 0; otherwise 1
// to 16 hexadecimal digits, "0x" before them allowed. Returns false with a
// reason on anything else; the CPU device then reports the reason on stderr
// and every device call fails with cudaErrorInitializationError.
bool parse_run_ahead(const char* text, std::uint64_t& mask, std::string& error);

// Fault injection (KORVANE_SIM_FAULTS="alloc=N,launch=N,kernel=TEXT[@DEVICE],
// no-device,driver-too-old").
// The Nth allocation (cudaMalloc, cudaMallocHost, cudaHostAlloc, cuMemAlloc,
// counted from 1 after the call) fails with out-of-memory; the Nth kernel
// launch (runtime or driver) fails with `error`. 0 disables a counter.
void fail_nth_allocation(int n);
void fail_nth_launch(int n, cudaError_t error = cudaErrorLaunchFailure);
// The first launch of a kernel whose name contains name_part, on device
// ordinal `device` (any device when negative), fails with `error`; later
// launches run. Kernels are named as in launch failures (kernel_names.h):
// an operator kernel by its type ("tovin::NoiseGenerationKernel<128, 128>").
void fail_launch_named(const std::string& name_part, int device = -1, cudaError_t error = cudaErrorLaunchFailure);
// With no device, cudaGetDeviceCount reports cudaErrorNoDevice and cuInit
// CUDA_ERROR_NO_DEVICE. With a driver too old for the runtime, every device
// call reports cudaErrorInsufficientDriver and the driver version is 11000.
void set_no_device(bool on);
void set_driver_too_old(bool on);
void clear_faults();

// The message of the last failed launch in this process ("" if none), e.g.
// a kernel that refused to run or a deadlocked barrier.
std::string last_launch_message();

// RAII for tests: saves the launch options, faults and devices, restores them
// (and clears set_kernel_registers). It runs the registered state resets when
// it starts and when it ends, so nothing a test leaves reaches the next one.
class ScopedState {
 public:
  ScopedState();
  ~ScopedState();
  ScopedState(const ScopedState&) = delete;
  ScopedState& operator=(const ScopedState&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace korvane::sim
