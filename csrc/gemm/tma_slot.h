#pragma once

// A tensor-map slot of the Hopper search's parameter blocks: 192 bytes, 64-byte
// aligned, the 128 opaque bytes of an encoded tensor map (cuTensorMapEncodeTiled)
// followed by 64 bytes that carry nothing.
//
// The toolkit's CUtensorMap is 128-byte aligned from CUDA 13 on, which the
// blocks' layout (slots at offsets 64, 192, 448, 832, ...) does not allow; the
// driver and TMA need 64. So the blocks hold this type, and the host encodes
// into an aligned CUtensorMap and copies its bytes in. A kernel passes
// `slot.map` to the TMA instructions as the tensor map's address.

#include <cstddef>
#include <cstdint>

namespace tovin {

struct alignas(64) TmaSlot {
  uint8_t map[128];    // the encoded tensor map, opaque
  uint8_t unused[64];  // nothing
};

static_assert(sizeof(TmaSlot) == 192);
static_assert(alignof(TmaSlot) == 64);
static_assert(offsetof(TmaSlot, map) == 0 && offsetof(TmaSlot, unused) == 128);

}  // namespace tovin
