#pragma once

// The contract between the host and the Blackwell-native search image
// (native_image/xform_core_block_u120.cu): the kernel's symbol, its 464-byte
// parameter block and its launch shape. The loader looks the kernel up by
// this symbol, the launcher passes one pointer per parameter in this order,
// and the build checks the image's .nv.info parameter offsets and its symbol
// table against this header (native_image/native_param_table.cpp), so an
// image built from other sources cannot load with a different layout.

#include <cstddef>
#include <cstdint>

#include "backends/host_signal.h"

namespace korvane {

// One TMA slot: a CUtensorMap (128 bytes, 64-byte aligned) followed by 64
// bytes the host does not set. The kernel takes it by value in the parameter
// space, where the tensor map keeps its alignment.
struct alignas(64) NativeTmaSlot {
  uint8_t tensor_map[128];
  uint8_t unset[64];
};
static_assert(sizeof(NativeTmaSlot) == 192);

// The parameters in the kernel's order, each at its offset in the parameter
// block. The search passes null debug outputs.
struct NativeGemmParams {
  NativeTmaSlot a_map;            // A: k x m, box 128 x 128
  NativeTmaSlot b_map;            // B: k x n, box 128 x 256
  const int8_t* a;                // (m, k) row-major, noised
  const int8_t* b;                // (n, k) row-major, noised
  int32_t* debug_values;          // null in the search
  uint32_t* debug_words;          // null in the search
  int m;
  int n;
  int k;
  int rank;
  const uint32_t* target;         // eight words, word 0 least significant
  const uint32_t* key;            // a_noise_seed
  HostSignalSync* sync;
  HostSignalHeader* header;
};

inline constexpr int kNativeGemmParamCount = 14;
inline constexpr std::size_t kNativeGemmParamBytes = 464;

// Offset and size of each parameter, in order.
struct NativeParamSlot {
  uint32_t offset;
  uint32_t size;
};

#define KV_NATIVE_SLOT(member) \
  NativeParamSlot { offsetof(NativeGemmParams, member), sizeof(NativeGemmParams::member) }
inline constexpr NativeParamSlot kNativeGemmParamSlots[kNativeGemmParamCount] = {
    KV_NATIVE_SLOT(a_map),  KV_NATIVE_SLOT(b_map),  KV_NATIVE_SLOT(a),      KV_NATIVE_SLOT(b),
    KV_NATIVE_SLOT(debug_values), KV_NATIVE_SLOT(debug_words), KV_NATIVE_SLOT(m), KV_NATIVE_SLOT(n),
    KV_NATIVE_SLOT(k),      KV_NATIVE_SLOT(rank),   KV_NATIVE_SLOT(target), KV_NATIVE_SLOT(key),
    KV_NATIVE_SLOT(sync),   KV_NATIVE_SLOT(header)};
#undef KV_NATIVE_SLOT

static_assert(offsetof(NativeGemmParams, b_map) == 192);
static_assert(offsetof(NativeGemmParams, a) == 384);
static_assert(offsetof(NativeGemmParams, m) == 416);
static_assert(offsetof(NativeGemmParams, rank) == 428);
static_assert(offsetof(NativeGemmParams, target) == 432);
static_assert(offsetof(NativeGemmParams, header) + sizeof(HostSignalHeader*) == kNativeGemmParamBytes,
              "the block ends with the header pointer (the struct itself is padded to its 64-byte alignment)");

// mxvkt::kernunit::qm_compute_block_xform_unitcell<true>, the search the host
// launches, and <false>, its debug form (the tile product and every
// candidate's transcript in the two debug outputs; only tests launch it).
inline constexpr char kNativeGemmKernelSymbol[] =
    "_ZN5mxvkt8kernunit31qm_compute_block_xform_unitcellILb1EEEvN7korvane13NativeTmaSlotES3_PKaS5_PiPjiiiiPKjS9_"
    "PNS2_14HostSignalSyncEPNS2_16HostSignalHeaderE";
inline constexpr char kNativeGemmDebugKernelSymbol[] =
    "_ZN5mxvkt8kernunit31qm_compute_block_xform_unitcellILb0EEEvN7korvane13NativeTmaSlotES3_PKaS5_PiPjiiiiPKjS9_"
    "PNS2_14HostSignalSyncEPNS2_16HostSignalHeaderE";

// Launch: one block of 288 threads per 128 x 256 tile of the product, with
// two stages of A's and B's boxes and the stage barriers in dynamic shared memory.
inline constexpr int kNativeTileM = 128;
inline constexpr int kNativeTileN = 256;
inline constexpr int kNativeSliceK = 128;
inline constexpr int kNativeStages = 2;
inline constexpr int kNativeThreads = 288;
inline constexpr uint32_t kNativeABoxBytes = kNativeTileM * kNativeSliceK;  // 16,384
inline constexpr uint32_t kNativeBBoxBytes = kNativeTileN * kNativeSliceK;  // 32,768
inline constexpr uint32_t kNativeStageBytes = kNativeABoxBytes + kNativeBBoxBytes;
inline constexpr uint32_t kNativeBarrierBytes = 128;
inline constexpr uint32_t kNativeGemmSharedBytes = kNativeStages * kNativeStageBytes + kNativeBarrierBytes;
static_assert(kNativeGemmSharedBytes == 98432);

}  // namespace korvane
