// An access outside every allocation fails as on a GPU under its memory
// checker: one reaching the guard page after (or before) an allocation ends
// the process at the access, naming the kernel, its block and thread and the
// allocation; a store into the slack the 256-byte alignment leaves fails the
// launch with cudaErrorIllegalAddress, naming the kernel and the allocation.
// Both for the runtime's and the driver's allocations. A store just outside a
// static shared array fails the launch too, naming the block and the array.
#include <cuda.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdint>
#include <regex>
#include <string>

#include "app/launch.h"
#include "korvane_sim/control.h"
#include "sim/sim_fixture.h"

namespace {

__global__ void store_at_kernel(uint32_t* data, long index) { data[index] = 7u; }

__global__ void load_at_kernel(const uint32_t* data, long index, uint32_t* out) { *out = data[index]; }

// Recurses until the fiber's stack overflows into its own guard page.
__device__ int deep(int n) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(n);
  return n == 0 ? frame[0] : deep(n - 1) + frame[0];
}

__global__ void overflow_kernel(int depth, int* out) { *out = deep(depth); }

// Thread 0 of block `block` stores 7 at words[index] (an index the compiler
// cannot see).
__global__ void shared_store_kernel(unsigned block, long index) {
  __shared__ uint32_t words[64];
  words[threadIdx.x] = 0;
  __syncthreads();
  if (blockIdx.x == block && threadIdx.x == 0) words[index] = 7u;
}

const bool registered = korvane::sim::register_kernel("memory_guard_module", "store_at_kernel", store_at_kernel);

class MemoryGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the CPU device's workers are threads
    korvane::sim::set_devices({korvane::sim::device_spec(8, 6)});
    (void)cudaGetLastError();
  }
  korvane::sim::ScopedState saved_;
};

enum class Allocator { Runtime, Driver, Pinned };

struct Allocation {
  Allocator allocator;
  uint32_t* data = nullptr;
};

Allocation allocate(Allocator allocator, size_t bytes) {
  Allocation a{allocator};
  switch (allocator) {
    case Allocator::Runtime:
      EXPECT_EQ(cudaMalloc(&a.data, bytes), cudaSuccess);
      break;
    case Allocator::Driver: {
      EXPECT_EQ(cuInit(0), CUDA_SUCCESS);
      CUdeviceptr pointer = 0;
      EXPECT_EQ(cuMemAlloc(&pointer, bytes), CUDA_SUCCESS);
      a.data = reinterpret_cast<uint32_t*>(pointer);
      break;
    }
    case Allocator::Pinned:
      EXPECT_EQ(cudaHostAlloc(&a.data, bytes, cudaHostAllocMapped), cudaSuccess);
      break;
  }
  return a;
}

// cudaSuccess, or the error the free reports.
cudaError_t release(const Allocation& a) {
  switch (a.allocator) {
    case Allocator::Runtime:
      return cudaFree(a.data);
    case Allocator::Driver:
      return cuMemFree(reinterpret_cast<CUdeviceptr>(a.data)) == CUDA_SUCCESS ? cudaSuccess : cudaErrorUnknown;
    case Allocator::Pinned:
      return cudaFreeHost(a.data);
  }
  return cudaErrorUnknown;
}

// One thread stores 7 at data[index]: through the launch helper, or for a
// driver allocation through cuLaunchKernel (its error mapped back).
cudaError_t store_at(const Allocation& a, long index) {
  if (a.allocator != Allocator::Driver) {
    return kv_launch(store_at_kernel, dim3(1), dim3(1), 0, nullptr, a.data, index);
  }
  CUmodule module = nullptr;
  CUfunction function = nullptr;
  EXPECT_TRUE(registered);
  EXPECT_EQ(cuModuleLoadData(&module, korvane::sim::module_image("memory_guard_module")), CUDA_SUCCESS);
  EXPECT_EQ(cuModuleGetFunction(&function, module, "store_at_kernel"), CUDA_SUCCESS);
  uint32_t* data = a.data;
  void* params[] = {&data, &index};
  const CUresult rc = cuLaunchKernel(function, 1, 1, 1, 1, 1, 1, 0, nullptr, params, nullptr);
  EXPECT_EQ(cuModuleUnload(module), CUDA_SUCCESS);
  if (rc == CUDA_ERROR_ILLEGAL_ADDRESS) return cudaErrorIllegalAddress;
  return rc == CUDA_SUCCESS ? cudaSuccess : cudaErrorUnknown;
}

const char* allocator_name(Allocator allocator) {
  if (allocator == Allocator::Pinned) return "cudaHostAlloc";
  return allocator == Allocator::Runtime ? "cudaMalloc" : "cuMemAlloc";
}

// The regex of where an address lies: "offset 1000 of the device allocation
// at 0x... of 1000 bytes (past its end)".
std::string place(long offset, Allocator allocator, size_t bytes) {
  return "offset " + std::to_string(offset) +
         (allocator == Allocator::Pinned ? " of the pinned host allocation" : " of the device allocation") +
         " at 0x[0-9a-f]+ of " + std::to_string(bytes) + " bytes \\(" +
         (offset < 0 ? "before its start" : "past its end") + "\\)";
}

// A store one element past the end or before the start, where the alignment
// leaves slack: the launch fails naming the kernel and the allocation, the
// allocation keeps its bytes, and the stray store is reported once (the free
// then succeeds).
TEST_F(MemoryGuardTest, StoreIntoTheSlackFailsTheLaunch) {
  struct Case {
    Allocator allocator;
    size_t bytes;
    long index;
  };
  const Case cases[] = {
      {Allocator::Runtime, 1000, 250}, {Allocator::Runtime, 1000, -1}, {Allocator::Driver, 1000, 250},
      {Allocator::Driver, 256, -1},    {Allocator::Pinned, 100, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(allocator_name(c.allocator)) + " index " + std::to_string(c.index));
    const Allocation a = allocate(c.allocator, c.bytes);
    ASSERT_NE(a.data, nullptr);
    EXPECT_EQ(store_at(a, c.index), cudaErrorIllegalAddress);
    const std::string message = korvane::sim::last_launch_message();
    EXPECT_TRUE(std::regex_match(message, std::regex("store_at_kernel: a store outside every allocation changed the "
                                                     "byte at " + place(4 * c.index, c.allocator, c.bytes))))
        << message;
    EXPECT_EQ(store_at(a, 0), cudaSuccess) << "reported once";
    EXPECT_EQ(a.data[0], 7u);
    EXPECT_EQ(release(a), cudaSuccess);
  }
}

// Where the end (or the start) falls on a guard page, the access itself
// faults: the process ends naming the kernel, the block and thread, whether
// it loads or stores, and the allocation.
TEST_F(MemoryGuardTest, AccessIntoAGuardPageEndsTheProcess) {
  struct Case {
    Allocator allocator;
    size_t bytes;
    long index;
    bool load;
  };
  const Case cases[] = {
      {Allocator::Runtime, 1024, 256, false},
      {Allocator::Runtime, 4096, -1, false},
      {Allocator::Driver, 16384, 4096, false},
      {Allocator::Runtime, 512, 128, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(allocator_name(c.allocator)) + " index " + std::to_string(c.index));
    const std::string message = std::string(c.load ? "load_at_kernel" : "store_at_kernel") +
                                " block \\(0,0,0\\), thread 0: a " + (c.load ? "load" : "store") +
                                " at 0x[0-9a-f]+ outside every allocation, " + place(4 * c.index, c.allocator, c.bytes);
    EXPECT_DEATH(
        {
          const Allocation a = allocate(c.allocator, c.bytes);
          if (c.load) {
            (void)kv_launch(load_at_kernel, dim3(1), dim3(1), 0, nullptr, a.data, c.index, a.data);
          } else {
            (void)store_at(a, c.index);
          }
        },
        message);
  }
}

// A fault the guards do not own goes on as before: a store through a null
// pointer, or a fiber's stack overflowing into its own guard page, still dies
// of SIGSEGV (under AddressSanitizer, by its report and exit).
TEST_F(MemoryGuardTest, OtherFaultsKeepTheirDefaultAction) {
  int* out = nullptr;
  ASSERT_EQ(cudaMalloc(&out, sizeof(int)), cudaSuccess);  // the guards' handler is installed
  const auto segfault = [](int status) {
    return WIFSIGNALED(status) ? WTERMSIG(status) == SIGSEGV : WIFEXITED(status) && WEXITSTATUS(status) != 0;
  };
  EXPECT_EXIT((void)kv_launch(store_at_kernel, dim3(1), dim3(1), 0, nullptr, static_cast<uint32_t*>(nullptr), 0L),
              segfault, "");
  EXPECT_EXIT((void)kv_launch(overflow_kernel, dim3(1), dim3(1), 0, nullptr, 1 << 20, out), segfault, "");
  EXPECT_EQ(cudaFree(out), cudaSuccess);
}

// A store one element past the end or before the start of a static shared
// array changes the canary around it: the launch fails when the block ends,
// naming the kernel, the block and the array, and the canary is refilled (the
// store is reported once).
TEST_F(MemoryGuardTest, StoreOutsideAStaticSharedArrayFailsTheLaunch) {
  struct Case {
    long index;
    long offset;  // of the byte reported, from the array's start
  };
  const Case cases[] = {{64, 256}, {67, 268}, {-1, -4}};
  korvane::sim::set_host_threads(1);  // every launch's blocks on this thread, with one copy of the array
  for (const Case& c : cases) {
    SCOPED_TRACE("index " + std::to_string(c.index));
    EXPECT_EQ(kv_launch(shared_store_kernel, dim3(3), dim3(64), 0, nullptr, 1u, c.index), cudaErrorIllegalAddress);
    const std::string message = korvane::sim::last_launch_message();
    EXPECT_TRUE(std::regex_match(
        message, std::regex("shared_store_kernel block \\(1,0,0\\): a store outside every shared variable changed "
                            "the byte at offset " + std::to_string(c.offset) +
                            " of the shared variable words \\(memory_guard_test\\.cu:[0-9]+\\) of 256 bytes \\(" +
                            (c.offset < 0 ? "before its start" : "past its end") + "\\)")))
        << message;
    EXPECT_EQ(kv_launch(shared_store_kernel, dim3(3), dim3(64), 0, nullptr, 1u, 0L), cudaSuccess) << "reported once";
  }
}

// cudaSuccess, or cudaErrorIllegalAddress for the driver's
// CUDA_ERROR_ILLEGAL_ADDRESS (cudaErrorUnknown for any other error).
cudaError_t from_driver(CUresult rc) {
  if (rc == CUDA_SUCCESS) return cudaSuccess;
  return rc == CUDA_ERROR_ILLEGAL_ADDRESS ? cudaErrorIllegalAddress : cudaErrorUnknown;
}

// A stray store that no kernel made (host code writing through a pointer it
// was given) is found at the next synchronisation of the device or of a
// stream, through the runtime or the driver, or at the free.
TEST_F(MemoryGuardTest, StrayStoreOutsideKernelsIsFoundAtSynchronisationAndFree) {
  ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
  struct Case {
    const char* call;
    cudaError_t (*synchronise)();
  };
  const Case cases[] = {
      {"cudaDeviceSynchronize", [] { return cudaDeviceSynchronize(); }},
      {"cudaStreamSynchronize", [] { return cudaStreamSynchronize(nullptr); }},
      {"cuStreamSynchronize", [] { return from_driver(cuStreamSynchronize(nullptr)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    uint32_t* pinned = nullptr;
    ASSERT_EQ(cudaHostAlloc(&pinned, 100, cudaHostAllocDefault), cudaSuccess);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pinned) % 4096, 0u);
    pinned[25] = 1;
    EXPECT_EQ(c.synchronise(), cudaErrorIllegalAddress) << "past the end of a pinned allocation";
    EXPECT_EQ(c.synchronise(), cudaSuccess) << "reported once";
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);

    uint8_t* device = nullptr;
    ASSERT_EQ(cudaMalloc(&device, 1000), cudaSuccess);
    device[-1] = 0;
    EXPECT_EQ(c.synchronise(), cudaErrorIllegalAddress) << "before the start of a device allocation";
    EXPECT_EQ(cudaFree(device), cudaSuccess) << "reported once";
  }

  uint8_t* device = nullptr;
  ASSERT_EQ(cudaMalloc(&device, 300), cudaSuccess);
  device[-1] = 0;
  EXPECT_EQ(cudaFree(device), cudaErrorIllegalAddress);
  EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
}

}  // namespace
