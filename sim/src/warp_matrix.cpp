// mma.sync and ldmatrix on the CPU device: the lanes' fragments are gathered
// into whole matrices at the warp's rendezvous, multiplied or loaded once, and
// scattered back. The fragment positions are those of the PTX ISA tables.

#include "korvane_sim/warp_matrix.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "block_runner.h"
#include "korvane_sim/device_runtime.h"
#include "shared_space.h"

namespace korvane::sim {
namespace {

struct Cell {
  int row;
  int col;
};

// Position of fragment element i of `lane`: A as (row, k), B as (k, column),
// C and D as (row, column).
template <MmaShape S>
Cell a_cell(unsigned lane, int i) {
  const int group = static_cast<int>(lane >> 2), tig = static_cast<int>(lane & 3);
  if constexpr (S == MmaShape::M8N8K16) return {group, tig * 4 + i};
  return {group + ((i & 4) != 0 ? 8 : 0), tig * 4 + (i & 3) + (i >= 8 ? 16 : 0)};
}
template <MmaShape S>
Cell b_cell(unsigned lane, int i) {
  const int group = static_cast<int>(lane >> 2), tig = static_cast<int>(lane & 3);
  if constexpr (S == MmaShape::M8N8K16) return {tig * 4 + i, group};
  return {tig * 4 + (i & 3) + (i >= 4 ? 16 : 0), group};
}
template <MmaShape S>
Cell c_cell(unsigned lane, int i) {
  const int group = static_cast<int>(lane >> 2), tig = static_cast<int>(lane & 3);
  return {group + (i >= 2 ? 8 : 0), tig * 2 + (i & 1)};
}

template <bool Signed>
std::int32_t byte_of(std::uint32_t word, int i) {
  const auto b = static_cast<std::uint8_t>(word >> (8 * (i & 3)));
  return Signed ? static_cast<std::int32_t>(static_cast<std::int8_t>(b)) : static_cast<std::int32_t>(b);
}

template <MmaShape S, bool ASigned, bool BSigned>
void execute_mma(void* const* lanes) {
  constexpr int M = S == MmaShape::M8N8K16 ? 8 : 16;
  constexpr int N = 8;
  constexpr int K = S == MmaShape::M8N8K16 ? 16 : 32;
  constexpr int kA = M * K / 32, kB = K * N / 32, kC = M * N / 32;  // elements per lane
  std::int32_t a[M][K];
  std::int32_t b[N][K];  // B by column, so that a row of A and a column of B are both contiguous in k
  std::uint32_t c[M][N];
  for (unsigned lane = 0; lane < 32; ++lane) {
    const auto& r = *static_cast<const MmaRegisters*>(lanes[lane]);
    for (int i = 0; i < kA; ++i) {
      const Cell x = a_cell<S>(lane, i);
      a[x.row][x.col] = byte_of<ASigned>(r.a[i / 4], i);
    }
    for (int i = 0; i < kB; ++i) {
      const Cell x = b_cell<S>(lane, i);
      b[x.col][x.row] = byte_of<BSigned>(r.b[i / 4], i);
    }
    for (int i = 0; i < kC; ++i) {
      const Cell x = c_cell<S>(lane, i);
      c[x.row][x.col] = r.c[i];
    }
  }
  // |a * b| <= 255 * 255, so the k-sum of one cell fits in int32; only the
  // addition to the accumulator wraps.
  std::uint32_t d[M][N];
  for (int m = 0; m < M; ++m) {
    for (int n = 0; n < N; ++n) {
      std::int32_t sum = 0;
      for (int k = 0; k < K; ++k) sum += a[m][k] * b[n][k];
      d[m][n] = c[m][n] + static_cast<std::uint32_t>(sum);
    }
  }
  for (unsigned lane = 0; lane < 32; ++lane) {
    auto& r = *static_cast<MmaRegisters*>(lanes[lane]);
    for (int i = 0; i < kC; ++i) {
      const Cell x = c_cell<S>(lane, i);
      r.d[i] = d[x.row][x.col];
    }
  }
}

template <MmaShape S, bool ASigned, bool BSigned>
const WarpInstruction& mma_instruction() {
  static const std::string name = std::string("mma.sync.aligned.") +
                                  (S == MmaShape::M8N8K16 ? "m8n8k16" : "m16n8k32") + ".row.col.s32." +
                                  (ASigned ? "s8" : "u8") + "." + (BSigned ? "s8" : "u8") + ".s32";
  static const WarpInstruction instruction{name.c_str(), S == MmaShape::M8N8K16 ? 75 : 80,
                                           &execute_mma<S, ASigned, BSigned>};
  return instruction;
}

template <MmaShape S>
const WarpInstruction& mma_instruction(bool a_signed, bool b_signed) {
  if (a_signed) return b_signed ? mma_instruction<S, true, true>() : mma_instruction<S, true, false>();
  return b_signed ? mma_instruction<S, false, true>() : mma_instruction<S, false, false>();
}

struct LdmatrixLane {
  const void* row;
  std::uint32_t d[4];
};

template <int Matrices, bool Transpose>
void execute_ldmatrix(void* const* lanes) {
  std::uint16_t m[Matrices][8][8];  // [matrix][row][column], 16-bit elements
  for (int j = 0; j < Matrices; ++j) {
    for (int r = 0; r < 8; ++r) {
      const unsigned lane = static_cast<unsigned>(8 * j + r);
      const void* row = static_cast<const LdmatrixLane*>(lanes[lane])->row;
      if ((reinterpret_cast<std::uintptr_t>(row) & 15u) != 0) {
        const std::string message = "ldmatrix: the row address of lane " + std::to_string(lane) +
                                    " is not 16-byte aligned";
        fail_launch(cudaErrorMisalignedAddress, message.c_str());
      }
      require_shared(*BlockRunner::active(), row, 16, "ldmatrix", "row address (lane " + std::to_string(lane) + ")");
      std::memcpy(m[j][r], row, 16);
    }
  }
  for (unsigned lane = 0; lane < 32; ++lane) {
    auto& out = *static_cast<LdmatrixLane*>(lanes[lane]);
    const int r = static_cast<int>(lane / 4), c = static_cast<int>(2 * (lane % 4));
    for (int j = 0; j < Matrices; ++j) {
      const std::uint16_t lo = Transpose ? m[j][c][r] : m[j][r][c];
      const std::uint16_t hi = Transpose ? m[j][c + 1][r] : m[j][r][c + 1];
      out.d[j] = static_cast<std::uint32_t>(lo) | (static_cast<std::uint32_t>(hi) << 16);
    }
  }
}

template <int Matrices, bool Transpose>
const WarpInstruction& ldmatrix_instruction() {
  static const std::string name = "ldmatrix.sync.aligned.m8n8.x" + std::to_string(Matrices) +
                                  (Transpose ? ".trans" : "") + ".shared.b16";
  static const WarpInstruction instruction{name.c_str(), 75, &execute_ldmatrix<Matrices, Transpose>};
  return instruction;
}

const WarpInstruction& ldmatrix_instruction(int matrices, bool transpose) {
  switch (matrices) {
    case 1: return transpose ? ldmatrix_instruction<1, true>() : ldmatrix_instruction<1, false>();
    case 2: return transpose ? ldmatrix_instruction<2, true>() : ldmatrix_instruction<2, false>();
    default: return transpose ? ldmatrix_instruction<4, true>() : ldmatrix_instruction<4, false>();
  }
}

}  // namespace

void mma_sync(MmaShape shape, bool a_signed, bool b_signed, MmaRegisters& lane) {
  const WarpInstruction& instruction = shape == MmaShape::M8N8K16
                                           ? mma_instruction<MmaShape::M8N8K16>(a_signed, b_signed)
                                           : mma_instruction<MmaShape::M16N8K32>(a_signed, b_signed);
  warp_synchronous(instruction, &lane);
}

void ldmatrix(int matrices, bool transpose, const void* row, std::uint32_t* d) {
  LdmatrixLane lane{row, {}};
  warp_synchronous(ldmatrix_instruction(matrices, transpose), &lane);
  for (int j = 0; j < matrices; ++j) d[j] = lane.d[j];
}

}  // namespace korvane::sim
