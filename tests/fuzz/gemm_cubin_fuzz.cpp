// The Blackwell-native kernel loader's handling of the file TOVIN_GEMM_CUBIN
// names, on the CPU device (a simulated compute capability 12.0 card), whose
// module loader stands in for the driver's. Each input gets a cache of its own
// over the process's driver calls, seen through a thin recording layer.
//
// Input: the file's bytes.
//
// Invariants: an empty file gives no handle and never reaches the driver; any
// other file reaches it once, whole, followed by the zero padding (so a driver
// that reads past a short image finds zeros); the handle is the kernel the
// driver found, and there is one exactly when the driver took the image and
// found the kernel; an ELF image has the kernel exactly when it is a cubin
// header for compute capability 12.0 (the CPU device resolves its names);
// the device's first outcome stays, without a second load.
#include "app/cuda_driver_api.h"
#include "backends/native_gemm_loader.h"
#include "backends/native_gemm_params.h"
#include "image_file.h"
#include "korvane_sim/control.h"
#include "xk/cubin_file.h"

#include <cstring>

namespace korvane::fuzz {
namespace {

// What one input's loads handed the driver and what it answered.
struct Seen {
  const uint8_t* file = nullptr;
  size_t file_size = 0;
  int loads = 0;
  CUresult load_result = CUDA_ERROR_UNKNOWN;
  CUmodule module = nullptr;
  int lookups = 0;
  CUresult lookup_result = CUDA_ERROR_UNKNOWN;
  CUfunction function = nullptr;
};
Seen seen;

CUresult seen_load(CUmodule* module, const void* image) {
  ++seen.loads;
  const auto* bytes = static_cast<const uint8_t*>(image);
  FUZZ_CHECK(std::memcmp(bytes, seen.file, seen.file_size) == 0);
  for (size_t i = 0; i < kCubinFilePadding; ++i) FUZZ_CHECK(bytes[seen.file_size + i] == 0);
  seen.load_result = cuda_driver_api().cuModuleLoadData(module, image);
  if (seen.load_result == CUDA_SUCCESS) seen.module = *module;
  return seen.load_result;
}

CUresult seen_lookup(CUfunction* function, CUmodule module, const char* name) {
  ++seen.lookups;
  FUZZ_CHECK(module == seen.module && std::strcmp(name, kNativeGemmKernelSymbol) == 0);
  seen.lookup_result = cuda_driver_api().cuModuleGetFunction(function, module, name);
  if (seen.lookup_result == CUDA_SUCCESS) seen.function = *function;
  return seen.lookup_result;
}

CUresult seen_attribute(CUfunction function, CUfunction_attribute attribute, int value) {
  return cuda_driver_api().cuFuncSetAttribute(function, attribute, value);
}

}  // namespace
}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace korvane::fuzz;
  korvane::sim::set_devices({korvane::sim::device_spec(12, 0)});
  make_image_file("TOVIN_GEMM_CUBIN", "/tmp/korvane-gemm-cubin-fuzz-XXXXXX");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  using namespace korvane::fuzz;
  write_image(data, size);
  seen = Seen{data, size};
  NativeGemmFunctionCache cache(NativeGemmDriver{seen_load, seen_lookup, seen_attribute, nullptr});
  const CUfunction handle = cache.function_for(0);
  if (size == 0) {
    FUZZ_CHECK(handle == nullptr && seen.loads == 0);
    return 0;
  }
  FUZZ_CHECK(seen.loads == 1);
  const bool found = seen.load_result == CUDA_SUCCESS && seen.lookup_result == CUDA_SUCCESS;
  FUZZ_CHECK(found ? handle == seen.function && handle != nullptr : handle == nullptr);
  FUZZ_CHECK(seen.lookups == (seen.load_result == CUDA_SUCCESS ? 1 : 0));
  const bool elf = size >= 4 && data[0] == 0x7f && data[1] == 'E' && data[2] == 'L' && data[3] == 'F';
  if (elf) FUZZ_CHECK(found == cuda_elf_for(data, size, 12, 0));
  FUZZ_CHECK(cache.function_for(0) == handle && seen.loads == 1);
  if (seen.module != nullptr) FUZZ_CHECK(cuda_driver_api().cuModuleUnload(seen.module) == CUDA_SUCCESS);
  return 0;
}
