#pragma once

#include "app/config.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane {

// Runs fn and expects exactly a CliUsageError with this message.
template <typename Fn>
void expect_usage_error(Fn&& fn, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "accepted; expected: " << message;
  } catch (const CliUsageError& e) {
    EXPECT_EQ(e.what(), message);
  }
}

}  // namespace korvane
