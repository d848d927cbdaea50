#pragma once

// The tensor maps of the Blackwell-native search: CuTe's TMA copy for
// SM90_TMA_LOAD of one operand's 128-deep slices, box (rows of a block tile)
// x 128 bytes, 128-byte swizzled (CuTe's K-major SW128 atom), encoded by the
// driver's cuTensorMapEncodeTiled. The image takes the map in a TMA slot; the
// fallback kernel takes CuTe's copy itself. A refused encoding is reported on
// standard error by CuTe and the copy keeps what the encoder left.

#include <cstdint>
#include <cstring>
#include <cute/tensor.hpp>

#include "backends/native_gemm_params.h"
#include "ptx/cute_atoms_sm90.cuh"

namespace korvane {

// Rows x 128 bytes of one slice: the box of a TMA copy.
template <int Rows>
using NativeSliceLayout = decltype(cute::tile_to_shape(cute::SM90::GMMA::Layout_K_SW128_Atom<int8_t>{},
                                                       cute::Shape<cute::Int<Rows>, cute::Int<kNativeSliceK>>{}));

// The copy over data (rows, k) row-major.
template <int Rows>
auto make_native_slice_tma(const int8_t* data, int rows, int k) {
  using namespace cute;
  Tensor g = make_tensor(make_gmem_ptr(data), make_shape(rows, k), make_stride(k, _1{}));  // (ROWS,K)
  return make_tma_copy(ptx::SM90_TMA_LOAD{}, g, NativeSliceLayout<Rows>{});
}

template <int Rows>
using NativeSliceTma = decltype(make_native_slice_tma<Rows>(nullptr, 0, 0));

// The copy's tensor map in an image's TMA slot (the 64 bytes after it unset).
template <class Tma>
NativeTmaSlot native_tma_slot(const Tma& tma) {
  NativeTmaSlot slot{};
  static_assert(sizeof(*tma.get_tma_descriptor()) >= sizeof(slot.tensor_map));
  std::memcpy(slot.tensor_map, tma.get_tma_descriptor(), sizeof(slot.tensor_map));
  return slot;
}

}  // namespace korvane
