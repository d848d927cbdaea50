// setmaxnreg on the CPU device: a block's register pool, shared out among
// its warpgroups (korvane_sim/warpgroup.h).
#include <string>

#include "block_runner.h"
#include "kernel_names.h"
#include "korvane_sim/warpgroup.h"

namespace korvane::sim {

void BlockRunner::set_max_registers(bool increase, unsigned registers) {
  const char* what = increase ? "setmaxnreg.inc" : "setmaxnreg.dec";
  require_compute_capability(90, what);
  if (registers < 24 || registers > 256 || registers % 8 != 0) {
    fail(cudaErrorLaunchFailure, where() + ": " + what + " to " + std::to_string(registers) +
                                     " registers (24 .. 256, a multiple of 8)");
  }
  if (launch_->registers == 0) return;  // the kernel's register count is not known: no pool
  std::uint16_t& own = thread_registers_[current_->linear];
  if (increase ? registers < own : registers > own) {
    fail(cudaErrorLaunchFailure, where() + ": " + what + " to " + std::to_string(registers) +
                                     " registers from " + std::to_string(own) + " (an increase must not lower " +
                                     "the count, a decrease must not raise it)");
  }
  if (!increase) {
    free_registers_ += own - registers;
    own = static_cast<std::uint16_t>(registers);
    wake(&free_registers_);
    return;
  }
  const long long needed = static_cast<long long>(registers) - own;
  while (free_registers_ < needed) {
    if (poll(&free_registers_, "registers from setmaxnreg.inc")) {
      const unsigned threads = launch_->block.x * launch_->block.y * launch_->block.z;
      fail(cudaErrorLaunchFailure,
           where() + ": setmaxnreg.inc to " + std::to_string(registers) + " registers can never be granted: kernel " +
               launch_name(*launch_) + " launches with " + std::to_string(launch_->registers) + " registers x " +
               std::to_string(threads) + " threads and no warpgroup gives back the " +
               std::to_string(needed - free_registers_) + " more this thread needs (a GPU would hang here)");
    }
  }
  free_registers_ -= needed;
  own = static_cast<std::uint16_t>(registers);
}

void setmaxnreg(bool increase, unsigned registers) {
  BlockRunner::for_instruction(increase ? "setmaxnreg.inc" : "setmaxnreg.dec", 90).set_max_registers(increase, registers);
}

}  // namespace korvane::sim
