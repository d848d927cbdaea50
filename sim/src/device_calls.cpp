// The device-side entry points of the CPU device (korvane_sim/device_runtime.h):
// each forwards to the block runner of the calling host thread.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "block_runner.h"
#include "kernel_names.h"
#include "kernels.h"

namespace korvane::sim {
namespace {

// Every entry point here goes through this function. With no active BlockRunner on the calling
// thread, that is outside a kernel, it prints the construct's name and aborts the process.
BlockRunner& require_active(const char* what) {
  BlockRunner* runner = BlockRunner::active();
  if (runner == nullptr) {
    std::fprintf(stderr, "korvane sim: %s called outside a kernel\n", what);
    std::abort();
  }
  return *runner;
}

}  // namespace

int block_barrier(int mode, int predicate) { return require_active("__syncthreads").barrier(mode, predicate); }

std::uint64_t warp_collective(WarpOp op, unsigned mask, std::uint64_t value, int argument, int width) {
  return require_active("a warp collective").warp_collective(op, mask, value, argument, width);
}

unsigned warp_live_mask() { return require_active("__activemask").live_mask_of_current_warp(); }

// Each extern __shared__ use declares its alignment to the runner before asking for the block's
// dynamic shared memory.
void* dynamic_shared_memory(std::size_t alignment) {
  BlockRunner& runner = require_active("extern __shared__");
  runner.declare_dynamic_alignment(alignment);
  return runner.dynamic_shared();
}

// Returns steady-clock nanoseconds rather than cycles, so values never decrease and a difference
// is elapsed wall time.
long long device_clock() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void fail_launch(cudaError_t error, const char* message) {
  require_active("a failing device call").fail(error, message);
}

// Fails the launch with cudaErrorNotSupported and a message naming the kernel and the feature it
// needs.
void refuse_kernel(const char* kernel, const char* feature) {
  require_active("refuse_kernel")
      .fail(cudaErrorNotSupported,
            std::string("kernel ") + kernel + " needs " + feature + " and cannot run on the CPU device");
}


void warp_synchronous(const WarpInstruction& instruction, void* operands) {
  require_active(instruction.name).warp_synchronous(instruction, operands);
}

void warpgroup_synchronous(const WarpInstruction& instruction, void* operands) {
  require_active(instruction.name).warpgroup_synchronous(instruction, operands);
}

// A launch whose cluster already matches returns at once. A launch given an explicit, different
// cluster is failed with cudaErrorInvalidClusterSize. In either mismatch case the compiled cluster
// is then recorded for the kernel and kRunAgainInClusters is raised with an empty message.
void kernel_cluster_dims(unsigned x, unsigned y, unsigned z) {
  BlockRunner& runner = require_active("__cluster_dims__");
  const KernelLaunch& launch = runner.launch();
  const dim3 c = launch.cluster;
  if (c.x == x && c.y == y && c.z == z) return;
  if (launch.cluster_given) {
    runner.fail(cudaErrorInvalidClusterSize,
                std::string("kernel ") + launch_name(launch) + " is compiled for clusters of (" + std::to_string(x) + "," +
                    std::to_string(y) + "," + std::to_string(z) + ") blocks but launched in clusters of (" +
                    std::to_string(c.x) + "," + std::to_string(c.y) + "," + std::to_string(c.z) + ")");
  }
  // Learnt now, used by this launch's second run and every later launch.
  set_compiled_cluster(launch.kernel, dim3(x, y, z));
  runner.fail(kRunAgainInClusters, "");
}

// Only max_threads is used, and it is recorded for the kernel even when this launch then fails.
// Example: a 16x16x2 block has 512 threads, so with bounds of 256 the launch fails with
// cudaErrorLaunchOutOfResources.
void kernel_launch_bounds(unsigned max_threads, unsigned, unsigned) {
  BlockRunner& runner = require_active("__launch_bounds__");
  const KernelLaunch& launch = runner.launch();
  set_launch_bounds(launch.kernel, static_cast<int>(max_threads));
  const unsigned threads = launch.block.x * launch.block.y * launch.block.z;
  if (threads > max_threads) {
    runner.fail(cudaErrorLaunchOutOfResources, std::string("kernel ") + launch_name(launch) + " launched with " +
                                                   std::to_string(threads) + " threads per block, above its " +
                                                   "__launch_bounds__ of " + std::to_string(max_threads));
  }
}

void async_copy(void* destination, const void* source, int copy_bytes, int source_bytes) {
  require_active("cp.async").async_copy(destination, source, copy_bytes, source_bytes);
}

void async_copy_commit() { require_active("cp.async.commit_group").async_copy_commit(); }

void async_copy_wait(int pending) { require_active("cp.async.wait_group").async_copy_wait(pending); }

int device_compute_capability() { return require_active("a compute capability query").compute_capability(); }

void refuse_instruction(const char* what) { require_active(what).refuse(what); }

}  // namespace korvane::sim
