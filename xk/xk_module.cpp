#include "xk/xk_module.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "xk/xk_context.h"
#include "xk/xk_error_lines.h"
#include "xk/xk_images.h"
#include "xk/xk_sizes.h"

namespace korvane {
namespace {

// Zero bytes after the file's own: a driver reading an image past a short file
// finds zeros, not memory beyond the buffer.
constexpr size_t kImagePadding = 64;

// The whole file, or the error code. The file is opened without blocking (a
// pipe or a device never stalls the loader) and must be a regular file.
CUresult read_cubin_file(const char* path, std::vector<char>& image) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return CUDA_ERROR_FILE_NOT_FOUND;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return CUDA_ERROR_FILE_NOT_FOUND;
  }
  const size_t size = static_cast<size_t>(info.st_size);
  image.assign(size + kImagePadding, 0);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, image.data() + got, size - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return got < size ? CUDA_ERROR_INVALID_IMAGE : CUDA_SUCCESS;
}

}  // namespace

CUresult xk_load_module(CUmodule* out) {
  CUdevice device = 0;
  if (xk_driver_call(&CudaDriverApi::cuCtxGetDevice, &device) != CUDA_SUCCESS) return CUDA_ERROR_INVALID_CONTEXT;
  int major = 0;
  int minor = 0;
  (void)xk_driver_call(&CudaDriverApi::cuDeviceGetAttribute, &major, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR,
                       device);
  (void)xk_driver_call(&CudaDriverApi::cuDeviceGetAttribute, &minor, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR,
                       device);
  const std::optional<XkImage> image = xk_image_for(major, minor, xk_context().kWrM);
  if (!image) return CUDA_ERROR_NO_BINARY_FOR_GPU;
  // Asked for first in any case: in the CPU tree this registers the image
  // kernels, which a module loaded from a file finds by name.
  const void* embedded = xk_embedded_image(*image);
  if (const char* path = std::getenv("TOVIN_XK_CUBIN")) {
    std::vector<char> bytes;
    const CUresult read = read_cubin_file(path, bytes);
    if (read != CUDA_SUCCESS) return read;
    return xk_driver_call(&CudaDriverApi::cuModuleLoadData, out, static_cast<const void*>(bytes.data()));
  }
  return xk_driver_call(&CudaDriverApi::cuModuleLoadData, out, embedded);
}

const char* xk_kfn(int i) {
  thread_local char name[16];
  std::snprintf(name, sizeof name, "%s%d", xk_is_sm86_87(-1) ? "procstage" : "blockproc", i);
  return name;
}

}  // namespace korvane
