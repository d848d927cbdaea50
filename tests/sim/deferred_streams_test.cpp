// Deferred streams: work waits in its stream until a synchronization, an
// event or a wait orders it, so a missing sync or wait shows as stale bytes;
// a query finds it unfinished.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "korvane_sim/control.h"

namespace {

class DeferredStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    korvane::sim::set_devices({korvane::sim::device_spec(8, 6)});
    korvane::sim::set_deferred_streams(true);
    (void)cudaGetLastError();  // a previous test may have left an error unread; the queries check it
    ASSERT_EQ(cudaMalloc(&device_, kBytes), cudaSuccess);
    ASSERT_EQ(cudaMallocHost(&pinned_, kBytes), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&a_), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&b_), cudaSuccess);
    for (int i = 0; i < kBytes; ++i) source_[i] = static_cast<uint8_t>(i % 251);
  }
  void TearDown() override {
    EXPECT_EQ(cudaStreamDestroy(a_), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(b_), cudaSuccess);
    EXPECT_EQ(cudaFree(device_), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned_), cudaSuccess);
  }
  bool pinned_holds_source() const { return std::memcmp(pinned_, source_, kBytes) == 0; }

  static constexpr int kBytes = 4096;
  korvane::sim::ScopedState saved_;
  uint8_t source_[kBytes];
  uint8_t* device_ = nullptr;
  uint8_t* pinned_ = nullptr;
  cudaStream_t a_ = nullptr;
  cudaStream_t b_ = nullptr;
};

// The planted fault: a host read of a pinned copy with no sync sees the
// allocation's old bytes; the sync orders the copy.
TEST_F(DeferredStreams, PinnedCopyReadBeforeItsSyncIsStale) {
  ASSERT_EQ(cudaMemcpyAsync(device_, source_, kBytes, cudaMemcpyHostToDevice, a_), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(pinned_, device_, kBytes, cudaMemcpyDeviceToHost, a_), cudaSuccess);
  EXPECT_FALSE(pinned_holds_source()) << "the copy ran without a sync";
  EXPECT_EQ(pinned_[0], 0xA5);
  ASSERT_EQ(cudaStreamSynchronize(a_), cudaSuccess);
  EXPECT_TRUE(pinned_holds_source());
}

// cudaStreamWaitEvent orders another stream's work: synchronizing only the
// waiting stream runs what the event recorded; without the wait it does not.
TEST_F(DeferredStreams, StreamWaitEventOrdersTheOtherStream) {
  cudaEvent_t uploaded = nullptr;
  ASSERT_EQ(cudaEventCreateWithFlags(&uploaded, cudaEventDisableTiming), cudaSuccess);
  for (const bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "with the wait" : "without it");
    ASSERT_EQ(cudaMemset(device_, 0, kBytes), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(device_, source_, kBytes, cudaMemcpyHostToDevice, a_), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(uploaded, a_), cudaSuccess);
    if (wait) {
      ASSERT_EQ(cudaStreamWaitEvent(b_, uploaded, 0), cudaSuccess);
    }
    ASSERT_EQ(cudaMemcpyAsync(pinned_, device_, kBytes, cudaMemcpyDeviceToHost, b_), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(b_), cudaSuccess);
    EXPECT_EQ(pinned_holds_source(), wait);
    ASSERT_EQ(cudaStreamSynchronize(a_), cudaSuccess);
  }
  // A synchronization of the event orders its stream's work too.
  std::memset(pinned_, 0, kBytes);
  ASSERT_EQ(cudaMemcpyAsync(pinned_, source_, kBytes, cudaMemcpyHostToHost, a_), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(uploaded, a_), cudaSuccess);
  EXPECT_EQ(pinned_[1], 0);
  EXPECT_EQ(cudaEventSynchronize(uploaded), cudaSuccess);
  EXPECT_TRUE(pinned_holds_source());
  EXPECT_EQ(cudaEventDestroy(uploaded), cudaSuccess);
}

// A query finds queued work unfinished: it answers cudaErrorNotReady (no
// error: the last error stays clear) and runs only the next operation, so
// each answer reflects the work done so far and a polling loop ends. An
// event's query answers cudaSuccess once its record has run, whatever the
// stream queued after it; a query of a stream that waits for another's event
// runs that stream's work up to the record as one step.
TEST_F(DeferredStreams, QueriesAnswerNotReadyUntilTheWorkHasRun) {
  cudaEvent_t copied = nullptr;
  ASSERT_EQ(cudaEventCreateWithFlags(&copied, cudaEventDisableTiming), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(copied), cudaSuccess) << "never recorded";
  std::memset(pinned_, 0, kBytes);
  ASSERT_EQ(cudaMemcpyAsync(device_, source_, kBytes, cudaMemcpyHostToDevice, a_), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(pinned_, device_, kBytes, cudaMemcpyDeviceToHost, a_), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(copied, a_), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(pinned_, 0x11, 1, a_), cudaSuccess);  // after the record
  ASSERT_EQ(cudaMemsetAsync(pinned_ + 1, 0x22, 1, b_), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(copied), cudaErrorNotReady);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_FALSE(pinned_holds_source()) << "the upload ran, not the download";
  EXPECT_EQ(cudaEventQuery(copied), cudaErrorNotReady);
  EXPECT_TRUE(pinned_holds_source());
  EXPECT_EQ(cudaEventQuery(copied), cudaErrorNotReady) << "the record itself was still queued";
  EXPECT_EQ(cudaEventQuery(copied), cudaSuccess);
  EXPECT_EQ(pinned_[0], source_[0]) << "work after the record waits";
  EXPECT_EQ(pinned_[1], source_[1]) << "another stream's work waits";

  ASSERT_EQ(cudaEventRecord(copied, a_), cudaSuccess);
  ASSERT_EQ(cudaStreamWaitEvent(b_, copied, 0), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(pinned_ + 2, 0x33, 1, b_), cudaSuccess);
  int polls = 0;
  while (cudaStreamQuery(b_) == cudaErrorNotReady) ASSERT_LT(++polls, 10);
  EXPECT_EQ(polls, 3) << "b's set, its wait (a's set and record with it), its second set";
  EXPECT_EQ(cudaEventQuery(copied), cudaSuccess);
  EXPECT_EQ(std::vector<uint8_t>(pinned_, pinned_ + 3), (std::vector<uint8_t>{0x11, 0x22, 0x33}));
  EXPECT_EQ(cudaStreamQuery(a_), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(copied), cudaSuccess);
}

}  // namespace
