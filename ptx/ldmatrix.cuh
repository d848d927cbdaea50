#pragma once

// ldmatrix.sync.aligned.m8n8.x<Matrices>[.trans].shared.b16 (compute
// capability 7.5+): the warp loads Matrices 8 x 8 matrices of 16-bit elements
// from shared memory. Lanes 8j .. 8j + 7 pass the addresses of rows 0 .. 7 of
// matrix j (16 bytes each, 16-byte aligned); other lanes' addresses are not
// read. Register d[j] of lane l holds row l / 4, columns 2 (l % 4) and
// 2 (l % 4) + 1 of matrix j, low half first; with Transpose, the elements at
// rows 2 (l % 4) and 2 (l % 4) + 1 of column l / 4. All 32 lanes call it together.

#include <cstdint>

#include "ptx/instruction.cuh"

#if defined(KORVANE_CPU_DEVICE)
#include "korvane_sim/warp_matrix.h"
#endif

namespace korvane::ptx {

template <int Matrices, bool Transpose = false>
KV_PTX void ldmatrix(const void* shared_row, uint32_t (&d)[Matrices]) {
  static_assert(Matrices == 1 || Matrices == 2 || Matrices == 4, "ldmatrix loads 1, 2 or 4 matrices");
#if KV_PTX_ON_GPU(750)
  const auto row = static_cast<uint32_t>(__cvta_generic_to_shared(shared_row));
  if constexpr (Matrices == 1 && !Transpose) {
    asm volatile("ldmatrix.sync.aligned.x1.m8n8.shared.b16 {%0}, [%1];\n" : "=r"(d[0]) : "r"(row));
  } else if constexpr (Matrices == 2 && !Transpose) {
    asm volatile("ldmatrix.sync.aligned.x2.m8n8.shared.b16 {%0, %1}, [%2];\n" : "=r"(d[0]), "=r"(d[1]) : "r"(row));
  } else if constexpr (Matrices == 4 && !Transpose) {
    asm volatile("ldmatrix.sync.aligned.x4.m8n8.shared.b16 {%0, %1, %2, %3}, [%4];\n"
                 : "=r"(d[0]), "=r"(d[1]), "=r"(d[2]), "=r"(d[3])
                 : "r"(row));
  } else if constexpr (Matrices == 1) {
    asm volatile("ldmatrix.sync.aligned.x1.trans.m8n8.shared.b16 {%0}, [%1];\n" : "=r"(d[0]) : "r"(row));
  } else if constexpr (Matrices == 2) {
    asm volatile("ldmatrix.sync.aligned.x2.trans.m8n8.shared.b16 {%0, %1}, [%2];\n"
                 : "=r"(d[0]), "=r"(d[1])
                 : "r"(row));
  } else {
    asm volatile("ldmatrix.sync.aligned.x4.trans.m8n8.shared.b16 {%0, %1, %2, %3}, [%4];\n"
                 : "=r"(d[0]), "=r"(d[1]), "=r"(d[2]), "=r"(d[3])
                 : "r"(row));
  }
#elif defined(__CUDA_ARCH__)
  __trap();
#elif defined(KORVANE_CPU_DEVICE)
  sim::ldmatrix(Matrices, Transpose, shared_row, d);
#endif
}

}  // namespace korvane::ptx
