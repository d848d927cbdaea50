#pragma once

// Helpers of the xk tests on the CPU device. The xk context and its device
// caches are per thread, so every case runs on a thread of its own.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvane_sim/control.h"
#include "support/scoped_env.h"
#include "xk_lines.h"

namespace korvane::xk_test {

// One simulated device and TOVIN_XK_M / TOVIN_XK_N = rows / cols (nullopt:
// unset) for the life of the object.
class XkDevice {
 public:
  XkDevice(const sim::DeviceSpec& spec, std::optional<std::string> rows, std::optional<std::string> cols)
      : rows_("TOVIN_XK_M", rows), cols_("TOVIN_XK_N", cols) {
    sim::set_devices({spec});
  }

 private:
  sim::ScopedState saved_;
  test::ScopedEnv rows_;
  test::ScopedEnv cols_;
};

// Runs body on a new thread and waits for it.
inline void on_fresh_thread(const std::function<void()>& body) { std::thread(body).join(); }

// A non-repeating byte pattern; salt tells different buffers apart.
inline std::vector<uint8_t> pattern(size_t length, uint32_t salt) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>((i * 31 + salt * 7 + (i >> 7)) % 251);
  return bytes;
}

}  // namespace korvane::xk_test
