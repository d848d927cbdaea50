#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace korvane::test_support {

// The text of the std::runtime_error a call throws, or "(nothing thrown)".
inline std::string thrown_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

}  // namespace korvane::test_support
