#pragma once

// The host side of the Blackwell-native search image: the two tensor maps
// of a search and the driver launch of the image's kernel.

#include <cuda.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "backends/host_signal.h"
#include "backends/native_gemm_loader.h"
#include "backends/native_gemm_params.h"

namespace korvane {

// The TMA slots of A (k x m, box 128 x 128) and B (k x n, box 128 x 256):
// CuTe's TMA copy for SM90_TMA_LOAD over a 128-byte-swizzled K-major box,
// encoded by the driver's cuTensorMapEncodeTiled (uint8, 2 dimensions, row
// stride k, element strides 1, no interleave, 128-byte swizzle, L2 promotion
// 128 bytes, no out-of-bounds fill). A refused encoding is reported on
// standard error by CuTe and the slot keeps what the encoder left.
struct NativeTmaMaps {
  NativeTmaSlot a;
  NativeTmaSlot b;
};
NativeTmaMaps native_tma_maps(const int8_t* a, const int8_t* b, int m, int n, int k);

// The one search launch of a search that passed native_search_shape_ok with
// its handle `function`, through `driver`: grid (m / 128, n / 256, 1), 288 threads,
// kNativeGemmSharedBytes of dynamic shared memory, `stream`, one pointer per
// parameter of the 464-byte block (null debug outputs), no extra options. 0
// when the driver took the launch, else 719 (cudaErrorLaunchFailure) whatever
// the driver's code. Sets no attribute and reads no runtime error.
int launch_native_image(const NativeGemmDriver& driver, CUfunction function, const NativeTmaMaps& maps, const int8_t* a,
                        const int8_t* b, int m, int n, int k, int rank, const uint32_t* target, const uint32_t* key,
                        HostSignalSync* sync, HostSignalHeader* header, cudaStream_t stream);

}  // namespace korvane
