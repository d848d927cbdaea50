#pragma once
// The CPU device's warp-level matrix instructions, called by the instruction
// layer (ptx/) in the CPU tree. Each call is the calling lane's part of a
// warp-synchronous instruction: all 32 lanes of the warp must make the same
// call; the product or load is done once, when the last lane arrives.
//
// Fragments are those of the PTX ISA ("Matrix Fragments for mma.m8n8k16",
// "... for mma.m16n8k32", ldmatrix), with groupID = lane >> 2 and
// threadID_in_group = lane % 4. Element i of a fragment of 8-bit values is
// byte i % 4 (low byte first) of register i / 4.

#include <cstdint>

namespace korvane::sim {

enum class MmaShape : std::uint8_t { M8N8K16, M16N8K32 };

// One lane's registers of mma.sync.aligned.<shape>.row.col.s32.<atype>.<btype>.s32.
// m8n8k16 uses a[0], b[0], c[0..1], d[0..1]; m16n8k32 a[0..3], b[0..1], c[0..3], d[0..3].
struct MmaRegisters {
  std::uint32_t a[4];
  std::uint32_t b[2];
  std::uint32_t c[4];
  std::uint32_t d[4];
};

// D = A * B + C with int32 accumulation wrapping modulo 2^32; A and B hold
// signed (.s8) or unsigned (.u8) bytes.
void mma_sync(MmaShape shape, bool a_signed, bool b_signed, MmaRegisters& lane);

// ldmatrix.sync.aligned.m8n8.x<matrices>[.trans].shared.b16: lanes 8j..8j+7
// give the addresses of rows 0..7 of matrix j (16 bytes each, 16-byte
// aligned); the addresses of the other lanes are not read. d[j] receives two
// 16-bit elements of matrix j: row lane / 4, columns 2 (lane % 4) and
// 2 (lane % 4) + 1, or with .trans the transposed positions.
void ldmatrix(int matrices, bool transpose, const void* row, std::uint32_t* d);

}  // namespace korvane::sim
