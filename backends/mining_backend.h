#pragma once

// MiningBackend: the whole interface between the host side of mining and the GPU
// code of one GPU generation. One constant table per backend (backend_tables.h)
// holds its name and fourteen operation slots in a fixed order; every GPU step
// of an attempt is called through the table chosen for the device.
//
// A null slot means the backend does not provide that operation (in this build).
// Callers test optional slots before calling them, or use require_operation().
//
// Launch operations (slots 0-7) enqueue on `stream` and return a CUDA runtime
// error code as an int: 0 when every launch was queued, 1 (invalid value) when
// an argument check fails, else the error of an attribute set or of the launch.
// They never synchronise, throw or log; callers pass the code to check_cuda.

#include "backends/host_signal.h"

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>

namespace korvane {

// Slot 0: fill `bytes` pseudo-random bytes at dst from seed.
using FillInt8Fn = int (*)(int8_t* dst, int64_t bytes, uint64_t seed, cudaStream_t stream);

// Slot 1: the four low-rank noise factors from the two commitment seeds.
using NoiseGenFn = int (*)(int rank, int m, int n, int k, int8_t* a_left, int8_t* a_right, int8_t* b_right,
                           int8_t* b_left, const uint8_t* a_noise_seed, const uint8_t* b_noise_seed,
                           cudaStream_t stream);

// Slot 2: sparse noise of one operand (rows x k); dst may equal src.
using ApplySparseNoiseFn = int (*)(const int8_t* src, const int8_t* left, const int8_t* right, int8_t* dst,
                                   int16_t* idx0, int16_t* idx1, int rows, int k, int rank,
                                   cudaStream_t stream);

// Slot 3: jackpot search on already noised operands.
using HeadlessMineRawFn = int (*)(const int8_t* a, const int8_t* b, int m, int n, int k, HostSignalHeader* header,
                                  HostSignalSync* sync, const uint32_t* target, const uint32_t* key, int rank,
                                  uint32_t* scratch, cudaStream_t stream);

// Slot 4: sparse noise of A and B, then the search, on one stream.
using SparseHeadlessMineRawFn = int (*)(const int8_t* a, const int8_t* b, const int8_t* a_left,
                                        const int8_t* b_left, const int8_t* a_right, const int8_t* b_right,
                                        int8_t* a_noised, int8_t* b_noised, int16_t* a_idx0, int16_t* a_idx1,
                                        int16_t* b_idx0, int16_t* b_idx1, int m, int n, int k, int rank,
                                        HostSignalHeader* header, HostSignalSync* sync, const uint32_t* target,
                                        const uint32_t* key, uint32_t* scratch, cudaStream_t stream);

// Slot 5: as slot 4 with the dump variant of the search (no scratch).
using SparseHeadlessMineDebugFn = int (*)(const int8_t* a, const int8_t* b, const int8_t* a_left,
                                          const int8_t* b_left, const int8_t* a_right, const int8_t* b_right,
                                          int8_t* a_noised, int8_t* b_noised, int16_t* a_idx0, int16_t* a_idx1,
                                          int16_t* b_idx0, int16_t* b_idx1, int m, int n, int k, int rank,
                                          HostSignalHeader* header, HostSignalSync* sync, const uint32_t* target,
                                          const uint32_t* key, TovinHeadlessJackpotDumpEntry* entries,
                                          int32_t* values, uint32_t* value_counts, int steps,
                                          cudaStream_t stream);

// The twenty arguments slots 4 and 5 start with, in slot order: the operands,
// their noise factors, the noised copies and sparse indices, the shape, the
// report, the share target and the search key (a_noise_seed).
struct SparseSearchArgs {
  const int8_t* a;
  const int8_t* b;
  const int8_t* a_left;
  const int8_t* b_left;
  const int8_t* a_right;
  const int8_t* b_right;
  int8_t* a_noised;
  int8_t* b_noised;
  int16_t* a_idx0;
  int16_t* a_idx1;
  int16_t* b_idx0;
  int16_t* b_idx1;
  int m;
  int n;
  int k;
  int rank;
  HostSignalHeader* header;
  HostSignalSync* sync;
  const uint32_t* target;
  const uint32_t* key;
};

// The per-step dump arguments of slot 5; null arrays and steps 0 dump nothing.
struct SearchDumpArgs {
  TovinHeadlessJackpotDumpEntry* entries = nullptr;
  int32_t* values = nullptr;
  uint32_t* value_counts = nullptr;
  int steps = 0;
};

// Slot 4 and slot 5 called with their arguments gathered (the slot must be non-null).
int call_sparse_headless_mine_raw(SparseHeadlessMineRawFn slot, const SparseSearchArgs& args, uint32_t* scratch,
                                  cudaStream_t stream);
int call_sparse_headless_mine_debug(SparseHeadlessMineDebugFn slot, const SparseSearchArgs& args,
                                    const SearchDumpArgs& dump, cudaStream_t stream);

// Slot 6: tile coordinates of every accumulator cell of one search block.
using DumpHeadlessCoordsFn = int (*)(uint16_t* rows, uint16_t* cols, int32_t* meta, cudaStream_t stream);

// Slot 7: int32 product of one tile plus per-cell write counts.
using DebugGemmTileFn = int (*)(const int8_t* a, const int8_t* b, int32_t* c, int32_t* counts, int tile_m,
                                int tile_n, int k, cudaStream_t stream);

// Slots 8-9: sizes the host allocates and clears for the header and sync word.
using SignalBytesFn = std::size_t (*)();

// Slots 10-13: debug tile geometry.
using DebugGeometryFn = int (*)();

struct MiningBackend {
  const char* name;
  FillInt8Fn fill_int8;                                  // slot 0
  NoiseGenFn noise_gen;                                  // slot 1
  ApplySparseNoiseFn apply_sparse_noise;                 // slot 2
  HeadlessMineRawFn headless_mine_raw;                   // slot 3
  SparseHeadlessMineRawFn sparse_headless_mine_raw;      // slot 4
  SparseHeadlessMineDebugFn sparse_headless_mine_debug;  // slot 5
  DumpHeadlessCoordsFn dump_headless_coords;             // slot 6
  DebugGemmTileFn debug_gemm_tile;                       // slot 7
  SignalBytesFn signal_header_bytes;                     // slot 8
  SignalBytesFn signal_sync_bytes;                       // slot 9
  DebugGeometryFn debug_tile_m;                          // slot 10
  DebugGeometryFn debug_tile_n;                          // slot 11
  DebugGeometryFn debug_tile_k;                          // slot 12
  DebugGeometryFn debug_col_group;                       // slot 13
};

inline constexpr int kMiningBackendSlots = 14;

// Name first, then the fourteen slots in order, one code pointer each.
inline constexpr std::size_t kBackendSlotStride = sizeof(FillInt8Fn);
static_assert(offsetof(MiningBackend, name) == 0);
static_assert(offsetof(MiningBackend, fill_int8) == 1 * kBackendSlotStride);
static_assert(offsetof(MiningBackend, noise_gen) == 2 * kBackendSlotStride);
static_assert(offsetof(MiningBackend, apply_sparse_noise) == 3 * kBackendSlotStride);
static_assert(offsetof(MiningBackend, headless_mine_raw) == 4 * kBackendSlotStride);
static_assert(offsetof(MiningBackend, sparse_headless_mine_raw) == 5 * kBackendSlotStride);
static_assert(offsetof(MiningBackend, sparse_headless_mine_debug) == 6 * kBackendSlotStride);
static_assert(offsetof(MiningBackend, dump_headless_coords) == 7 * kBackendSlotStride);
static_assert(offsetof(MiningBackend, debug_gemm_tile) == 8 * kBackendSlotStride);
static_assert(offsetof(MiningBackend, signal_header_bytes) == 9 * kBackendSlotStride);
static_assert(offsetof(MiningBackend, signal_sync_bytes) == 10 * kBackendSlotStride);
static_assert(offsetof(MiningBackend, debug_tile_m) == 11 * kBackendSlotStride);
static_assert(offsetof(MiningBackend, debug_tile_n) == 12 * kBackendSlotStride);
static_assert(offsetof(MiningBackend, debug_tile_k) == 13 * kBackendSlotStride);
static_assert(offsetof(MiningBackend, debug_col_group) == 14 * kBackendSlotStride);
static_assert(sizeof(MiningBackend) == (1 + kMiningBackendSlots) * kBackendSlotStride);

// A split sparse/headless backend has both apply_sparse_noise and
// headless_mine_raw: its sparse noise can run as a step of its own and its
// search on operands already noised. Only such backends run the pipelined loops
// and the headless benchmark.
inline bool is_split_sparse_headless(const MiningBackend& backend) {
  return backend.apply_sparse_noise != nullptr && backend.headless_mine_raw != nullptr;
}

// Throws std::runtime_error: "<backend>: operation <operation> is not available in this build".
[[noreturn]] void throw_missing_operation(const MiningBackend& backend, const char* operation);

// The slot's function, or the error above when the backend's slot is null.
template <typename Fn>
Fn require_operation(const MiningBackend& backend, Fn slot, const char* operation) {
  if (slot == nullptr) throw_missing_operation(backend, operation);
  return slot;
}

}  // namespace korvane
