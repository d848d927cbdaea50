#pragma once
// Bulk copies in flight (cp.async.bulk and cp.async.bulk.tensor into shared
// memory). Each names its destination block, where its bytes go in that
// block's shared memory, and the mbarrier that counts them. A copy lands (its
// bytes are written and the barrier's transaction count drops by them) when a
// thread tests that barrier's phase, or when its destination block ends: until
// then the destination keeps its old bytes, so a kernel that reads a stage
// before its barrier's phase completes sees them, as it may on a GPU. In the
// schedule that lands asynchronous results at issue the bytes and the
// transaction count are written at once and the copy stays listed, landed,
// until that barrier is tested, so that a read before the wait is still seen.

#include <cstdint>
#include <vector>

#include "tensor_map.h"

namespace korvane::sim {

struct BulkCopy {
  unsigned block = 0;                // destination rank in the cluster
  std::uint64_t* barrier = nullptr;  // in the destination block's shared memory
  unsigned char* destination = nullptr;
  std::uint32_t bytes = 0;           // what the barrier's transaction count drops by
  // A tensor copy reads a box through a tensor map; a plain one `bytes` from `source`.
  bool tensor = false;
  TensorMapRecord map{};
  std::int32_t coords[5] = {};
  const void* source = nullptr;
  bool landed = false;
};

class BulkCopies {
 public:
  void add(const BulkCopy& copy) { pending_.push_back(copy); }
  // Removes and returns the copies counted by `barrier`, in issue order.
  std::vector<BulkCopy> take_for_barrier(const std::uint64_t* barrier);
  // Removes and returns the copies into block `rank`.
  std::vector<BulkCopy> take_for_block(unsigned rank);
  bool empty() const { return pending_.empty(); }
  const std::vector<BulkCopy>& pending() const { return pending_; }

 private:
  template <class Match>
  std::vector<BulkCopy> take(Match match);
  std::vector<BulkCopy> pending_;
};

}  // namespace korvane::sim
