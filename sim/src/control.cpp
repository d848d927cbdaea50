// The test and configuration interface (korvane_sim/control.h).
#include "korvane_sim/control.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "state.h"

namespace korvane::sim {
namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
constexpr std::size_t kGiB = 1024 * kMiB;

// A typical device of each generation: the name and SM count it gets when the
// configuration names only a compute capability, and the per-SM limits of
// that compute capability.
struct Generation {
  int major, minor;
  const char* name;
  int sm_count;
  std::size_t memory;
  std::size_t l2;
  // Opt-in shared memory per block and shared memory per SM, both in bytes, copied unchanged into
  // the DeviceSpec.
  std::size_t smem_optin;
  std::size_t smem_per_sm;
  int threads_per_sm;
  int blocks_per_sm;
};

// Rows must stay in ascending order of major * 10 + minor, because nearest_generation keeps the
// last row that is not above the request.
constexpr Generation kGenerations[] = {
    {7, 0, "Tesla V100-SXM2-16GB", 80, 16 * kGiB, 6 * kMiB, 98304, 98304, 2048, 32},
    {7, 5, "Tesla T4", 40, 15 * kGiB, 4 * kMiB, 65536, 65536, 1024, 16},
    {8, 0, "NVIDIA A100-SXM4-40GB", 108, 40 * kGiB, 40 * kMiB, 166912, 167936, 2048, 32},
    {8, 6, "NVIDIA GeForce RTX 3080", 68, 10 * kGiB, 5 * kMiB, 101376, 102400, 1536, 16},
    {8, 7, "Orin", 16, 32 * kGiB, 4 * kMiB, 166912, 167936, 1536, 16},
    {8, 9, "NVIDIA GeForce RTX 4090", 128, 24 * kGiB, 72 * kMiB, 101376, 102400, 1536, 24},
    {9, 0, "NVIDIA H100 80GB HBM3", 132, 80 * kGiB, 50 * kMiB, 232448, 233472, 2048, 32},
    {10, 0, "NVIDIA B200", 148, 180 * kGiB, 126 * kMiB, 232448, 233472, 2048, 32},
    {12, 0, "NVIDIA GeForce RTX 5090", 170, 32 * kGiB, 96 * kMiB, 101376, 102400, 1536, 24},
};

// Keeps the last row whose key is at most the requested key, and falls back to the first row below
// them all. Example: 8.8 gives key 88; rows 80, 86 and 87 qualify but 89 does not, so the Orin row
// is chosen. 6.1 gives the 7.0 row, and 12.1 gives the 12.0 row.
const Generation& nearest_generation(int major, int minor) {
  const Generation* best = &kGenerations[0];
  for (const Generation& g : kGenerations) {
    if (g.major * 10 + g.minor <= major * 10 + minor) best = &g;
  }
  return *best;
}

// Succeeds only when strtol consumes the whole text and the value lies in 0..1000000000. strtol
// skips leading whitespace and takes a sign, so " +5" gives 5, while "-1", "5x" and "" fail. On
// failure, value is left untouched.
bool parse_int(const std::string& text, int& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || v < 0 || v > 1000000000) return false;
  value = static_cast<int>(v);
  return true;
}

// Always returns at least one part. "" gives one empty part, and "a;;b" or a trailing separator
// gives an empty part, which parse_device_list rejects as a malformed entry.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

struct StateResets {
  std::mutex mutex;
  std::vector<void (*)()> resets;
};

StateResets& state_resets() {
  static StateResets registry;
  return registry;
}

// Outside the CPU device's own lock: a reset may ask the devices again.
void run_state_resets() {
  StateResets& registry = state_resets();
  std::vector<void (*)()> resets;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    resets = registry.resets;
  }
  for (void (*reset)() : resets) reset();
}

}  // namespace

// A pointer already in the list is not added again, so each distinct callback runs once per
// run_state_resets; nothing removes one.
void register_state_reset(void (*reset)()) {
  StateResets& registry = state_resets();
  std::lock_guard<std::mutex> lock(registry.mutex);
  if (std::find(registry.resets.begin(), registry.resets.end(), reset) == registry.resets.end()) {
    registry.resets.push_back(reset);
  }
}

// Takes the limits of the nearest generation. An explicit name wins; otherwise the row's name is
// used only on an exact capability match, else "NVIDIA Simulated GPU". An sm_count of 0 or less
// takes the row's count. Example: (8, 6) gives "NVIDIA GeForce RTX 3080" with 68 SMs, while (8, 8)
// gives the generic name with the Orin row's 16 SMs and limits.
DeviceSpec device_spec(int major, int minor, const std::string& name, int sm_count) {
  const Generation& g = nearest_generation(major, minor);
  const bool exact = g.major == major && g.minor == minor;
  DeviceSpec spec;
  spec.major = major;
  spec.minor = minor;
  spec.name = !name.empty() ? name : exact ? g.name : "NVIDIA Simulated GPU";
  spec.sm_count = sm_count > 0 ? sm_count : g.sm_count;
  spec.total_memory = g.memory;
  spec.l2_cache_bytes = static_cast<int>(g.l2);
  spec.shared_per_block_optin = g.smem_optin;
  spec.shared_per_sm = g.smem_per_sm;
  spec.max_threads_per_sm = g.threads_per_sm;
  spec.max_blocks_per_sm = g.blocks_per_sm;
  return spec;
}

// Entries are separated by ';' and fields by ':'; "none" gives an empty list and success. Example:
// "9.0:H100:66;8.0::100" gives a 9.0 device named H100 with 66 SMs, then an 8.0 device with the
// table's name and 100 SMs, since an empty name falls back. On failure, entries parsed before the
// bad one stay in devices.
bool parse_device_list(const std::string& text, std::vector<DeviceSpec>& devices, std::string& error) {
  devices.clear();
  if (text == "none") return true;
  for (const std::string& entry : split(text, ';')) {
    const std::vector<std::string> fields = split(entry, ':');
    const std::vector<std::string> cc = split(fields[0], '.');
    int major = 0, minor = 0;
    if (cc.size() != 2 || !parse_int(cc[0], major) || !parse_int(cc[1], minor) || major == 0) {
      error = "'" + entry + "': expected MAJOR.MINOR[:NAME[:SM_COUNT[:MEMORY_MIB]]]";
      return false;
    }
    int sms = 0, memory_mib = 0;
    // SM and memory fields, when present, must be positive integers, so an empty field there
    // fails; a fifth field fails too.
    if ((fields.size() > 2 && (!parse_int(fields[2], sms) || sms == 0)) ||
        (fields.size() > 3 && (!parse_int(fields[3], memory_mib) || memory_mib == 0)) || fields.size() > 4) {
      error = "'" + entry + "': SM count and memory (MiB) must be positive integers";
      return false;
    }
    DeviceSpec spec = device_spec(major, minor, fields.size() > 1 ? fields[1] : "", sms);
    if (memory_mib > 0) spec.total_memory = static_cast<std::size_t>(memory_mib) * kMiB;
    devices.push_back(spec);
  }
  return true;
}

// Clears any earlier configuration error and replaces the devices under the State mutex; the
// resets run only after it is released.
void set_devices(const std::vector<DeviceSpec>& devices) {
  State& s = State::get();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.config_error.clear();
    s.replace_devices(devices);
  }
  run_state_resets();
}

// An unset or empty variable gives one 8.6 device, and "none" gives no devices and no error. A
// parse error goes into config_error, prefixed with the variable's name, and leaves no devices at
// all, even when earlier entries parsed.
void use_environment_devices() {
  std::vector<DeviceSpec> specs;
  std::string error;
  const char* text = std::getenv("KORVANE_SIM_DEVICES");
  State& s = State::get();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.config_error.clear();
    if (text == nullptr || text[0] == '\0') {
      specs.push_back(device_spec(8, 6));
    } else if (!parse_device_list(text, specs, error)) {
      s.config_error = "KORVANE_SIM_DEVICES: " + error;
      specs.clear();
    }
    s.replace_devices(specs);
  }
  run_state_resets();
}

void set_reverse_blocks(bool reverse) { State::get().reverse = reverse; }
bool reverse_blocks() { return State::get().reverse; }
void set_deferred_streams(bool deferred) { State::get().deferred = deferred; }
bool deferred_streams() { return State::get().deferred; }
void set_run_ahead_streams(std::uint64_t mask) { State::get().run_ahead = mask; }
std::uint64_t run_ahead_streams() { return State::get().run_ahead; }
void set_async_at_issue(bool at_issue) { State::get().async_at_issue = at_issue; }
bool async_at_issue() { return State::get().async_at_issue; }
void set_thread_order(ThreadOrder order, std::uint64_t seed) {
  State& s = State::get();
  s.thread_order = order;
  s.thread_order_seed = seed;
}
ThreadOrder thread_order() { return State::get().thread_order; }
std::uint64_t thread_order_seed() { return State::get().thread_order_seed; }
// Values below 1 become 1, so 0 or -4 gives one host thread.
void set_host_threads(int threads) { State::get().threads = threads < 1 ? 1 : threads; }
int host_threads() { return State::get().threads; }

void fail_nth_allocation(int n) {
  State& s = State::get();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.faults.alloc_countdown = n;
}

void fail_nth_launch(int n, cudaError_t error) {
  State& s = State::get();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.faults.launch_countdown = n;
  s.faults.launch_error = error;
}

void fail_launch_named(const std::string& name_part, int device, cudaError_t error) {
  State& s = State::get();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.faults.named_launch = name_part;
  s.faults.named_launch_device = device;
  s.faults.named_launch_error = error;
}

void set_no_device(bool on) {
  State& s = State::get();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.faults.no_device = on;
}

void set_driver_too_old(bool on) {
  State& s = State::get();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.faults.driver_too_old = on;
}

void clear_faults() {
  State& s = State::get();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.faults = Faults{};
}

std::string last_launch_message() {
  State& s = State::get();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.last_launch_message;
}

struct ScopedState::Saved {
  std::vector<DeviceSpec> devices;
  std::string config_error;
  Faults faults;
  bool reverse;
  bool deferred;
  std::uint64_t run_ahead;
  bool async_at_issue;
  ThreadOrder thread_order;
  std::uint64_t thread_order_seed;
  int threads;
};

// Runs the registered resets before taking the snapshot. It then copies the device specs,
// configuration error, faults and modes under the State mutex.
ScopedState::ScopedState() : saved_(std::make_unique<Saved>()) {
  run_state_resets();
  State& s = State::get();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (const DeviceState* d : s.devices) saved_->devices.push_back(d->spec);
  saved_->config_error = s.config_error;
  saved_->faults = s.faults;
  saved_->reverse = s.reverse;
  saved_->deferred = s.deferred;
  saved_->run_ahead = s.run_ahead;
  saved_->async_at_issue = s.async_at_issue;
  saved_->thread_order = s.thread_order;
  saved_->thread_order_seed = s.thread_order_seed;
  saved_->threads = s.threads;
}

// Restores devices, configuration error and faults under the State mutex and the modes after it.
// The resets run last, so they see the restored devices and modes.
ScopedState::~ScopedState() {
  State& s = State::get();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.replace_devices(saved_->devices);
    s.config_error = saved_->config_error;
    s.faults = saved_->faults;
  }
  s.reverse = saved_->reverse;
  s.deferred = saved_->deferred;
  s.run_ahead = saved_->run_ahead;
  s.async_at_issue = saved_->async_at_issue;
  s.thread_order = saved_->thread_order;
  s.thread_order_seed = saved_->thread_order_seed;
  set_kernel_registers("", 0);
  s.threads = saved_->threads;
  run_state_resets();
}

}  // namespace korvane::sim
