#include "async_copies.h"

#include <cstring>

namespace korvane::sim {

void AsyncCopies::reset(unsigned threads) {
  if (threads_.size() < threads) threads_.resize(threads);
  for (Thread& t : threads_) {
    t.copies.clear();  // keeps the capacity for the next block
    t.open_group = 0;
  }
}

void AsyncCopies::issue(unsigned thread, void* destination, const void* source, int copy_bytes, int source_bytes) {
  Copy c;
  c.destination = destination;
  c.group = threads_[thread].open_group;
  c.bytes_count = static_cast<std::uint8_t>(copy_bytes);
  std::memset(c.bytes, 0, sizeof c.bytes);
  if (source_bytes > 0) std::memcpy(c.bytes, source, static_cast<std::size_t>(source_bytes));
  threads_[thread].copies.push_back(c);
}

void AsyncCopies::commit(unsigned thread) { ++threads_[thread].open_group; }

void AsyncCopies::wait(unsigned thread, int pending) {
  Thread& t = threads_[thread];
  const auto keep = static_cast<std::uint32_t>(pending);
  if (t.open_group > keep) land_before(t, t.open_group - keep);
}

void AsyncCopies::drain(unsigned thread) {
  Thread& t = threads_[thread];
  land_before(t, t.open_group + 1);
}

// Copies are in issue order and groups only grow, so the copies to land are a prefix.
void AsyncCopies::land_before(Thread& thread, std::uint32_t group) {
  std::size_t n = 0;
  for (; n < thread.copies.size() && thread.copies[n].group < group; ++n) {
    const Copy& c = thread.copies[n];
    std::memcpy(c.destination, c.bytes, c.bytes_count);
  }
  thread.copies.erase(thread.copies.begin(), thread.copies.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace korvane::sim
