// Host code only: built by nvcc in the GPU tree because CuTe's tensor-map
// construction is (it reaches cuTensorMapEncodeTiled through the runtime's
// driver entry point there).

#include "backends/native_image_launch.h"

#include <cstring>
#include <cute/tensor.hpp>

#include "app/cuda_driver_api.h"
#include "ptx/cute_atoms_sm90.cuh"

namespace korvane {
namespace {

// Box of Rows rows of one 128-deep slice: CuTe's 128-byte-swizzled K-major atom.
template <int Rows>
using SliceLayout = decltype(cute::tile_to_shape(cute::SM90::GMMA::Layout_K_SW128_Atom<int8_t>{},
                                                 cute::Shape<cute::Int<Rows>, cute::Int<kNativeSliceK>>{}));

template <int Rows>
NativeTmaSlot slot_of(const int8_t* data, int rows, int k) {
  using namespace cute;
  Tensor g = make_tensor(make_gmem_ptr(data), make_shape(rows, k), make_stride(k, _1{}));  // (ROWS,K)
  const auto tma = make_tma_copy(ptx::SM90_TMA_LOAD{}, g, SliceLayout<Rows>{});
  NativeTmaSlot slot{};
  static_assert(sizeof(*tma.get_tma_descriptor()) >= sizeof(slot.tensor_map));
  std::memcpy(slot.tensor_map, tma.get_tma_descriptor(), sizeof(slot.tensor_map));
  return slot;
}

}  // namespace

NativeTmaMaps native_tma_maps(const int8_t* a, const int8_t* b, int m, int n, int k) {
  return {slot_of<kNativeTileM>(a, m, k), slot_of<kNativeTileN>(b, n, k)};
}

int launch_native_image(CUfunction function, const NativeTmaMaps& maps, const int8_t* a, const int8_t* b, int m, int n,
                        int k, int rank, const uint32_t* target, const uint32_t* key, HostSignalSync* sync,
                        HostSignalHeader* header, cudaStream_t stream) {
  NativeGemmParams p{maps.a, maps.b, a, b, nullptr, nullptr, m, n, k, rank, target, key, sync, header};
  void* params[kNativeGemmParamCount] = {&p.a_map, &p.b_map, &p.a,    &p.b,   &p.debug_values, &p.debug_words,
                                         &p.m,     &p.n,     &p.k,    &p.rank, &p.target,      &p.key,
                                         &p.sync,  &p.header};
  const CUresult rc = cuda_driver_api().cuLaunchKernel(
      function, static_cast<unsigned>(m / kNativeTileM), static_cast<unsigned>(n / kNativeTileN), 1, kNativeThreads, 1,
      1, kNativeGemmSharedBytes, reinterpret_cast<CUstream>(stream), params, nullptr);
  return rc == CUDA_SUCCESS ? 0 : cudaErrorLaunchFailure;
}

}  // namespace korvane
