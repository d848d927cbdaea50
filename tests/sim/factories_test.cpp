// The foundation's stream and event factories against whichever runtime this
// tree links: they succeed on the CPU device, and in the GPU tree on a machine
// without a driver they fail cleanly with the step's label and the runtime's text.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app/cuda_owners.h"

namespace {

bool runtime_has_device() {
  int count = 0;
  const bool ok = cudaGetDeviceCount(&count) == cudaSuccess && count > 0;
  (void)cudaGetLastError();
  return ok;
}

void expect_clean_failure(const std::function<void()>& step, const char* label) {
  try {
    step();
    ADD_FAILURE() << label << " succeeded without a device";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind(std::string(label) + ": ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string(label).size() + 2) << "the runtime's text follows the label";
  }
}

TEST(SimPortableFactories, StreamsAndEvents) {
  const bool device = runtime_has_device();
  cudaStream_t low = nullptr, high = nullptr, plain = nullptr;
  korvane::CudaEvent event, blocking;
  const auto make_low = [&] { korvane::create_low_priority_stream(low, "proof stream"); };
  const auto make_high = [&] { korvane::create_high_priority_stream(high, "mining stream"); };
  const auto make_plain = [&] { korvane::create_stream(plain, "aux stream"); };
  const auto make_event = [&] { korvane::create_event(event, "attempt event"); };
  const auto make_blocking = [&] { korvane::create_blocking_event(blocking, "proof event"); };
  if (!device) {
    expect_clean_failure(make_low, "proof stream");
    expect_clean_failure(make_high, "mining stream");
    expect_clean_failure(make_plain, "aux stream");
    expect_clean_failure(make_event, "attempt event");
    expect_clean_failure(make_blocking, "proof event");
    EXPECT_EQ(low, nullptr);
    EXPECT_EQ(event.get(), nullptr);
    return;
  }
  make_low();
  make_high();
  make_plain();
  make_event();
  make_blocking();
  ASSERT_NE(low, nullptr);
  ASSERT_NE(high, nullptr);
  ASSERT_NE(plain, nullptr);
  int least = 0, greatest = 0, priority = 0;
  ASSERT_EQ(cudaDeviceGetStreamPriorityRange(&least, &greatest), cudaSuccess);
  ASSERT_EQ(cudaStreamGetPriority(low, &priority), cudaSuccess);
  EXPECT_EQ(priority, least);
  ASSERT_EQ(cudaStreamGetPriority(high, &priority), cudaSuccess);
  EXPECT_EQ(priority, greatest);
  unsigned flags = 0;
  ASSERT_EQ(cudaStreamGetFlags(plain, &flags), cudaSuccess);
  EXPECT_EQ(flags, static_cast<unsigned>(cudaStreamNonBlocking));
  ASSERT_NE(event.get(), nullptr);
  ASSERT_NE(blocking.get(), nullptr);
  ASSERT_EQ(cudaEventRecord(event.get(), high), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(blocking.get(), high), cudaSuccess);
  float ms = 0;
  EXPECT_EQ(cudaEventElapsedTime(&ms, event.get(), event.get()), cudaSuccess);
  EXPECT_EQ(cudaEventElapsedTime(&ms, blocking.get(), blocking.get()), cudaErrorInvalidResourceHandle)
      << "the blocking event has timing disabled";
  (void)cudaGetLastError();
  // A factory replaces the slot's old stream.
  cudaStream_t old = plain;
  korvane::create_stream(plain, "aux stream");
  EXPECT_EQ(cudaStreamQuery(old), cudaErrorInvalidResourceHandle);
  (void)cudaGetLastError();
  for (cudaStream_t s : {low, high, plain}) EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

}  // namespace
