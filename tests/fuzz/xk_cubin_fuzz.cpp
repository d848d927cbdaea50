// The xk module loader's handling of the file TOVIN_XK_CUBIN names, on the CPU
// device (a simulated compute capability 8.9 card), whose module loader stands
// in for the driver's.
//
// Input: the file's bytes.
//
// Invariants: a regular file, whatever it holds, is read whole and handed to
// the driver, so the load ends in success or the driver's refusal of the image
// (never a missing file, never a read past the bytes); an image the driver
// takes (every ELF image, here) loads, has the module's kernels by name and
// unloads.
#include "fuzz_check.h"
#include "korvane_sim/control.h"
#include "xk/xk_error_lines.h"
#include "xk/xk_module.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

std::string& image_path() {
  static std::string path;
  return path;
}

void write_image(const uint8_t* data, size_t size) {
  const int fd = ::open(image_path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    FUZZ_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvane::sim::set_devices({korvane::sim::device_spec(8, 9)});
  char folder[] = "/tmp/korvane-xk-cubin-fuzz-XXXXXX";
  FUZZ_CHECK(::mkdtemp(folder) != nullptr);
  image_path() = std::string(folder) + "/image.cubin";
  const int fd = ::open(image_path().c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  ::close(fd);
  ::setenv("TOVIN_XK_CUBIN", image_path().c_str(), 1);
  std::atexit([] {
    ::unlink(image_path().c_str());
    ::rmdir(image_path().substr(0, image_path().rfind('/')).c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  write_image(data, size);
  CUmodule module = nullptr;
  const CUresult result = xk_load_module(&module);
  FUZZ_CHECK(result == CUDA_SUCCESS || result == CUDA_ERROR_INVALID_IMAGE);
  const bool elf = size >= 4 && data[0] == 0x7f && data[1] == 'E' && data[2] == 'L' && data[3] == 'F';
  if (elf) FUZZ_CHECK(result == CUDA_SUCCESS);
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
