#include "async_hazards.h"

#include <string>

#include "block_runner.h"
#include "bulk_copies.h"
#include "cluster.h"

namespace korvane::sim {
namespace {

std::string range(std::size_t low, std::size_t high) {
  return "[" + std::to_string(low) + ", " + std::to_string(high) + ")";
}

}  // namespace

void check_unlanded_copies(BlockRunner& runner, std::size_t low, std::size_t high,
                           const std::function<bool(std::size_t, std::size_t)>& reads) {
  const auto* base = static_cast<const unsigned char*>(runner.dynamic_shared());
  for (const BulkCopy& c : runner.cluster().copies().pending()) {
    if (c.block != runner.rank()) continue;
    const auto first = static_cast<std::size_t>(c.destination - base);
    if (c.destination < base || first >= high || first + c.bytes <= low || !reads(first, c.bytes)) continue;
    const auto barrier = static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(c.barrier) - base);
    runner.fail(cudaErrorLaunchFailure,
                runner.where() + ": wgmma.mma_async reads shared memory " + range(low, high) + " where " +
                    (c.tensor ? "a cp.async.bulk.tensor" : "a cp.async.bulk") + " still writes " +
                    range(first, first + c.bytes) + ": no thread waited for the phase of its mbarrier (offset " +
                    std::to_string(barrier) + ") before the read");
  }
}

void check_wgmma_readers(BlockRunner& runner, BlockRunner& target, const void* destination, std::size_t bytes,
                         const char* what) {
  const auto* base = static_cast<const unsigned char*>(target.dynamic_shared());
  const auto* p = static_cast<const unsigned char*>(destination);
  if (p < base || p >= base + target.dynamic_shared_bytes()) return;  // wgmma reads dynamic shared memory only
  const auto offset = static_cast<std::size_t>(p - base);
  const int group = target.warpgroup_mma().reader_of(offset, bytes, target);
  if (group < 0) return;
  runner.fail(cudaErrorLaunchFailure,
              runner.where() + ": " + what + " writes shared memory " + range(offset, offset + bytes) +
                  (&target == &runner ? "" : " of block rank " + std::to_string(target.rank())) +
                  " that a wgmma.mma_async of warpgroup " + std::to_string(group) +
                  " still reads: the stage was released before a wgmma.wait_group retired that wgmma");
}

}  // namespace korvane::sim
