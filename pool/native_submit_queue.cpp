#include "pool/native_submit_queue.h"

#include "app/cuda_check.h"
#include "app/log.h"
#include "app/thread_start.h"
#include "app/whole_number.h"
#include "pool/obsolete_work.h"
#include "pool/proof_submitter.h"
#include "pool/replaced_share.h"
#include "pool/steady_clock.h"
#include "pool/stratum_client.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace korvane {

namespace {

constexpr int32_t kDefaultCapacity = 16;
constexpr int32_t kMaxCapacity = 1024;

}  // namespace

int32_t native_submit_capacity(const char* text) {
  if (text == nullptr) return kDefaultCapacity;
  // Text after the number reads as no number.
  const auto value = static_cast<int32_t>(static_cast<uint32_t>(whole_strtoll(text).value_or(0)));
  return value >= 1 && value <= kMaxCapacity ? value : kDefaultCapacity;
}

int32_t native_submit_capacity_from_env() { return native_submit_capacity(std::getenv("TOVIN_XK_SUBMIT_QUEUE")); }

NativeSubmitQueue::NativeSubmitQueue(int32_t capacity) : capacity_(capacity) {}

bool NativeSubmitQueue::try_push(std::string proof_b64, const MiningJob& job) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (items_.size() >= static_cast<size_t>(capacity_)) return false;
  items_.push_back(SubmitItem{std::move(proof_b64), job});
  ready_.notify_one();
  return true;
}

bool NativeSubmitQueue::take(SubmitItem& out) {
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait(lock, [&] { return stop_ || !items_.empty(); });
  if (items_.empty()) return false;
  out = std::move(items_.front());
  items_.pop_front();
  return true;
}

void NativeSubmitQueue::request_stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  ready_.notify_all();
}

void NativeSubmitQueue::count(bool accepted) {
  (accepted ? accepted_ : rejected_).fetch_add(1, std::memory_order_relaxed);
}

void NativeSubmitQueue::submission(bool begins) {
  std::lock_guard<std::mutex> lock(mutex_);
  submission_start_ns_ = begins ? steady_now_ns() : -1;
}

void NativeSubmitQueue::thread_ended() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    thread_ended_ = true;
    submission_start_ns_ = -1;
  }
  ended_.notify_all();
}

bool NativeSubmitQueue::wait_thread_end(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return ended_.wait_for(lock, timeout, [&] { return thread_ended_; });
}

int64_t NativeSubmitQueue::submission_ms() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return submission_start_ns_ < 0 ? -1 : (steady_now_ns() - submission_start_ns_) / 1000000;
}

size_t NativeSubmitQueue::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}

NativeReplyVerdict classify_native_reply(std::string_view reply) {
  if (reply.find("\"result\":true") != std::string_view::npos) return NativeReplyVerdict::Accepted;
  if (reply.find(kRefusedMark) != std::string_view::npos) return NativeReplyVerdict::Rejected;
  if (reply.find("\"error\"") != std::string_view::npos && reply.find("\"error\":null") == std::string_view::npos) {
    return NativeReplyVerdict::Rejected;
  }
  return NativeReplyVerdict::Ignored;
}

namespace {

// A device that cannot be selected is reported once; the shares still go out
// (the run's challenge solver selects the device itself).
void select_run_device(int32_t device) {
  if (device < 0) return;
  try {
    check_cuda(cudaSetDevice(device), "native submit cudaSetDevice");
  } catch (const std::exception& e) {
    log_event(LogLevel::Error, "share", "native submit thread: error=" + quote_log_value(e.what()));
  }
}

// One share: submit, the optional reply line, the classification. False when
// the client could not deliver it because it no longer reconnects.
bool submit_one(NativeSubmitQueue& queue, const NativeSubmitTarget& target, const SubmitItem& item) {
  std::string reply;
  try {
    if (target.client != nullptr) {
      // A share of a job the pool has replaced would only come back stale.
      std::optional<std::string> sent = submit_unless_replaced(*target.client, item.job, item.proof_b64);
      if (!sent) return true;
      reply = std::move(*sent);
    } else {
      reply = target.submit(item.job, item.proof_b64);
    }
  } catch (const StratumConnectionError&) {
    if (target.client == nullptr || !target.client->reconnecting_stopped()) throw;
    log_event(LogLevel::Warn, "share", pool_unavailable_drop_line(item.job));
    return false;
  }
  if (std::getenv("TOVIN_XK_RESP") != nullptr) {
    // The reply is the pool's text: escaped like every log line before it reaches a terminal.
    std::fprintf(stderr, "[xk-submit] resp=%s\n", escape_log_text(reply).c_str());
  }
  switch (classify_native_reply(reply)) {
    case NativeReplyVerdict::Accepted:
      queue.count(true);
      if (item.job.difficulty > 0.0 && target.on_accepted) target.on_accepted(item.job);
      log_info("share", "accepted job=" + log_value(item.job.job_id));
      break;
    case NativeReplyVerdict::Rejected:
      queue.count(false);
      break;
    case NativeReplyVerdict::Ignored:
      break;
  }
  return true;
}

}  // namespace

void native_submit_thread(NativeSubmitQueue& queue, const NativeSubmitTarget& target) {
  // However the thread ends, its stop learns of it.
  struct Ended {
    NativeSubmitQueue& queue;
    ~Ended() { queue.thread_ended(); }
  } ended{queue};
  thread_gpu_label() = target.gpu_label;
  select_run_device(target.device);
  bool pool_lost = false;  // the drain at stop met a dead pool: drop the rest
  SubmitItem item;
  while (queue.take(item)) {
    if (pool_lost) {
      log_event(LogLevel::Warn, "share", pool_unavailable_drop_line(item.job));
      continue;
    }
    queue.submission(true);
    try {
      pool_lost = !submit_one(queue, target, item);
    } catch (const std::exception& e) {
      log_event(LogLevel::Error, "share", "native submit thread: error=" + quote_log_value(e.what()));
    }
    queue.submission(false);
  }
}

void stop_native_submit_thread(NativeSubmitQueue& queue, std::thread& thread, StratumClient* client) {
  // From here on a lost pool is not waited for: what cannot be sent is dropped.
  if (client != nullptr) client->stop_reconnecting();
  queue.request_stop();
  if (!thread.joinable()) return;
  bool shut = false;
  while (!queue.wait_thread_end(std::chrono::milliseconds(50))) {
    const int64_t waited_ms = queue.submission_ms();
    if (!shut && client != nullptr && waited_ms > client->timeouts().stop_submit_grace_ms) {
      shut = true;
      log_event(LogLevel::Warn, "share", submission_stalled_line(waited_ms));
      client->shut_down();
    }
  }
  thread.join();
}

NativeSubmitWorker::NativeSubmitWorker(NativeSubmitQueue& queue, NativeSubmitTarget target)
    : queue_(queue), target_(std::move(target)) {
  thread_ = start_thread("the xk share submit thread", [this] { native_submit_thread(queue_, target_); });
}

NativeSubmitWorker::~NativeSubmitWorker() { stop(); }

void NativeSubmitWorker::stop() { stop_native_submit_thread(queue_, thread_, target_.client); }

}  // namespace korvane
