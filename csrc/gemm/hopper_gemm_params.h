#pragma once

// The three parameter blocks of the Hopper search kernel hopper_gemm_ws, passed
// by value in this order: CollectiveMainloop::Params, CollectiveEpilogue::Params,
// SingleTileScheduler::Params. They are a host-GPU interface: the kernel finds
// each field at exactly the offset asserted below. Fields marked unused carry
// nothing (the builders leave them zero).
//
// Tensor-map slots (tma_slot.h) hold rank-2 maps, dimension 0 contiguous:
//   tma_load_a  A (m, k) int8 as UINT8, extents (k, m), row stride k, box (128, 16)
//   tma_load_b  B (n, k) int8 as UINT8, extents (k, n), row stride k, box (128, 256)
//   tma_mn      epilogue_mn as BFLOAT16, extents (n, m), row stride 2 n, box (64, 128)
//   tma_m0/m1   epilogue_m0/m1 as FLOAT16, extents (128, m), row stride 256, box (64, 16)
//   tma_n0/n1   epilogue_n0/n1 as FLOAT16, extents (128, n), row stride 256, box (64, 256)
// The search reads only the mainloop block; the epilogue pointers are null on
// every launch of this program and the kernel does not depend on them.

#include <cstddef>
#include <cstdint>

#include "csrc/gemm/fast_divisor.h"
#include "csrc/gemm/tma_slot.h"

namespace korvane {
struct HostSignalHeader;
struct HostSignalSync;
}  // namespace korvane

namespace tovin {

// (rows, columns, row stride) of a row-major operand, in elements.
struct OperandLayout {
  int32_t rows;
  int32_t columns;
  int32_t row_stride;
};
static_assert(sizeof(OperandLayout) == 12);

struct CollectiveMainloop {
  struct alignas(64) Params {
    const int8_t* a;           // A (m, k)
    const int8_t* b;           // B (n, k)
    OperandLayout layout_a;    // (m, k, k)
    OperandLayout layout_b;    // (n, k, k)
    uint8_t unused0[24];
    TmaSlot tma_load_a;
    TmaSlot tma_load_b;
    korvane::HostSignalHeader* header;
    korvane::HostSignalSync* sync;
    int32_t m;
    int32_t n;
    int32_t k;
    int32_t rank;
    const void* aux;           // null on every launch
    const uint32_t* target;    // 32 bytes, device memory
    const uint32_t* key;       // 32 bytes: a_noise_seed, device memory
    uint8_t unused1[8];
  };
};

struct CollectiveEpilogue {
  struct alignas(64) Params {
    void* epilogue_mn;  // (m, n) bfloat16
    void* epilogue_m0;  // (m, 128) half
    void* epilogue_n0;  // (n, 128) half
    void* epilogue_m1;  // (m, 128) half
    void* epilogue_n1;  // (n, 128) half
    void* epilogue_p0;  // no descriptor
    void* epilogue_p1;  // no descriptor
    uint8_t unused0[8];
    TmaSlot tma_mn;
    TmaSlot tma_m0;
    TmaSlot tma_n0;
    TmaSlot tma_m1;
    TmaSlot tma_n1;
    int32_t extents[9];  // m, n, n, m, n, m, n, m, n
    int32_t m;
    int32_t n;
    int32_t k;
    int32_t rank;
    uint8_t unused1[12];
  };
};

struct SingleTileScheduler {
  struct Params {
    int32_t tiles_m;            // ceil(m / 128)
    int32_t major_groups;       // major / S
    FastDivisor group_divisor;  // S
    FastDivisor span_divisor;   // minor * S
    FastDivisor tail_divisor;   // max(major mod S, 1)
    bool n_major;
    uint8_t padding[3];
  };
};

using MainloopParams = CollectiveMainloop::Params;
using EpilogueParams = CollectiveEpilogue::Params;
using SchedulerParams = SingleTileScheduler::Params;

static_assert(sizeof(MainloopParams) == 512 && alignof(MainloopParams) == 64);
static_assert(offsetof(MainloopParams, a) == 0 && offsetof(MainloopParams, b) == 8);
static_assert(offsetof(MainloopParams, layout_a) == 16 && offsetof(MainloopParams, layout_b) == 28);
static_assert(offsetof(MainloopParams, unused0) == 40);
static_assert(offsetof(MainloopParams, tma_load_a) == 64 && offsetof(MainloopParams, tma_load_b) == 256);
static_assert(offsetof(MainloopParams, header) == 448 && offsetof(MainloopParams, sync) == 456);
static_assert(offsetof(MainloopParams, m) == 464 && offsetof(MainloopParams, n) == 468 &&
              offsetof(MainloopParams, k) == 472 && offsetof(MainloopParams, rank) == 476);
static_assert(offsetof(MainloopParams, aux) == 480 && offsetof(MainloopParams, target) == 488 &&
              offsetof(MainloopParams, key) == 496 && offsetof(MainloopParams, unused1) == 504);

static_assert(sizeof(EpilogueParams) == 1088 && alignof(EpilogueParams) == 64);
static_assert(offsetof(EpilogueParams, epilogue_mn) == 0 && offsetof(EpilogueParams, epilogue_m0) == 8 &&
              offsetof(EpilogueParams, epilogue_n0) == 16 && offsetof(EpilogueParams, epilogue_m1) == 24 &&
              offsetof(EpilogueParams, epilogue_n1) == 32 && offsetof(EpilogueParams, epilogue_p0) == 40 &&
              offsetof(EpilogueParams, epilogue_p1) == 48 && offsetof(EpilogueParams, unused0) == 56);
static_assert(offsetof(EpilogueParams, tma_mn) == 64 && offsetof(EpilogueParams, tma_m0) == 256 &&
              offsetof(EpilogueParams, tma_n0) == 448 && offsetof(EpilogueParams, tma_m1) == 640 &&
              offsetof(EpilogueParams, tma_n1) == 832);
static_assert(offsetof(EpilogueParams, extents) == 1024 && offsetof(EpilogueParams, m) == 1060 &&
              offsetof(EpilogueParams, n) == 1064 && offsetof(EpilogueParams, k) == 1068 &&
              offsetof(EpilogueParams, rank) == 1072 && offsetof(EpilogueParams, unused1) == 1076);

static_assert(sizeof(SchedulerParams) == 48);
static_assert(offsetof(SchedulerParams, tiles_m) == 0 && offsetof(SchedulerParams, major_groups) == 4 &&
              offsetof(SchedulerParams, group_divisor) == 8 && offsetof(SchedulerParams, span_divisor) == 20 &&
              offsetof(SchedulerParams, tail_divisor) == 32 && offsetof(SchedulerParams, n_major) == 44);

}  // namespace tovin
