// wgmma on the CPU device: the warpgroup meets at each instruction; an
// mma_async is recorded and executed at the wait_group that retires it, with
// its shared-memory operands read through their matrix descriptors and the
// fragments of the PTX ISA (m64nNk32, 8-bit operands, int32 accumulators).
#include "warpgroup_mma.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "async_hazards.h"
#include "block_runner.h"
#include "korvane_sim/device_runtime.h"

namespace korvane::sim {
namespace {

constexpr int kM = 64;
constexpr int kK = 32;  // bytes of k per instruction

// The fragment positions of thread t (warp w = t / 32, lane l, group g = l / 4,
// t4 = l % 4): accumulator j holds row g + 16w + 8((j >> 1) & 1), column
// 2 t4 + (j & 1) + 8 (j >> 2); byte b of A register j holds row
// g + 16w + 8 (j & 1), k 4 t4 + b + 16 (j >> 1).
int d_row(unsigned t, unsigned j) { return static_cast<int>((t % 32) / 4 + 16 * (t / 32) + 8 * ((j >> 1) & 1)); }
int d_col(unsigned t, unsigned j) { return static_cast<int>(2 * (t % 4) + (j & 1) + 8 * (j >> 2)); }
int a_row(unsigned t, unsigned j) { return static_cast<int>((t % 32) / 4 + 16 * (t / 32) + 8 * (j & 1)); }
int a_k(unsigned t, unsigned j, unsigned b) { return static_cast<int>(4 * (t % 4) + b + 16 * (j >> 1)); }

// A K-major operand in shared memory through its matrix descriptor: bits
// 0..13 start address >> 4, 16..29 leading byte offset >> 4, 32..45 stride
// byte offset >> 4, 49..51 base offset, 62..63 swizzle (0 none, 1 128 B,
// 2 64 B, 3 32 B). Rows come in groups of 8 (core matrices), one group every
// stride byte offset. Without swizzle a row is 16 bytes and the second 16
// bytes of k lie the leading byte offset away; swizzled, a row spans the
// swizzle width, k is contiguous in it (the leading offset is unused) and the
// 16-byte units are swizzled on the shared-memory address.
class Operand {
 public:
  Operand(std::uint64_t desc, BlockRunner& runner, const char* which) : runner_(runner), which_(which) {
    start_ = static_cast<std::uint32_t>(desc & 0x3fff) << 4;
    leading_ = static_cast<std::uint32_t>((desc >> 16) & 0x3fff) << 4;
    stride_ = static_cast<std::uint32_t>((desc >> 32) & 0x3fff) << 4;
    const unsigned base_offset = static_cast<unsigned>((desc >> 49) & 7);
    const unsigned mode = static_cast<unsigned>(desc >> 62);
    width_ = mode == 1 ? 128 : mode == 2 ? 64 : mode == 3 ? 32 : 0;
    bits_ = mode == 1 ? 3 : mode == 2 ? 2 : mode == 3 ? 1 : 0;
    if (base_offset != 0) {
      runner.fail(cudaErrorNotSupported, runner.where() + ": wgmma descriptor of " + which +
                                             " with a non-zero base offset, which the CPU device does not emulate");
    }
    base_ = static_cast<unsigned char*>(runner.dynamic_shared());
    bytes_ = runner.dynamic_shared_bytes();
  }

  // Offset of byte (row, k) of the operand in the block's dynamic shared memory.
  std::uint32_t offset(int row, int k) const {
    std::uint32_t address;
    if (width_ == 0) {
      address = start_ + static_cast<std::uint32_t>(row % 8) * 16 + static_cast<std::uint32_t>(row / 8) * stride_ +
                static_cast<std::uint32_t>(k / 16) * leading_ + static_cast<std::uint32_t>(k % 16);
    } else {
      address = start_ + static_cast<std::uint32_t>(row % 8) * width_ + static_cast<std::uint32_t>(row / 8) * stride_ +
                static_cast<std::uint32_t>(k);
      address ^= ((address >> 7) & ((1u << bits_) - 1)) << 4;
    }
    // Shared addresses are 18 bits; the block's dynamic shared memory is the
    // window they are read in.
    const auto low = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(base_) & 0x3ffff);
    const std::uint32_t offset = (address - low) & 0x3ffff;
    if (offset >= bytes_) {
      runner_.fail(cudaErrorIllegalAddress, runner_.where() + ": the wgmma descriptor of " + which_ +
                                                " reaches shared address " + std::to_string(address & 0x3ffff) +
                                                ", outside the block's " + std::to_string(bytes_) +
                                                " bytes of dynamic shared memory");
    }
    return offset;
  }

  // Byte (row, k) of the operand.
  std::uint8_t at(int row, int k) const { return base_[offset(row, k)]; }

  // Calls visit(offset) for every byte of a rows x 32 operand.
  template <class Visit>
  void each(int rows, Visit visit) const {
    for (int row = 0; row < rows; ++row) {
      for (int k = 0; k < kK; ++k) visit(offset(row, k));
    }
  }

 private:
  BlockRunner& runner_;
  const char* which_;
  std::uint32_t start_, leading_, stride_, width_, bits_;
  unsigned char* base_;
  std::size_t bytes_;
};

std::int32_t value(std::uint8_t byte, bool is_signed) {
  return is_signed ? static_cast<std::int32_t>(static_cast<std::int8_t>(byte)) : static_cast<std::int32_t>(byte);
}

void execute_mma(void* const* threads) {
  BlockRunner& runner = *BlockRunner::active();
  runner.warpgroup_mma().issue(runner.current_thread() / 128, threads, runner.launch().async_at_issue, runner);
}

void execute_fence(void* const*) {}

void execute_commit(void* const*) {
  BlockRunner& runner = *BlockRunner::active();
  runner.warpgroup_mma().commit(runner.current_thread() / 128);
}

void execute_wait(void* const* threads) {
  BlockRunner& runner = *BlockRunner::active();
  const unsigned pending = *static_cast<const unsigned*>(threads[0]);
  runner.warpgroup_mma().wait(runner.current_thread() / 128, pending, runner);
}

const WarpInstruction& mma_instruction(const WgmmaForm& form) {
  // One instruction per form: n 8..256 in steps of 8, A and B signedness, A's source.
  static std::mutex mutex;
  static std::string names[32][8];
  static WarpInstruction instructions[32][8];
  const unsigned slot = (form.a_signed ? 4u : 0u) | (form.b_signed ? 2u : 0u) | (form.a_in_registers ? 1u : 0u);
  const unsigned n = form.n / 8 - 1;
  std::lock_guard<std::mutex> lock(mutex);
  if (names[n][slot].empty()) {
    names[n][slot] = "wgmma.mma_async.sync.aligned.m64n" + std::to_string(form.n) + "k32.s32." +
                     (form.a_signed ? "s8." : "u8.") + (form.b_signed ? "s8" : "u8") +
                     (form.a_in_registers ? " (A in registers)" : "");
    instructions[n][slot] = WarpInstruction{names[n][slot].c_str(), 90, &execute_mma};
  }
  return instructions[n][slot];
}

const WarpInstruction kFence{"wgmma.fence.sync.aligned", 90, &execute_fence};
const WarpInstruction kCommit{"wgmma.commit_group.sync.aligned", 90, &execute_commit};
const WarpInstruction kWait{"wgmma.wait_group.sync.aligned", 90, &execute_wait};

// wgmma exists on compute capability 9.0 only (sm_90a).
BlockRunner& require_wgmma(const char* what) {
  BlockRunner& runner = BlockRunner::for_instruction(what, 90);
  if (runner.compute_capability() != 90) {
    runner.fail(cudaErrorLaunchFailure, runner.where() + ": " + what + " exists on compute capability 9.0 only");
  }
  return runner;
}

}  // namespace

void WarpgroupMma::reset(unsigned warpgroups) {
  queues_.resize(warpgroups);
  for (Queue& q : queues_) {
    q.ops.clear();  // operations a thread left unwaited are dropped with the block
    q.open = 0;
  }
}

void WarpgroupMma::issue(unsigned group, void* const* threads, bool at_issue, BlockRunner& runner) {
  Queue& q = queues_[group];
  const auto& first = *static_cast<const WgmmaOperands*>(threads[0]);
  Op op;
  op.form = first.form;
  op.scale_d = first.scale_d;
  op.desc_a = first.desc_a;
  op.desc_b = first.desc_b;
  op.batch = q.open;
  const unsigned registers = first.form.n / 2;
  op.d.resize(std::size_t{128} * registers);
  if (op.form.a_in_registers) op.a.resize(128 * 4);
  for (unsigned t = 0; t < 128; ++t) {
    const auto& o = *static_cast<const WgmmaOperands*>(threads[t]);
    std::memcpy(&op.d[std::size_t{t} * registers], o.d, registers * sizeof(std::uint32_t*));
    if (op.form.a_in_registers) std::memcpy(&op.a[t * 4], o.a, sizeof o.a);
  }
  op.low = runner.dynamic_shared_bytes();
  const auto span = [&op](std::uint32_t offset) {
    op.low = std::min<std::size_t>(op.low, offset);
    op.high = std::max<std::size_t>(op.high, std::size_t{offset} + 1);
  };
  if (!op.form.a_in_registers) Operand(op.desc_a, runner, "A").each(kM, span);
  Operand(op.desc_b, runner, "B").each(static_cast<int>(op.form.n), span);
  check_unlanded_copies(runner, op.low, op.high,
                        [&](std::size_t offset, std::size_t bytes) { return reads(op, offset, bytes, runner); });
  if (at_issue) {
    execute(op, runner);
    op.executed = true;
  }
  q.ops.push_back(std::move(op));
}

bool WarpgroupMma::reads(const Op& op, std::size_t offset, std::size_t bytes, BlockRunner& runner) {
  if (offset >= op.high || offset + bytes <= op.low) return false;
  bool hit = false;
  const auto inside = [&](std::uint32_t at) { hit = hit || (at >= offset && at < offset + bytes); };
  if (!op.form.a_in_registers) Operand(op.desc_a, runner, "A").each(kM, inside);
  Operand(op.desc_b, runner, "B").each(static_cast<int>(op.form.n), inside);
  return hit;
}

int WarpgroupMma::reader_of(std::size_t offset, std::size_t bytes, BlockRunner& runner) const {
  for (std::size_t g = 0; g < queues_.size(); ++g) {
    for (const Op& op : queues_[g].ops) {
      if (reads(op, offset, bytes, runner)) return static_cast<int>(g);
    }
  }
  return -1;
}

void WarpgroupMma::commit(unsigned group) { ++queues_[group].open; }

void WarpgroupMma::wait(unsigned group, unsigned pending, BlockRunner& runner) {
  Queue& q = queues_[group];
  while (!q.ops.empty() && q.ops.front().batch + pending < q.open) {
    if (!q.ops.front().executed) execute(q.ops.front(), runner);
    q.ops.pop_front();
  }
}

void WarpgroupMma::execute(const Op& op, BlockRunner& runner) {
  const int n = static_cast<int>(op.form.n);
  const unsigned registers = op.form.n / 2;
  // Off the fiber's small stack: A (m, k) and B by column (n, k), so that
  // both operands are contiguous in k.
  auto& a = scratch_a_;
  auto& b = scratch_b_;
  if (op.form.a_in_registers) {
    for (unsigned t = 0; t < 128; ++t) {
      for (unsigned j = 0; j < 4; ++j) {
        const std::uint32_t word = op.a[t * 4 + j];
        for (unsigned byte = 0; byte < 4; ++byte) {
          a[a_row(t, j)][a_k(t, j, byte)] = value(static_cast<std::uint8_t>(word >> (8 * byte)), op.form.a_signed);
        }
      }
    }
  } else {
    const Operand shared_a(op.desc_a, runner, "A");
    for (int m = 0; m < kM; ++m) {
      for (int k = 0; k < kK; ++k) a[m][k] = value(shared_a.at(m, k), op.form.a_signed);
    }
  }
  const Operand shared_b(op.desc_b, runner, "B");
  for (int col = 0; col < n; ++col) {
    for (int k = 0; k < kK; ++k) b[col][k] = value(shared_b.at(col, k), op.form.b_signed);
  }
  for (unsigned t = 0; t < 128; ++t) {
    std::uint32_t* const* d = &op.d[std::size_t{t} * registers];
    for (unsigned j = 0; j < registers; ++j) {
      const std::int32_t* row = a[d_row(t, j)];
      const std::int32_t* column = b[d_col(t, j)];
      // |a b| <= 255 * 255, so the 32 products of one cell sum within int32;
      // only the addition to the accumulator wraps.
      std::int32_t sum = 0;
      for (int k = 0; k < kK; ++k) sum += row[k] * column[k];
      *d[j] = (op.scale_d ? *d[j] : 0u) + static_cast<std::uint32_t>(sum);
    }
  }
}

void wgmma_mma_async(const WgmmaForm& form, std::uint64_t desc_a, const std::uint32_t* a_registers,
                     std::uint64_t desc_b, std::uint32_t* const* d, bool scale_d) {
  BlockRunner& runner = require_wgmma("wgmma.mma_async");
  if (form.n < 8 || form.n > 256 || form.n % 8 != 0) {
    runner.fail(cudaErrorLaunchFailure, runner.where() + ": wgmma with n = " + std::to_string(form.n));
  }
  WgmmaOperands operands{form, desc_a, desc_b, {}, d, scale_d};
  if (form.a_in_registers) std::memcpy(operands.a, a_registers, sizeof operands.a);
  runner.warpgroup_synchronous(mma_instruction(form), &operands);
}

void wgmma_fence() { require_wgmma("wgmma.fence").warpgroup_synchronous(kFence, nullptr); }

void wgmma_commit_group() { require_wgmma("wgmma.commit_group").warpgroup_synchronous(kCommit, nullptr); }

void wgmma_wait_group(unsigned pending) {
  require_wgmma("wgmma.wait_group").warpgroup_synchronous(kWait, &pending);
}

}  // namespace korvane::sim
