#include "xk/xk_tool_driver.h"

#include <cstring>

#include "xk/xk_module.h"

namespace korvane {

bool start_xk_tool(XkToolDevice& d) {
  if (!XK_DRV(xk_driver_call(&CudaDriverApi::cuInit, 0u), "cuInit(0)") ||
      !XK_DRV(xk_driver_call(&CudaDriverApi::cuDeviceGet, &d.dev, 0), "cuDeviceGet(&dev, 0)") ||
      !XK_DRV(xk_driver_call(&CudaDriverApi::cuCtxCreate, &d.ctx, static_cast<CUctxCreateParams*>(nullptr), 0u, d.dev),
              "cuCtxCreate(&ctx, 0, dev)")) {
    return false;
  }
  d.name.fill(0);
  if (xk_driver_call(&CudaDriverApi::cuDeviceGetName, d.name.data(), static_cast<int>(d.name.size()), d.dev) !=
      CUDA_SUCCESS) {
    d.name.fill(0);
  }
  d.name.back() = '\0';
  return XK_DRV(xk_load_module(&d.mod), "xk_load_module(&mod)");
}

bool xk_tool_alloc(CUdeviceptr& buffer, size_t bytes, const char* label, int line) {
  return xk_drv_ok(xk_driver_call(&CudaDriverApi::cuMemAlloc, &buffer, bytes), label, line);
}

bool xk_tool_kernel(const XkToolDevice& d, CUfunction& function, int number, const char* label, int line) {
  return xk_drv_ok(xk_driver_call(&CudaDriverApi::cuModuleGetFunction, &function, d.mod, xk_kfn(number)), label,
                   line);
}

}  // namespace korvane
