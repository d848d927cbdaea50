#pragma once
// The cp.async state of the threads of one block: each thread's copies in
// issue order with the group they belong to. A copy's source is read when it
// is issued; its bytes reach the destination only when the issuing thread
// waits for its group (or ends), so a thread that reads a destination before
// waiting sees what was there before, as it may on a GPU.

#include <cstdint>
#include <vector>

namespace korvane::sim {

class AsyncCopies {
 public:
  // Clears every thread's state for a block of `threads` threads.
  void reset(unsigned threads);

  // copy_bytes is 4, 8 or 16 and source_bytes 0..copy_bytes (checked by the caller).
  void issue(unsigned thread, void* destination, const void* source, int copy_bytes, int source_bytes);
  void commit(unsigned thread);
  // Lands the copies of every committed group but the newest `pending` ones.
  void wait(unsigned thread, int pending);
  // Lands everything the thread issued, committed or not (the thread ended).
  void drain(unsigned thread);

 private:
  struct Copy {
    void* destination;
    std::uint32_t group;
    std::uint8_t bytes_count;
    std::uint8_t bytes[16];
  };
  struct Thread {
    std::vector<Copy> copies;      // oldest first
    std::uint32_t open_group = 0;  // groups committed so far; new copies join this one
  };
  void land_before(Thread& thread, std::uint32_t group);

  std::vector<Thread> threads_;
};

}  // namespace korvane::sim
