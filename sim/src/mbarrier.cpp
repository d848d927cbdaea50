// mbarrier objects: init, arrivals and transaction counts, and the parity
// waits that poll them (korvane_sim/mbarrier.h).
#include "korvane_sim/mbarrier.h"

#include <cstdio>
#include <string>

#include "block_runner.h"
#include "bulk_landing.h"
#include "cluster.h"
#include "cluster_address.h"
#include "kernel_names.h"
#include "mbarrier_word.h"
#include "shared_space.h"

namespace korvane::sim {

MbarrierWord decode_mbarrier(std::uint64_t bits) {
  MbarrierWord w;
  w.pending = static_cast<std::uint32_t>(bits & 0xfffff);
  w.expected = static_cast<std::uint32_t>((bits >> 20) & 0xfffff);
  const auto tx = static_cast<std::uint32_t>((bits >> 40) & 0x1fffff);
  w.tx = (tx & 0x100000) != 0 ? static_cast<std::int32_t>(tx) - 0x200000 : static_cast<std::int32_t>(tx);
  w.parity = static_cast<std::uint32_t>(bits >> 63);
  return w;
}

std::uint64_t encode_mbarrier(const MbarrierWord& w) {
  return std::uint64_t{w.pending} | (std::uint64_t{w.expected} << 20) |
         (std::uint64_t{static_cast<std::uint32_t>(w.tx) & 0x1fffffu} << 40) | (std::uint64_t{w.parity} << 63);
}

std::string update_mbarrier(ClusterRun& cluster, unsigned rank, std::uint64_t* barrier, std::int64_t tx,
                            std::uint32_t arrivals) {
  MbarrierWord w = decode_mbarrier(*barrier);
  if (w.expected == 0) return "an mbarrier used before mbarrier.init";
  const std::int64_t count = std::int64_t{w.tx} + tx;
  if (count > kMbarrierMaxCount || count < -std::int64_t{kMbarrierMaxCount}) {
    return "an mbarrier transaction count beyond +-(2^20 - 1) (" + std::to_string(count) + ")";
  }
  if (arrivals > w.pending) {
    return "more arrivals on an mbarrier than its phase expects (" + std::to_string(arrivals) + " with " +
           std::to_string(w.pending) + " pending)";
  }
  w.tx = static_cast<std::int32_t>(count);
  w.pending -= arrivals;
  if (w.pending == 0 && w.tx == 0) {
    w.parity ^= 1u;
    w.pending = w.expected;
  }
  *barrier = encode_mbarrier(w);
  cluster.changed();
  cluster.block(rank)->wake(barrier);
  return "";
}

void BlockRunner::record_mbarrier(std::uint64_t* word, std::uint32_t count) {
  for (MbarrierRecord& r : mbarriers_) {
    if (r.word == word) {
      r.count = count;
      return;
    }
  }
  mbarriers_.push_back({word, count});
}

void BlockRunner::forget_mbarrier(const std::uint64_t* word) {
  for (std::size_t i = 0; i < mbarriers_.size(); ++i) {
    if (mbarriers_[i].word != word) continue;
    mbarriers_.erase(mbarriers_.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

namespace {

// Where a barrier lives, for messages: its offset in the block's dynamic
// shared memory, or the address of a `__shared__` variable.
std::string describe_place(BlockRunner& runner, const std::uint64_t* word) {
  const std::ptrdiff_t offset = runner.dynamic_shared_offset(word);
  if (offset >= 0) return "the mbarrier at dynamic shared offset " + std::to_string(offset);
  char text[64];
  std::snprintf(text, sizeof text, "the __shared__ mbarrier at %p", static_cast<const void*>(word));
  return text;
}

}  // namespace

std::string unfinished_mbarrier_phases(BlockRunner& runner) {
  std::string barriers;
  unsigned found = 0;
  for (const BlockRunner::MbarrierRecord& r : runner.mbarriers()) {
    const MbarrierWord w = decode_mbarrier(*r.word);
    const bool word = w.expected == r.count && w.pending <= w.expected && (w.pending != 0 || w.tx != 0);
    if (!word) continue;  // memory put to other use
    if (w.pending == w.expected && w.tx == 0) continue;  // between phases
    if (++found > 4) continue;
    if (!barriers.empty()) barriers += "; ";
    const std::uint32_t arrived = w.expected - w.pending;
    barriers += describe_place(runner, r.word) + " (count " + std::to_string(w.expected) + ") holds " +
                std::to_string(arrived) + (arrived == 1 ? " arrival" : " arrivals") + " of a phase that never completed";
    if (w.tx != 0) barriers += " and a transaction count of " + std::to_string(w.tx) + " bytes";
  }
  if (found == 0) return "";
  if (found > 4) barriers += "; and " + std::to_string(found - 4) + " more";
  const uint3 b = runner.cluster().block_index(runner.rank());
  return std::string("kernel ") + launch_name(runner.launch()) + " ended block (" + std::to_string(b.x) + "," +
         std::to_string(b.y) + "," + std::to_string(b.z) + ") in the middle of an mbarrier phase: " + barriers +
         " (an arrival count that does not match the arrivals the barrier gets)";
}

namespace {

void check_aligned(BlockRunner& runner, const std::uint64_t* barrier, const char* what) {
  if ((reinterpret_cast<std::uintptr_t>(barrier) & 7u) != 0) {
    runner.fail(cudaErrorMisalignedAddress, runner.where() + ": " + what + " on an mbarrier not aligned to 8 bytes");
  }
  require_shared(runner, barrier, sizeof *barrier, what, "barrier");
}

void update(std::uint64_t* barrier, int cta, std::int64_t tx, std::uint32_t arrivals, const char* what) {
  BlockRunner& runner = BlockRunner::for_instruction(what, cta >= 0 || tx != 0 ? 90 : 80);
  check_aligned(runner, barrier, what);
  unsigned rank = runner.rank();
  if (cta >= 0) {
    rank = static_cast<unsigned>(cta);
    barrier = static_cast<std::uint64_t*>(cluster_address(runner, barrier, rank, what));
  }
  const std::string error = update_mbarrier(runner.cluster(), rank, barrier, tx, arrivals);
  if (!error.empty()) runner.fail(cudaErrorLaunchFailure, runner.where() + ": " + what + ": " + error);
  // What this signal releases may be reused by any thread of the cluster while
  // the thread's wgmmas still read their operands.
  runner.yield_while_wgmma_in_flight();
}

// The parity wait: lets the copies the barrier counts land, then tests.
bool phase_done(BlockRunner& runner, std::uint64_t* barrier, std::uint32_t parity, const char* what) {
  land_barrier_copies(runner.cluster(), barrier);
  const MbarrierWord w = decode_mbarrier(*barrier);
  if (w.expected == 0) {
    runner.fail(cudaErrorLaunchFailure, runner.where() + ": " + what + " on an mbarrier used before mbarrier.init");
  }
  return w.parity != (parity & 1u);
}

}  // namespace

void mbarrier_init(std::uint64_t* barrier, std::uint32_t count) {
  BlockRunner& runner = BlockRunner::for_instruction("mbarrier.init", 80);
  check_aligned(runner, barrier, "mbarrier.init");
  if (count == 0 || count > kMbarrierMaxCount) {
    runner.fail(cudaErrorLaunchFailure,
                runner.where() + ": mbarrier.init with " + std::to_string(count) + " arrivals (1 .. 2^20 - 1)");
  }
  MbarrierWord w;
  w.pending = count;
  w.expected = count;
  *barrier = encode_mbarrier(w);
  runner.record_mbarrier(barrier, count);
  runner.cluster().changed();
}

void mbarrier_inval(std::uint64_t* barrier) {
  BlockRunner& runner = BlockRunner::for_instruction("mbarrier.inval", 80);
  check_aligned(runner, barrier, "mbarrier.inval");
  *barrier = 0;
  runner.forget_mbarrier(barrier);
}

void mbarrier_arrive(std::uint64_t* barrier, std::uint32_t count, int cta) {
  update(barrier, cta, 0, count, "mbarrier.arrive");
}

void mbarrier_arrive_expect_tx(std::uint64_t* barrier, std::uint32_t bytes, int cta) {
  update(barrier, cta, std::int64_t{bytes}, 1, "mbarrier.arrive.expect_tx");
}

void mbarrier_expect_tx(std::uint64_t* barrier, std::uint32_t bytes, int cta) {
  update(barrier, cta, std::int64_t{bytes}, 0, "mbarrier.expect_tx");
}

void mbarrier_complete_tx(std::uint64_t* barrier, std::uint32_t bytes, int cta) {
  update(barrier, cta, -std::int64_t{bytes}, 0, "mbarrier.complete_tx");
}

bool mbarrier_test_wait_parity(std::uint64_t* barrier, std::uint32_t parity) {
  const char* what = "mbarrier.test_wait.parity";
  BlockRunner& runner = BlockRunner::for_instruction(what, 80);
  check_aligned(runner, barrier, what);
  if (phase_done(runner, barrier, parity, what)) return true;
  // No waiting, but a thread that tests again and again must let the others run.
  runner.poll(barrier, "an mbarrier phase");
  return phase_done(runner, barrier, parity, what);
}

bool mbarrier_try_wait_parity(std::uint64_t* barrier, std::uint32_t parity) {
  const char* what = "mbarrier.try_wait.parity";
  BlockRunner& runner = BlockRunner::for_instruction(what, 90);
  check_aligned(runner, barrier, what);
  for (;;) {
    if (phase_done(runner, barrier, parity, what)) return true;
    if (runner.poll(barrier, "an mbarrier phase")) return phase_done(runner, barrier, parity, what);
  }
}

}  // namespace korvane::sim
