// The process-wide stop request and its wakers. The request is never
// withdrawn, so each case runs in a child process of its own.
#include "app/stop_request.h"

#include "app/spawn.h"

#include <gtest/gtest.h>

#include <chrono>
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

// The deadline steps run once, only after a request and only while registered;
// the deadline lies the grace after the request.
TEST(StopRequest, DeadlineStepsRunOnceAfterTheRequest) {
  const ChildResult r = run_child(
      [] {
        int woken = 0, at_deadline = 0, late = 0;
        StopWaker waker([&] { ++woken; }, [&] { ++at_deadline; });
        reach_stop_deadline();  // no request yet: nothing
        std::cout << stop_deadline_ns() << stop_deadline_reached() << at_deadline << " ";
        const auto before = std::chrono::steady_clock::now().time_since_epoch();
        request_stop();
        const auto after = std::chrono::steady_clock::now().time_since_epoch();
        const int64_t grace_ns = kStopGraceMs * 1000000;
        const bool in_range = stop_deadline_ns() >= std::chrono::nanoseconds(before).count() + grace_ns &&
                              stop_deadline_ns() <= std::chrono::nanoseconds(after).count() + grace_ns;
        reach_stop_deadline();
        reach_stop_deadline();
        const StopWaker after_deadline([&] { late += 10; }, [&] { ++late; });
        std::cout << in_range << stop_deadline_reached() << woken << at_deadline << late << "\n";
      },
      {});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "000 111111\n");
}

}  // namespace
}  // namespace korvane
