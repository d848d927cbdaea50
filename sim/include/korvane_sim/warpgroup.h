#pragma once
// Warpgroup MMA on the CPU device (wgmma, compute capability 9.0), called by
// the instruction layer (ptx/). The 128 threads of a warpgroup issue each
// instruction together. An mma_async is recorded when issued and executed when
// a wait_group retires its group: only then are its shared-memory operands
// read and its accumulator registers written, so a kernel that reads the
// accumulators without waiting sees their old values.

#include <cstdint>

namespace korvane::sim {

// wgmma.mma_async.sync.aligned.m64n<n>k32.s32.<a>.<b>: D = A * B (+ D when
// scale_d), A 64 x 32 and B 32 x n bytes (K-major), int32 accumulators that
// wrap. B, and A unless a_registers, come from shared memory through matrix
// descriptors (start address, leading and stride byte offsets, swizzle none,
// 32, 64 or 128 bytes); a_registers[4] holds the thread's A fragment
// otherwise. d points at the thread's n / 2 accumulator registers.
struct WgmmaForm {
  unsigned n;
  bool a_signed;
  bool b_signed;
  bool a_in_registers;
};
void wgmma_mma_async(const WgmmaForm& form, std::uint64_t desc_a, const std::uint32_t* a_registers,
                     std::uint64_t desc_b, std::uint32_t* const* d, bool scale_d);
void wgmma_fence();
void wgmma_commit_group();
// Returns once at most `pending` committed groups of the warpgroup are in flight.
void wgmma_wait_group(unsigned pending);
// setmaxnreg.inc / .dec.sync.aligned.u32 `registers` (24 .. 256, a multiple
// of 8): the warpgroup's threads take registers from, or give them back to,
// the block's pool (the kernel's registers x the block's threads). An
// increase the pool cannot cover waits for other warpgroups to give
// registers back; when none will, the launch fails naming the kernel (a GPU
// would hang). Kernels whose register count the CPU device does not know
// (kernel_figures.h) keep no pool.
void setmaxnreg(bool increase, unsigned registers);

}  // namespace korvane::sim
