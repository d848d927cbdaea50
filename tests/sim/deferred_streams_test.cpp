// Deferred streams: work waits in its stream until a synchronization, an
// event or a wait orders it, so a missing sync or wait shows as stale bytes;
// a query finds it unfinished. A stream that runs ahead runs its work at
// issue, and still honours its waits.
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
    for (cudaStream_t stream : more_) EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    EXPECT_EQ(cudaFree(device_), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned_), cudaSuccess);
  }
  bool pinned_holds_source() const { return std::memcmp(pinned_, source_, kBytes) == 0; }
  // A further stream that runs ahead or not (the choice is made at creation).
  cudaStream_t created(bool ahead) {
    korvane::sim::set_run_ahead_streams(ahead ? ~0ull : 0);
    cudaStream_t stream = nullptr;
    EXPECT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    korvane::sim::set_run_ahead_streams(0);
    more_.push_back(stream);
    return stream;
  }

  static constexpr int kBytes = 4096;
  korvane::sim::ScopedState saved_;
  uint8_t source_[kBytes];
  uint8_t* device_ = nullptr;
  uint8_t* pinned_ = nullptr;
  cudaStream_t a_ = nullptr;
  cudaStream_t b_ = nullptr;
  std::vector<cudaStream_t> more_;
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

// A stream that runs ahead runs its copies, sets, host functions and event
// records at issue, while a queued stream's work waits for its sync.
TEST_F(DeferredStreams, RunAheadStreamRunsItsWorkAtIssue) {
  const cudaStream_t ahead = created(true);
  const cudaStream_t queued = created(false);
  std::memset(pinned_, 0, kBytes);
  ASSERT_EQ(cudaMemcpyAsync(device_, source_, kBytes, cudaMemcpyHostToDevice, ahead), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(pinned_, device_, kBytes, cudaMemcpyDeviceToHost, ahead), cudaSuccess);
  EXPECT_TRUE(pinned_holds_source()) << "the copies ran at issue";
  bool called = false;
  ASSERT_EQ(cudaLaunchHostFunc(ahead, [](void* flag) { *static_cast<bool*>(flag) = true; }, &called), cudaSuccess);
  EXPECT_TRUE(called);
  cudaEvent_t done = nullptr;
  ASSERT_EQ(cudaEventCreateWithFlags(&done, cudaEventDisableTiming), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(done, ahead), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(done), cudaSuccess) << "recorded at issue";
  EXPECT_EQ(cudaStreamQuery(ahead), cudaSuccess) << "nothing queued";

  ASSERT_EQ(cudaMemsetAsync(pinned_, 0x5A, kBytes, queued), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(done, queued), cudaSuccess);
  EXPECT_TRUE(pinned_holds_source()) << "the queued set waits";
  EXPECT_EQ(cudaEventQuery(done), cudaErrorNotReady);
  ASSERT_EQ(cudaStreamSynchronize(queued), cudaSuccess);
  EXPECT_EQ(std::vector<uint8_t>(pinned_, pinned_ + kBytes), std::vector<uint8_t>(kBytes, 0x5A));
  EXPECT_EQ(cudaEventDestroy(done), cudaSuccess);
}

// A stream that runs ahead and reads what a queued stream writes: without a
// wait it reads the old bytes (the fault this order shows); its wait runs
// the queued stream's work up to the awaited record, and no further.
TEST_F(DeferredStreams, RunAheadStreamHonoursItsWaits) {
  const cudaStream_t ahead = created(true);
  const cudaStream_t queued = created(false);
  cudaEvent_t uploaded = nullptr;
  ASSERT_EQ(cudaEventCreateWithFlags(&uploaded, cudaEventDisableTiming), cudaSuccess);
  for (const bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "with the wait" : "without it");
    ASSERT_EQ(cudaMemset(device_, 0, kBytes), cudaSuccess);
    std::memset(pinned_, 0x11, kBytes);
    ASSERT_EQ(cudaMemcpyAsync(device_, source_, kBytes, cudaMemcpyHostToDevice, queued), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(uploaded, queued), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(device_, 0x77, 1, queued), cudaSuccess);  // after the record
    if (wait) {
      ASSERT_EQ(cudaStreamWaitEvent(ahead, uploaded, 0), cudaSuccess);
    }
    ASSERT_EQ(cudaMemcpyAsync(pinned_, device_, kBytes, cudaMemcpyDeviceToHost, ahead), cudaSuccess);
    if (wait) {
      EXPECT_TRUE(pinned_holds_source());
      EXPECT_EQ(cudaEventQuery(uploaded), cudaSuccess);
    } else {
      EXPECT_EQ(std::vector<uint8_t>(pinned_, pinned_ + kBytes), std::vector<uint8_t>(kBytes, 0)) << "the old bytes";
      EXPECT_EQ(cudaEventQuery(uploaded), cudaErrorNotReady);
    }
    EXPECT_EQ(cudaStreamQuery(queued), cudaErrorNotReady) << "the set after the record is still queued";
    ASSERT_EQ(cudaStreamSynchronize(queued), cudaSuccess);
  }
  EXPECT_EQ(cudaEventDestroy(uploaded), cudaSuccess);
}

// Bit i of the mask picks the stream created i-th on its device (modulo 64),
// counted from when the devices were set: with 0x5 the first and third of
// each device run ahead, and so does the 65th.
TEST(RunAheadStreams, PickedByTheirCreationIndexOnTheirDevice) {
  korvane::sim::ScopedState saved;
  korvane::sim::set_devices({korvane::sim::device_spec(8, 6), korvane::sim::device_spec(9, 0)});
  korvane::sim::set_deferred_streams(true);
  korvane::sim::set_run_ahead_streams(0x5);
  constexpr int kStreams = 2 * 65;
  uint8_t* pinned = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, kStreams), cudaSuccess);
  std::memset(pinned, 0, kStreams);
  // Streams of the two devices created in turn; each sets its own byte.
  std::vector<cudaStream_t> streams;
  std::vector<int> ahead[2];
  for (int i = 0; i < kStreams; ++i) {
    const int device = i % 2;
    ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    streams.push_back(stream);
    ASSERT_EQ(cudaMemsetAsync(pinned + i, 1, 1, stream), cudaSuccess);
    if (pinned[i] == 1) ahead[device].push_back(i / 2);
  }
  EXPECT_EQ(ahead[0], (std::vector<int>{0, 2, 64}));
  EXPECT_EQ(ahead[1], (std::vector<int>{0, 2, 64}));
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_EQ(cudaSetDevice(i % 2), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(streams[static_cast<std::size_t>(i)]), cudaSuccess);
  }
  EXPECT_EQ(std::vector<uint8_t>(pinned, pinned + kStreams), std::vector<uint8_t>(kStreams, 1)) << "destroying ran the rest";
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

}  // namespace
