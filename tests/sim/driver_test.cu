// Driver calls of the CPU device, reached as the program reaches them: through
// cudaGetDriverEntryPointByVersion by name. Modules load from the registry of
// CPU-built kernels.
#include <cuda.h>

#include <cstdint>
#include <vector>

#include "app/launch.h"
#include "sim/sim_fixture.h"
#include "support/cuda_elf.h"

namespace {

using korvane::sim_test::SimKernelTest;

__global__ void scale_kernel(uint32_t* data, uint32_t factor, int count) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < count) data[i] *= factor;
}

const bool registered = korvane::sim::register_kernel("sim_test_module", "scale_kernel", scale_kernel);

template <class F>
F entry(const char* name, unsigned version = 12000) {
  void* function = nullptr;
  cudaDriverEntryPointQueryResult status = cudaDriverEntryPointSymbolNotFound;
  EXPECT_EQ(cudaGetDriverEntryPointByVersion(name, &function, version, cudaEnableDefault, &status), cudaSuccess);
  EXPECT_EQ(status, cudaDriverEntryPointSuccess) << name;
  return reinterpret_cast<F>(function);
}

TEST_P(SimKernelTest, ModuleLoadAndLaunchThroughTheDriver) {
  ASSERT_TRUE(registered);
  auto init = entry<decltype(&cuInit)>("cuInit");
  auto load = entry<decltype(&cuModuleLoadData)>("cuModuleLoadData");
  auto get_function = entry<decltype(&cuModuleGetFunction)>("cuModuleGetFunction");
  auto launch = entry<decltype(&cuLaunchKernel)>("cuLaunchKernel");
  auto alloc = entry<decltype(&cuMemAlloc)>("cuMemAlloc");
  auto set8 = entry<decltype(&cuMemsetD8)>("cuMemsetD8");
  auto to_device = entry<decltype(&cuMemcpyHtoD)>("cuMemcpyHtoD");
  auto to_host = entry<decltype(&cuMemcpyDtoH)>("cuMemcpyDtoH");
  auto unload = entry<decltype(&cuModuleUnload)>("cuModuleUnload");
  auto free_memory = entry<decltype(&cuMemFree)>("cuMemFree");

  ASSERT_EQ(init(0), CUDA_SUCCESS);
  CUmodule module = nullptr;
  ASSERT_EQ(load(&module, korvane::sim::module_image("sim_test_module")), CUDA_SUCCESS);
  CUfunction function = nullptr;
  ASSERT_EQ(get_function(&function, module, "scale_kernel"), CUDA_SUCCESS);
  CUfunction missing = nullptr;
  EXPECT_EQ(get_function(&missing, module, "no_such_kernel"), CUDA_ERROR_NOT_FOUND);

  const int count = 1000;
  std::vector<uint32_t> host(count);
  for (int i = 0; i < count; ++i) host[i] = static_cast<uint32_t>(i);
  CUdeviceptr data = 0;
  ASSERT_EQ(alloc(&data, count * sizeof(uint32_t) + 64), CUDA_SUCCESS);
  ASSERT_EQ(set8(data + count * sizeof(uint32_t), 0, 64), CUDA_SUCCESS);
  EXPECT_EQ(set8(data + count * sizeof(uint32_t), 0, 65), CUDA_ERROR_INVALID_VALUE) << "past the allocation";
  ASSERT_EQ(to_device(data, host.data(), count * sizeof(uint32_t)), CUDA_SUCCESS);
  auto* pointer = reinterpret_cast<uint32_t*>(data);
  uint32_t factor = 3;
  int n = count;
  void* params[] = {&pointer, &factor, &n};
  ASSERT_EQ(launch(function, (count + 127) / 128, 1, 1, 128, 1, 1, 0, nullptr, params, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(to_host(host.data(), data, count * sizeof(uint32_t)), CUDA_SUCCESS);
  for (int i = 0; i < count; ++i) ASSERT_EQ(host[i], 3u * static_cast<uint32_t>(i));

  // The packed form: the parameters at their natural alignment in one buffer
  // (pointer at 0, factor at 8, count at 12; 16 bytes). A buffer of another
  // size, or both forms at once, is refused.
  struct Packed {
    uint32_t* pointer;
    uint32_t factor;
    int count;
  } packed{pointer, 2, count};
  static_assert(sizeof(Packed) == 16);
  size_t packed_size = sizeof packed;
  void* extra[] = {CU_LAUNCH_PARAM_BUFFER_POINTER, &packed, CU_LAUNCH_PARAM_BUFFER_SIZE, &packed_size,
                   CU_LAUNCH_PARAM_END};
  ASSERT_EQ(launch(function, (count + 127) / 128, 1, 1, 128, 1, 1, 0, nullptr, nullptr, extra), CUDA_SUCCESS);
  ASSERT_EQ(to_host(host.data(), data, count * sizeof(uint32_t)), CUDA_SUCCESS);
  for (int i = 0; i < count; ++i) ASSERT_EQ(host[i], 6u * static_cast<uint32_t>(i));
  EXPECT_EQ(launch(function, 1, 1, 1, 128, 1, 1, 0, nullptr, params, extra), CUDA_ERROR_INVALID_VALUE);
  packed_size = 12;
  EXPECT_EQ(launch(function, 1, 1, 1, 128, 1, 1, 0, nullptr, nullptr, extra), CUDA_ERROR_INVALID_VALUE);
  packed.factor = 1;
  packed_size = sizeof packed;

  // Driver launch errors are the driver's codes and leave the runtime's last error alone.
  EXPECT_EQ(launch(function, 1, 1, 1, 2048, 1, 1, 0, nullptr, params, nullptr), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);

  // The runtime launches registered kernels from an argument array too.
  ASSERT_EQ(cudaLaunchKernel(scale_kernel, dim3(8), dim3(128), params, 0, nullptr), cudaSuccess);
  ASSERT_EQ(to_host(host.data(), data, count * sizeof(uint32_t)), CUDA_SUCCESS);
  EXPECT_EQ(host[999], 18u * 999u);

  // A real cubin (an ELF image for this device) sees every registered kernel
  // by its symbol; anything else is not an image.
  const std::vector<uint8_t> elf = korvane::test::cuda_elf_header(86);
  CUmodule any = nullptr;
  ASSERT_EQ(load(&any, elf.data()), CUDA_SUCCESS);
  EXPECT_EQ(get_function(&missing, any, "scale_kernel"), CUDA_SUCCESS);
  EXPECT_EQ(load(&any, "garbage"), CUDA_ERROR_INVALID_IMAGE);
  EXPECT_EQ(unload(module), CUDA_SUCCESS);
  EXPECT_EQ(unload(module), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(free_memory(data), CUDA_SUCCESS);
}

// An image carries the architectures its code is for: one built for exactly
// 12.0 ("120a") loads there only, a 12.x build on any 12.x device.
TEST_P(SimKernelTest, ModuleImagesLoadOnlyWhereTheirArchitecturesRun) {
  korvane::sim::set_devices({korvane::sim::device_spec(12, 0), korvane::sim::device_spec(12, 1),
                             korvane::sim::device_spec(8, 9)});
  auto load = entry<decltype(&cuModuleLoadData)>("cuModuleLoadData");
  auto get_function = entry<decltype(&cuModuleGetFunction)>("cuModuleGetFunction");
  ASSERT_TRUE(korvane::sim::register_kernel("sim_test_120a", "scale_kernel", scale_kernel));
  ASSERT_TRUE(korvane::sim::register_kernel("sim_test_12x", "scale_kernel", scale_kernel));
  const void* specific = korvane::sim::module_image("sim_test_120a", "120a");
  const void* family = korvane::sim::module_image("sim_test_12x", "120");
  struct Case {
    int device;
    CUresult specific, family;
  };
  for (const Case& c : {Case{0, CUDA_SUCCESS, CUDA_SUCCESS}, Case{1, CUDA_ERROR_NO_BINARY_FOR_GPU, CUDA_SUCCESS},
                        Case{2, CUDA_ERROR_NO_BINARY_FOR_GPU, CUDA_ERROR_NO_BINARY_FOR_GPU}}) {
    SCOPED_TRACE(c.device);
    ASSERT_EQ(cudaSetDevice(c.device), cudaSuccess);
    CUmodule module = nullptr;
    EXPECT_EQ(load(&module, specific), c.specific);
    if (c.specific == CUDA_SUCCESS) {
      CUfunction function = nullptr;
      EXPECT_EQ(get_function(&function, module, "scale_kernel"), CUDA_SUCCESS);
    }
    EXPECT_EQ(load(&module, family), c.family);
  }
  EXPECT_EQ(korvane::sim::module_image("sim_test_120a", nullptr), specific) << "the first image fixes them";
}

TEST_P(SimKernelTest, PrimaryContextsAndContexts) {
  korvane::sim::set_devices({korvane::sim::device_spec(8, 9), korvane::sim::device_spec(12, 0)});
  auto get_state = entry<decltype(&cuDevicePrimaryCtxGetState)>("cuDevicePrimaryCtxGetState");
  auto set_flags = entry<decltype(&cuDevicePrimaryCtxSetFlags)>("cuDevicePrimaryCtxSetFlags");
  auto device_get = entry<decltype(&cuDeviceGet)>("cuDeviceGet");
  auto context_device = entry<decltype(&cuCtxGetDevice)>("cuCtxGetDevice");
  auto get_name = entry<decltype(&cuDeviceGetName)>("cuDeviceGetName");
  auto attribute = entry<decltype(&cuDeviceGetAttribute)>("cuDeviceGetAttribute");

  CUdevice device = -1;
  ASSERT_EQ(device_get(&device, 1), CUDA_SUCCESS);
  EXPECT_EQ(device_get(&device, 2), CUDA_ERROR_INVALID_DEVICE);
  device = 1;
  unsigned flags = 99;
  int active = 1;
  ASSERT_EQ(get_state(device, &flags, &active), CUDA_SUCCESS);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(active, 0);
  ASSERT_EQ(set_flags(device, CU_CTX_SCHED_BLOCKING_SYNC), CUDA_SUCCESS);
  EXPECT_EQ(set_flags(device, 3), CUDA_ERROR_INVALID_VALUE);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);  // the runtime activates the primary context
  ASSERT_EQ(get_state(device, &flags, &active), CUDA_SUCCESS);
  EXPECT_EQ(flags, static_cast<unsigned>(CU_CTX_SCHED_BLOCKING_SYNC));
  EXPECT_EQ(active, 1);
  EXPECT_EQ(set_flags(device, CU_CTX_SCHED_SPIN), CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE);

  CUdevice current = -1;
  ASSERT_EQ(context_device(&current), CUDA_SUCCESS);
  EXPECT_EQ(current, 1);
  char name[256];
  ASSERT_EQ(get_name(name, sizeof name, 1), CUDA_SUCCESS);
  EXPECT_STREQ(name, "NVIDIA GeForce RTX 5090");
  int major = 0;
  ASSERT_EQ(attribute(&major, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, 0), CUDA_SUCCESS);
  EXPECT_EQ(major, 8);

  // cuCtxCreate: the three-argument form before driver API 13, four after.
  // Both contexts are destroyed however the test ends: one left current on
  // this thread would be the context of every later test's driver calls.
  using CreateV2 = CUresult (*)(CUcontext*, unsigned, CUdevice);
  using CreateV4 = CUresult (*)(CUcontext*, CUctxCreateParams*, unsigned, CUdevice);
  struct Created {
    CUcontext first = nullptr, second = nullptr;
    ~Created() {
      for (CUcontext c : {second, first}) {
        if (c != nullptr) EXPECT_EQ(cuCtxDestroy(c), CUDA_SUCCESS);
      }
    }
  } created;
  ASSERT_EQ(entry<CreateV4>("cuCtxCreate", 13000)(&created.first, nullptr, 0, 0), CUDA_SUCCESS);
  ASSERT_EQ(context_device(&current), CUDA_SUCCESS);
  EXPECT_EQ(current, 0) << "the new context is current";
  ASSERT_EQ(entry<CreateV2>("cuCtxCreate", 12000)(&created.second, 0, 1), CUDA_SUCCESS);
  ASSERT_EQ(context_device(&current), CUDA_SUCCESS);
  EXPECT_EQ(current, 1);
  EXPECT_EQ(entry<decltype(&cuCtxSynchronize)>("cuCtxSynchronize")(), CUDA_SUCCESS);
  // A new device list ends the contexts made on the old one: the thread is
  // back on its runtime device's primary context (the next test's devices).
  korvane::sim::set_devices({korvane::sim::device_spec(8, 9)});
  CUcontext left = created.second;
  ASSERT_EQ(entry<decltype(&cuCtxGetCurrent)>("cuCtxGetCurrent")(&left), CUDA_SUCCESS);
  EXPECT_EQ(left, nullptr);
  ASSERT_EQ(context_device(&current), CUDA_SUCCESS);
  EXPECT_EQ(current, 0);

  void* function = reinterpret_cast<void*>(1);
  cudaDriverEntryPointQueryResult status = cudaDriverEntryPointSuccess;
  EXPECT_EQ(cudaGetDriverEntryPointByVersion("cuNoSuchCall", &function, 12000, cudaEnableDefault, &status), cudaSuccess);
  EXPECT_EQ(status, cudaDriverEntryPointSymbolNotFound);
  EXPECT_EQ(function, nullptr);
  EXPECT_EQ(cudaGetDriverEntryPointByVersion("cuTensorMapEncodeTiled", &function, 11080, cudaEnableDefault, &status),
            cudaSuccess);
  EXPECT_EQ(status, cudaDriverEntryPointVersionNotSufficent);
}

TEST_P(SimKernelTest, FailNthLaunch) {
  korvane::sim::fail_nth_launch(2, cudaErrorLaunchOutOfResources);
  uint32_t* data = nullptr;
  ASSERT_EQ(cudaMalloc(&data, 64 * sizeof(uint32_t)), cudaSuccess);
  EXPECT_EQ(kv_launch(scale_kernel, dim3(1), dim3(64), 0, nullptr, data, 2u, 64), cudaSuccess);
  EXPECT_EQ(kv_launch(scale_kernel, dim3(1), dim3(64), 0, nullptr, data, 2u, 64), cudaErrorLaunchOutOfResources);
  EXPECT_EQ(kv_launch(scale_kernel, dim3(1), dim3(64), 0, nullptr, data, 2u, 64), cudaSuccess);
  EXPECT_EQ(cudaFree(data), cudaSuccess);
}

}  // namespace
