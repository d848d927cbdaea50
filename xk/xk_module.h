#pragma once

// Loading the xk GPU module through the driver, and the names of its kernels.

#include <cuda.h>

namespace korvane {

// Loads the xk module for the device of the current driver context: the file
// named by TOVIN_XK_CUBIN (read at every call) or the embedded image of the
// device (xk_images.h; on 8.9 by the thread's kWrM). Reports only through its
// result, printing nothing:
//   CUDA_ERROR_INVALID_CONTEXT (201)  no current context
//   CUDA_ERROR_NO_BINARY_FOR_GPU (209) a device other than 8.6, 8.7, 8.9, 12.x
//   CUDA_ERROR_FILE_NOT_FOUND (301)   the file cannot be opened, or is not a
//                                     regular file (a directory, a pipe)
//   CUDA_ERROR_INVALID_IMAGE (200)    fewer bytes read than the file's size
//   else cuModuleLoadData's result.
CUresult xk_load_module(CUmodule* out);

// "procstage<i>" on compute capability 8.6 and 8.7, "blockproc<i>" otherwise
// (also when the query fails), in a thread-local buffer valid until the
// thread's next call.
const char* xk_kfn(int i);

}  // namespace korvane
