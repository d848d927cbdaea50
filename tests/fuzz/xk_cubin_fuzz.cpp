// The xk module loader's handling of the file TOVIN_XK_CUBIN names, on the CPU
// device (a simulated compute capability 8.9 card), whose module loader stands
// in for the driver's.
//
// Input: the file's bytes.
//
// Invariants: a regular file, whatever it holds, is read whole and handed to
// the driver, so the load ends as the driver's own load of those bytes (and the
// zero padding after them) ends: never a missing file, never a read past the
// bytes; an image the driver takes (every cubin header for compute
// capability 8.0 to 8.9, here) loads, has the module's kernels by name and
// unloads; any other ELF image is refused.
#include "image_file.h"
#include "korvane_sim/control.h"
#include "xk/cubin_file.h"
#include "xk/xk_error_lines.h"
#include "xk/xk_module.h"

#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvane::sim::set_devices({korvane::sim::device_spec(8, 9)});
  korvane::fuzz::make_image_file("TOVIN_XK_CUBIN", "/tmp/korvane-xk-cubin-fuzz-XXXXXX");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  fuzz::write_image(data, size);
  // The driver's answer for the bytes themselves.
  std::vector<char> padded(data, data + size);
  padded.resize(size + kCubinFilePadding, 0);
  CUmodule probe = nullptr;
  const CUresult expected =
      xk_driver_call(&CudaDriverApi::cuModuleLoadData, &probe, static_cast<const void*>(padded.data()));
  if (expected == CUDA_SUCCESS) FUZZ_CHECK(xk_driver_call(&CudaDriverApi::cuModuleUnload, probe) == CUDA_SUCCESS);
  CUmodule module = nullptr;
  const CUresult result = xk_load_module(&module);
  FUZZ_CHECK(result == expected);
  const bool elf = size >= 4 && data[0] == 0x7f && data[1] == 'E' && data[2] == 'L' && data[3] == 'F';
  if (elf) FUZZ_CHECK((result == CUDA_SUCCESS) == fuzz::cuda_elf_for(data, size, 8, 9));
  if (result != CUDA_SUCCESS) return 0;
  if (elf) {
    for (const int kernel : {0, 1, 3}) {
      CUfunction function = nullptr;
      FUZZ_CHECK(xk_driver_call(&CudaDriverApi::cuModuleGetFunction, &function, module, xk_kfn(kernel)) ==
                     CUDA_SUCCESS &&
                 function != nullptr);
    }
  }
  FUZZ_CHECK(xk_driver_call(&CudaDriverApi::cuModuleUnload, module) == CUDA_SUCCESS);
  return 0;
}
