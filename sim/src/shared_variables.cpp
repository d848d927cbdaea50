#include "shared_variables.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "korvane_sim/shared_variable.h"
#include "memory_guard.h"

namespace korvane::sim {
namespace {

struct WatchedShared {
  unsigned char* storage;  // the canary before the variable, the variable, the canary after it
  std::size_t bytes;
  std::size_t offset;  // of the variable in the storage
  std::size_t variable_bytes;
  const char* name;
  const char* file;
  int line;
};

// The variables of the calling host thread: the blocks it runs share them.
std::vector<WatchedShared>& watched_shared() {
  thread_local std::vector<WatchedShared> watched;
  return watched;
}

void fill_shared_canary(const WatchedShared& w) {
  std::memset(w.storage, kCanaryByte, w.offset);
  std::memset(w.storage + w.offset + w.variable_bytes, kCanaryByte, w.bytes - w.offset - w.variable_bytes);
}

// "the byte at offset 512 of the shared variable words (search.cuh:65) of 512 bytes (past its end)"
std::string shared_place_text(const WatchedShared& w, std::ptrdiff_t offset) {
  const char* slash = std::strrchr(w.file, '/');
  return "the byte at offset " + std::to_string(offset) + " of the shared variable " + w.name + " (" +
         (slash != nullptr ? slash + 1 : w.file) + ":" + std::to_string(w.line) + ") of " +
         std::to_string(w.variable_bytes) + " bytes (" + (offset < 0 ? "before its start)" : "past its end)");
}

}  // namespace

void watch_shared_variable(void* storage, std::size_t bytes, const void* variable, std::size_t variable_bytes,
                           const char* name, const char* file, int line) {
  auto* first = static_cast<unsigned char*>(storage);
  const WatchedShared w{first, bytes, static_cast<std::size_t>(static_cast<const unsigned char*>(variable) - first),
                        variable_bytes, name, file, line};
  fill_shared_canary(w);
  watched_shared().push_back(w);
}

bool take_shared_stray_write(std::string& text) {
  std::string places;
  for (const WatchedShared& w : watched_shared()) {
    const unsigned char* start = w.storage + w.offset;
    const unsigned char* end = start + w.variable_bytes;
    const unsigned char* changed = first_changed_canary(w.storage, start);
    if (changed == start) {
      changed = first_changed_canary(end, w.storage + w.bytes);
      if (changed == w.storage + w.bytes) continue;
    }
    places += (places.empty() ? "" : " and ") + shared_place_text(w, changed - start);
    fill_shared_canary(w);
  }
  if (places.empty()) return false;
  text = "a store outside every shared variable changed " + places;
  return true;
}

}  // namespace korvane::sim
