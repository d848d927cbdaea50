#include "thread_order.h"

#include <utility>

namespace korvane::sim {
namespace {

// SplitMix64: a full-period generator whose state is any 64-bit value.
class Draws {
 public:
  explicit Draws(std::uint64_t state) : state_(state) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Fisher-Yates over [first, first + count).
  void shuffle(unsigned* first, unsigned count) {
    for (unsigned i = count; i > 1; --i) std::swap(first[i - 1], first[next() % i]);
  }

 private:
  std::uint64_t state_;
};

}  // namespace

void arrange_threads(ThreadOrder kind, std::uint64_t seed, std::uint64_t block, std::uint64_t sweep,
                     unsigned threads, std::vector<unsigned>& order) {
  order.resize(threads);
  if (kind == ThreadOrder::Reverse) {
    for (unsigned i = 0; i < threads; ++i) order[i] = threads - 1 - i;
    return;
  }
  if (kind != ThreadOrder::Shuffle) {
    for (unsigned i = 0; i < threads; ++i) order[i] = i;
    return;
  }
  // Seed, block and sweep each pass through the generator, so neighbouring
  // values give unrelated orders.
  Draws draws(Draws(Draws(seed).next() ^ block).next() ^ sweep);
  const unsigned warps = (threads + 31) / 32;
  std::vector<unsigned> warp_order(warps);
  for (unsigned w = 0; w < warps; ++w) warp_order[w] = w;
  draws.shuffle(warp_order.data(), warps);
  unsigned position = 0;
  for (const unsigned w : warp_order) {
    const unsigned first = w * 32;
    const unsigned lanes = threads - first < 32 ? threads - first : 32;
    for (unsigned l = 0; l < lanes; ++l) order[position + l] = first + l;
    draws.shuffle(&order[position], lanes);
    position += lanes;
  }
}

}  // namespace korvane::sim
