#include "xk/xk_module.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "xk/cubin_file.h"
#include "xk/xk_context.h"
#include "xk/xk_error_lines.h"
#include "xk/xk_images.h"
#include "xk/xk_sizes.h"

namespace korvane {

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
