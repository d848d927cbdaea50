// The Blackwell-native search image: mxvkt::kernunit::qm_compute_block_xform_unitcell,
// built by the build as an sm_120a cubin, embedded as native_gemm_cubin and
// loaded at run time (native_gemm_loader.h). Its contract with the host is
// native_gemm_params.h. The CPU tree compiles this file for the CPU device
// and registers the kernels under the same symbols.
//
// One block per 128 x 256 tile of A'·B'ᵀ, 288 threads: warp 0 feeds the
// stages, warps 1-8 multiply.
//   - Producer: one thread loads each 128-deep k slice of A (box 128 x 128)
//     and B (box 128 x 256) by TMA into one of two stages, 128-byte swizzled,
//     counted by the stage's full barrier; before it reuses a stage it waits
//     for the stage's empty barrier, on which each MMA warp arrives once it
//     has read the stage.
//   - MMA warps: mma.sync m16n8k32 (int8, int32 accumulators), fragments read
//     by ldmatrix. The atoms are placed so that every thread's 128
//     accumulators are exactly one candidate of the compute-capability-12
//     family (proof/sm12_candidate_map.h): MMA warp w (0-7) and lane l hold
//     candidate h with u = l / 4 + 8 (w / 4) and p = l % 4 + 4 (w % 4), so
//     h = 4u + l % 4 + 64 (w % 4). Its M atom i takes tile rows
//     u0 + 32i + 0..7 and u0 + 32i + 16..23 (u0 = 8 (w / 4)), so fragment
//     row g is tile row u + 32i and row g + 8 is u + 32i + 16; its N atom j
//     takes tile columns 32j + 8 (w % 4) + 0..7, so fragment column 2q + e
//     is v + 32j + e with v = 2p. No accumulator leaves its thread.
//   - After every rank / 128 slices each thread folds the XOR of its 128
//     accumulators into its TileTranscript (proof/transcript.h); after the
//     last slice it hashes the transcript keyed with the search key and
//     compares the hash with the target. k values after the last whole fold
//     interval are multiplied but not folded, as in the CPU reference.
//   - Report (qm_compute_block_xform_unitcell<true>): the first thread of the
//     launch whose hash meets the target claims HostSignalSync::word[0]
//     (0 -> 1) and writes the header: tile row and column, its candidate
//     number, the candidate's 128 cells, tile height 128 and width 256, the
//     transcript and the hash, then state 1. A block whose tile does not lie
//     inside m x n returns at once.
//   - qm_compute_block_xform_unitcell<false> is the same multiply and fold
//     with the image's debug outputs in place of the share test: each cell's
//     accumulator after the last slice into debug_values (the m x n product,
//     row-major) and each candidate's transcript into debug_words (16 words
//     for candidate h of block (x, y) at ((y * gridDim.x + x) * 256 + h) * 16).
//     The search never launches it (its debug pointers are null); the tests
//     check the image's arithmetic cell by cell through it.
//
// Design target (mxvkt::kernunit::qm_compute_block_xform_unitcell): MMA pipe, 90% of peak
// (scripts/kernel-report on the cubin). Per 128-deep slice an MMA warp issues
// 128 m16n8k32 MMAs (512 clocks of the SM's tensor pipe) against 32
// ldmatrix.x4 (8 per k step of 32 MMAs: 128 shared wavefronts) and some 240
// other instructions (about 60 issue clocks); the producer warp issues two
// TMA copies per slice. 288 threads leave 168 registers per thread (a
// scheduler holds three of the nine warps): the 128 accumulators, 20
// fragment words and the addresses; the transcript lives in local memory,
// one word read and written per fold.

#include <cutlass/arch/barrier.h>

#include <cstdint>

#include "app/host_device.h"
#include "app/launch.h"
#include "backends/host_signal.h"
#include "backends/native_gemm_params.h"
#include "proof/sm12_candidate_map.h"
#include "proof/transcript.h"
#include "ptx/ldmatrix.cuh"
#include "ptx/mma_sync.cuh"
#include "ptx/tma.cuh"

namespace mxvkt::kernunit {

using Barrier = cutlass::arch::ClusterTransactionBarrier;
using korvane::HostSignalHeader;
using korvane::HostSignalSync;
using korvane::NativeTmaSlot;

constexpr int kTileM = korvane::kNativeTileM;
constexpr int kTileN = korvane::kNativeTileN;
constexpr int kSliceK = korvane::kNativeSliceK;
constexpr int kStages = korvane::kNativeStages;
constexpr int kMmaWarps = 8;
constexpr int kAtomsM = 4;               // m16 atoms per MMA warp
constexpr int kAtomsN = 8;               // n8 atoms per MMA warp
constexpr int kStepsK = kSliceK / 32;    // k32 steps per slice
constexpr uint32_t kRowBytes = kSliceK;  // a box row: one slice of one operand row

static_assert(korvane::kNativeThreads == 32 * (1 + kMmaWarps));
static_assert(kMmaWarps * 32 * kAtomsM * kAtomsN * 4 == kTileM * kTileN, "every cell in one accumulator");
static_assert(kAtomsM * 4 * 2 == korvane::kSm12CandidateRows * 4 && kAtomsN * 2 == korvane::kSm12CandidateColumns);
static_assert(kRowBytes == 128, "a row is one 128-byte swizzle span");
static_assert(korvane::kNativeABoxBytes % 1024 == 0 && korvane::kNativeBBoxBytes % 1024 == 0,
              "every box starts on a 1024-byte swizzle period");

// A box row is one 128-byte swizzle span: the TMA unit stores 16-byte chunk
// c of row r at chunk c XOR (r mod 8). Every row a lane reads through
// ldmatrix is congruent to the lane mod 8, so one XOR term serves all its rows.
constexpr int kAtomRowsA = 32;      // tile rows between a warp's M atoms
constexpr int kAtomPairRowsB = 64;  // tile columns between a warp's pairs of N atoms

// The dynamic shared memory: the stages, then the barriers.
struct Stages {
  uint8_t* base;
  __device__ uint8_t* a(int s) const { return base + s * korvane::kNativeStageBytes; }
  __device__ uint8_t* b(int s) const { return a(s) + korvane::kNativeABoxBytes; }
  __device__ uint64_t* full(int s) const {
    return reinterpret_cast<uint64_t*>(base + kStages * korvane::kNativeStageBytes) + s;
  }
  __device__ uint64_t* empty(int s) const { return full(kStages) + s; }
};

// The one report of a launch.
__device__ __forceinline__ void report(HostSignalHeader* h, HostSignalSync* sync, int candidate,
                                       const uint32_t* transcript, const uint32_t* hash) {
  if (atomicCAS(&sync->word[0], 0u, 1u) != 0u) return;
  h->tile_row = blockIdx.x;
  h->tile_col = blockIdx.y;
  h->candidate_thread = candidate;
  h->cell_count = korvane::kSm12CandidateCells;
  for (int c = 0; c < korvane::kSm12CandidateCells; ++c) {
    h->rows[c] = static_cast<uint16_t>(korvane::sm12_candidate_row(candidate, c));
    h->cols[c] = static_cast<uint16_t>(korvane::sm12_candidate_column(candidate, c));
  }
  h->tile_height = kTileM;
  h->tile_width = kTileN;
  KV_UNROLL for (uint32_t w = 0; w < korvane::kTranscriptWords; ++w) h->transcript[w] = transcript[w];
  KV_UNROLL for (int w = 0; w < 8; ++w) h->kernel_hash[w] = hash[w];
  __threadfence_system();
  h->state = korvane::kSignalStateFound;
}

// Warp 0's one thread: every slice into its stage.
__device__ void produce(const NativeTmaSlot& a_map, const NativeTmaSlot& b_map, const Stages& st, int slices) {
  const int row0 = static_cast<int>(blockIdx.x) * kTileM;
  const int col0 = static_cast<int>(blockIdx.y) * kTileN;
  for (int kt = 0; kt < slices; ++kt) {
    const int s = kt % kStages;
    if (kt >= kStages) Barrier::wait(st.empty(s), static_cast<uint32_t>((kt / kStages - 1) & 1));
    Barrier::arrive_and_expect_tx(st.full(s), korvane::kNativeStageBytes);
    korvane::ptx::tma_load(a_map.tensor_map, st.full(s), st.a(s), 0, kt * kSliceK, row0);
    korvane::ptx::tma_load(b_map.tensor_map, st.full(s), st.b(s), 0, kt * kSliceK, col0);
  }
}

// One MMA warp's product of one stage into acc[i][j] (fragment registers of
// m16n8k32: c0, c1 row g, c2, c3 row g + 8; columns 2q, 2q + 1). a_lane and
// b_lane are the lane's ldmatrix rows in the stage's boxes (atom 0, atom pair
// 0), a_chunk and b_chunk its chunk offsets, swz its swizzle term (lane mod 8).
// A's four fragments are read per k step and B's per pair of atoms, which
// keeps the live registers to the 128 accumulators and 20 fragment words.
__device__ __forceinline__ void multiply_stage(const uint8_t* a_lane, const uint8_t* b_lane, int a_chunk, int b_chunk,
                                               int swz, uint32_t (&acc)[kAtomsM][kAtomsN][4]) {
  KV_UNROLL for (int step = 0; step < kStepsK; ++step) {
    const int a_at = ((2 * step + a_chunk) ^ swz) << 4;
    const int b_at = ((2 * step + b_chunk) ^ swz) << 4;
    uint32_t a[kAtomsM][4];
    KV_UNROLL for (int i = 0; i < kAtomsM; ++i) {
      korvane::ptx::ldmatrix<4>(a_lane + i * kAtomRowsA * kRowBytes + a_at, a[i]);
    }
    KV_UNROLL for (int jp = 0; jp < kAtomsN / 2; ++jp) {
      uint32_t pair[4];
      korvane::ptx::ldmatrix<4>(b_lane + jp * kAtomPairRowsB * kRowBytes + b_at, pair);
      const uint32_t b0[2] = {pair[0], pair[1]};
      const uint32_t b1[2] = {pair[2], pair[3]};
      KV_UNROLL for (int i = 0; i < kAtomsM; ++i) {
        korvane::ptx::mma_m16n8k32(acc[i][2 * jp], a[i], b0, acc[i][2 * jp]);
        korvane::ptx::mma_m16n8k32(acc[i][2 * jp + 1], a[i], b1, acc[i][2 * jp + 1]);
      }
    }
  }
}

// The debug outputs of <false>: this thread's cells and its transcript.
__device__ __forceinline__ void write_debug(int32_t* values, uint32_t* words, int n, int u, int v, int candidate,
                                            const uint32_t (&acc)[kAtomsM][kAtomsN][4], const uint32_t* transcript) {
  const int64_t row0 = static_cast<int64_t>(blockIdx.x) * kTileM + u;
  const int64_t col0 = static_cast<int64_t>(blockIdx.y) * kTileN + v;
  KV_UNROLL for (int i = 0; i < kAtomsM; ++i) {
    KV_UNROLL for (int j = 0; j < kAtomsN; ++j) {
      KV_UNROLL for (int r = 0; r < 4; ++r) {
        const int64_t row = row0 + 32 * i + 16 * (r / 2);
        const int64_t col = col0 + 32 * j + r % 2;
        values[row * n + col] = static_cast<int32_t>(acc[i][j][r]);
      }
    }
  }
  const int64_t block = static_cast<int64_t>(blockIdx.y) * gridDim.x + blockIdx.x;
  uint32_t* out = words + (block * korvane::kSm12Candidates + candidate) * korvane::kTranscriptWords;
  KV_UNROLL for (uint32_t t = 0; t < korvane::kTranscriptWords; ++t) out[t] = transcript[t];
}

template <bool kReport>
__device__ void multiply_and_test(const Stages& st, int n, int slices, int rank, const uint32_t* target_words,
                                  const uint32_t* key_words, HostSignalSync* sync, HostSignalHeader* header,
                                  int32_t* debug_values, uint32_t* debug_words) {
  const int w = static_cast<int>(threadIdx.x) / 32 - 1;
  const int lane = static_cast<int>(threadIdx.x) % 32;
  const int wu = w / 4;
  const int wv = w % 4;
  const int u = lane / 4 + 8 * wu;
  const int candidate = 4 * u + lane % 4 + 64 * wv;

  // ldmatrix.x4 rows of this lane. A: matrices (rows 0-7 | 8-15) x (k 0-15 |
  // 16-31) of atom i, at row a_row + 32 i; B: matrices (k 0-15 | 16-31) x
  // (atom 2jp | 2jp + 1), at row b_row + 64 jp.
  const int a_row = 8 * wu + lane % 8 + 16 * ((lane / 8) % 2);
  const int b_row = 32 * (lane / 16) + 8 * wv + lane % 8;
  const int a_chunk = lane / 16;
  const int b_chunk = (lane / 8) % 2;
  const int swz = lane % 8;

  uint32_t acc[kAtomsM][kAtomsN][4];
  KV_UNROLL for (int i = 0; i < kAtomsM; ++i) {
    KV_UNROLL for (int j = 0; j < kAtomsN; ++j) {
      KV_UNROLL for (int r = 0; r < 4; ++r) acc[i][j][r] = 0;
    }
  }
  // The transcript is touched only at folds: it may live in local memory,
  // where one word is read and written per fold, leaving the registers to
  // the accumulators (a block of 288 threads gets at most 168 per thread).
  uint32_t transcript[korvane::kTranscriptWords];
  KV_UNROLL for (uint32_t t = 0; t < korvane::kTranscriptWords; ++t) transcript[t] = 0;

  const int slices_per_fold = rank / kSliceK;
  int until_fold = slices_per_fold;
  uint32_t folds = 0;
  KV_UNROLL_ONCE for (int kt = 0; kt < slices; ++kt) {
    const int s = kt % kStages;
    Barrier::wait(st.full(s), static_cast<uint32_t>((kt / kStages) & 1));
    multiply_stage(st.a(s) + a_row * kRowBytes, st.b(s) + b_row * kRowBytes, a_chunk, b_chunk, swz, acc);
    __syncwarp();
    if (lane == 0) Barrier::arrive(st.empty(s));
    if (--until_fold != 0) continue;
    until_fold = slices_per_fold;
    uint32_t x = 0;
    KV_UNROLL for (int i = 0; i < kAtomsM; ++i) {
      KV_UNROLL for (int j = 0; j < kAtomsN; ++j) {
        KV_UNROLL for (int r = 0; r < 4; ++r) x ^= acc[i][j][r];
      }
    }
    korvane::fold_transcript(transcript, ++folds, x);
  }

  if constexpr (kReport) {
    uint32_t key[8];
    uint32_t target[8];
    KV_UNROLL for (int i = 0; i < 8; ++i) {
      key[i] = key_words[i];
      target[i] = target_words[i];
    }
    uint32_t hash[8];
    korvane::transcript_hash_words(transcript, key, hash);
    if (korvane::meets_target(hash, target)) report(header, sync, candidate, transcript, hash);
  } else {
    write_debug(debug_values, debug_words, n, u, 2 * (lane % 4 + 4 * wv), candidate, acc, transcript);
  }
}

// Grid (m / 128, n / 256, 1), 288 threads, kNativeGemmSharedBytes of dynamic
// shared memory (1024-byte aligned: the boxes' swizzle period). m, k and
// rank are multiples of 128 and n of 256 (the host checks).
template <bool kReport>
__global__ void __launch_bounds__(korvane::kNativeThreads, 1)
    qm_compute_block_xform_unitcell(const __grid_constant__ NativeTmaSlot a_map,
                                    const __grid_constant__ NativeTmaSlot b_map, const int8_t* a, const int8_t* b,
                                    int32_t* debug_values, uint32_t* debug_words, int m, int n, int k, int rank,
                                    const uint32_t* target, const uint32_t* key, HostSignalSync* sync,
                                    HostSignalHeader* header) {
  (void)a;  // read through the tensor maps
  (void)b;
  if ((static_cast<int>(blockIdx.x) + 1) * kTileM > m || (static_cast<int>(blockIdx.y) + 1) * kTileN > n) return;
  extern __shared__ __align__(1024) uint8_t native_shared[];
  const Stages st{native_shared};
  if (threadIdx.x == 0) {
    for (int s = 0; s < kStages; ++s) {
      Barrier::init(st.full(s), 1);
      Barrier::init(st.empty(s), kMmaWarps);
    }
    cutlass::arch::fence_barrier_init();
  }
  __syncthreads();
  const int slices = k / kSliceK;
  if (threadIdx.x < 32) {
    if (threadIdx.x == 0) produce(a_map, b_map, st, slices);
    return;
  }
  multiply_and_test<kReport>(st, n, slices, rank, target, key, sync, header, debug_values, debug_words);
}

template __global__ void qm_compute_block_xform_unitcell<true>(const __grid_constant__ NativeTmaSlot,
                                                               const __grid_constant__ NativeTmaSlot, const int8_t*,
                                                               const int8_t*, int32_t*, uint32_t*, int, int, int, int,
                                                               const uint32_t*, const uint32_t*, HostSignalSync*,
                                                               HostSignalHeader*);
template __global__ void qm_compute_block_xform_unitcell<false>(const __grid_constant__ NativeTmaSlot,
                                                                const __grid_constant__ NativeTmaSlot, const int8_t*,
                                                                const int8_t*, int32_t*, uint32_t*, int, int, int, int,
                                                                const uint32_t*, const uint32_t*, HostSignalSync*,
                                                                HostSignalHeader*);

}  // namespace mxvkt::kernunit

#if defined(KORVANE_CPU_DEVICE)
#include "korvane_sim/kernel_launch.h"

namespace korvane {

// Registers the image's kernels as module `image` under their symbols.
void register_native_gemm_kernels(const char* image) {
  sim::register_kernel(image, kNativeGemmKernelSymbol, &mxvkt::kernunit::qm_compute_block_xform_unitcell<true>);
  sim::register_kernel(image, kNativeGemmDebugKernelSymbol, &mxvkt::kernunit::qm_compute_block_xform_unitcell<false>);
}

}  // namespace korvane
#endif
