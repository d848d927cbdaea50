#pragma once

#include <stdexcept>
#include <string>

namespace korvane {

// An operation whose code this build does not contain yet fails plainly with
// "<what> is not available in this build yet"; nothing pretends to run it.
[[noreturn]] inline void throw_not_available(const std::string& what) {
  throw std::runtime_error(what + " is not available in this build yet");
}

}  // namespace korvane
