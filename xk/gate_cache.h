#pragma once

// What the device gates (xk_device_supported, is_xk_gpu_model) keep per
// thread: the answer last given for one device ordinal. A program never drops
// it. On the CPU device a test that resets the device state
// (korvane_sim/control.h: new devices, a changed environment) begins a new
// epoch, in which every cached answer, and every switch read once per
// process, is asked afresh.

#include <atomic>
#include <cstdint>

namespace korvane {

// 0 until the first reset; a process on a GPU stays at 0.
uint32_t gate_epoch();

class GateCache {
 public:
  // The answer cached for device in this epoch, else ask(device), cached.
  template <class Ask>
  bool answer(int device, Ask&& ask) {
    const uint32_t epoch = gate_epoch();
    if (device != device_ || epoch != epoch_) {
      answer_ = ask(device);
      device_ = device;
      epoch_ = epoch;
    }
    return answer_;
  }

 private:
  int device_ = -1;  // none asked yet
  uint32_t epoch_ = 0;
  bool answer_ = false;
};

// A process-wide switch read once (per epoch): read() at the first call, that
// answer for every thread afterwards.
class ReadOnceSwitch {
 public:
  template <class Read>
  bool get(Read&& read) {
    const uint64_t epoch = gate_epoch();
    uint64_t seen = state_.load(std::memory_order_acquire);
    if ((seen >> 1) != epoch + 1) {
      const uint64_t value = ((epoch + 1) << 1) | (read() ? 1u : 0u);
      // The first reader's answer holds for every thread.
      seen = state_.compare_exchange_strong(seen, value, std::memory_order_acq_rel) || (seen >> 1) != epoch + 1
                 ? value
                 : seen;
    }
    return (seen & 1u) != 0;
  }

 private:
  std::atomic<uint64_t> state_{0};  // (epoch + 1) << 1 | answer; 0: never read
};

}  // namespace korvane
