// The process-wide stop request and its wakers. The request is never
// withdrawn, so each case runs in a child process of its own.
#include "app/stop_request.h"

#include "app/spawn.h"

#include <gtest/gtest.h>

#include <iostream>
#include <optional>

namespace korvane {
namespace {

using testing_support::ChildResult;
using testing_support::run_child;

TEST(StopRequest, WakersRunOnceWhileRegistered) {
  const ChildResult r = run_child(
      [] {
        int early = 0, dropped = 0, late = 0;
        StopWaker first([&] { ++early; });
        std::optional<StopWaker> gone;
        gone.emplace([&] { ++dropped; });
        gone.reset();
        std::cout << stop_requested();
        request_stop();
        request_stop();  // a second request wakes nothing again
        const StopWaker after([&] { ++late; });
        std::cout << stop_requested() << " " << early << dropped << late << "\n";
      },
      {});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "01 101\n");
}

}  // namespace
}  // namespace korvane
