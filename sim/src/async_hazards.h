#pragma once
// Missing waits the CPU device can see at an asynchronous instruction: a
// wgmma that reads shared memory a bulk copy still writes (no thread waited
// for the copy's barrier phase), and a copy into shared memory that a wgmma
// not yet retired by wgmma.wait_group still reads (a stage released before
// its wgmma wait). Both are races on a GPU whichever order it takes, so the
// launch fails naming the instruction, in either completion schedule.

#include <cstddef>
#include <functional>

namespace korvane::sim {

class BlockRunner;

// A wgmma being issued reads offsets of the running block's dynamic shared
// memory within [low, high); reads(offset, bytes) tells whether it reads a
// byte of [offset, offset + bytes).
void check_unlanded_copies(BlockRunner& runner, std::size_t low, std::size_t high,
                           const std::function<bool(std::size_t, std::size_t)>& reads);

// `what` (issued by the running thread) writes `bytes` at `destination` in the
// shared memory of `target` (the running block or another of its cluster).
void check_wgmma_readers(BlockRunner& runner, BlockRunner& target, const void* destination, std::size_t bytes,
                         const char* what);

}  // namespace korvane::sim
