// Host code only: built by nvcc in the GPU tree because CuTe's tensor-map
// construction is (it reaches cuTensorMapEncodeTiled through the runtime's
// driver entry point there).

#include "backends/native_image_launch.h"
#include "backends/native_tma.cuh"

namespace korvane {
NativeTmaMaps native_tma_maps(const int8_t* a, const int8_t* b, int m, int n, int k) {
  return {native_tma_slot(make_native_slice_tma<kNativeTileM>(a, m, k)),
          native_tma_slot(make_native_slice_tma<kNativeTileN>(b, n, k))};
}

int launch_native_image(const NativeGemmDriver& driver, CUfunction function, const NativeTmaMaps& maps, const int8_t* a,
                        const int8_t* b, int m, int n, int k, int rank, const uint32_t* target, const uint32_t* key,
                        HostSignalSync* sync, HostSignalHeader* header, cudaStream_t stream) {
  NativeGemmParams p{maps.a, maps.b, a, b, nullptr, nullptr, m, n, k, rank, target, key, sync, header};
  void* params[kNativeGemmParamCount] = {&p.a_map,       &p.b_map, &p.a,    &p.b,     &p.debug_values,
                                         &p.debug_words, &p.m,     &p.n,    &p.k,     &p.rank,
                                         &p.target,      &p.key,   &p.sync, &p.header};
  if (driver.launch_kernel == nullptr) return cudaErrorLaunchFailure;
  const CUresult rc = driver.launch_kernel(function, static_cast<unsigned>(m / kNativeTileM),
                                           static_cast<unsigned>(n / kNativeTileN), 1, kNativeThreads, 1, 1,
                                           kNativeGemmSharedBytes, reinterpret_cast<CUstream>(stream), params, nullptr);
  return rc == CUDA_SUCCESS ? 0 : cudaErrorLaunchFailure;
}

}  // namespace korvane
