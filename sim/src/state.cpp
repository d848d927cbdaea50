/*
 * Builds the single process-wide State from environment variables on first use, and answers the
 * device and fault queries that runtime calls make before touching a device. The constructor
 * parses each variable once. A refused value is kept as an error string, which device_gate then
 * turns into cudaErrorInitializationError for every later device call. The device list sits behind
 * State::mutex, while each thread's current device and last error live in a thread-local
 * ThreadState that thread_state() resets whenever replace_devices bumps the generation. The
 * allocation and launch fault counters are consumed under the same mutex, so each injected fault
 * fires once across all threads.
 */
#include "state.h"

#include "device_variables.h"
#include "kernel_names.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace korvane::sim {
namespace {

// Splits the text on commas and applies each item; the loop runs while start <= size, so a
// trailing or empty item is visited and skipped. Example: "alloc=3,kernel=search@1" sets
// alloc_countdown to 3 and a named fault on "search" for device 1.
void apply_fault_text(const std::string& text, Faults& faults) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, end - start);
    if (item.rfind("alloc=", 0) == 0) {
      // atoi reads 0 from a non-number, and a countdown of 0 or less never fires.
      faults.alloc_countdown = std::atoi(item.c_str() + 6);
    } else if (item.rfind("launch=", 0) == 0) {
      faults.launch_countdown = std::atoi(item.c_str() + 7);
    } else if (item.rfind("kernel=", 0) == 0) {
      // kernel=TEXT or kernel=TEXT@DEVICE
      const std::string target = item.substr(7);
      // The last '@' splits text from device, so "a@b@2" names "a@b" on device 2. Without '@',
      // substr(0, npos) keeps the whole text and the device is -1, meaning any device.
      const std::size_t at = target.rfind('@');
      faults.named_launch = target.substr(0, at);
      faults.named_launch_device = at == std::string::npos ? -1 : std::atoi(target.c_str() + at + 1);
    } else if (item == "no-device") {
      faults.no_device = true;
    } else if (item == "driver-too-old") {
      faults.driver_too_old = true;
    } else if (!item.empty()) {
      std::fprintf(stderr, "korvane sim: KORVANE_SIM_FAULTS: unknown fault '%s' ignored\n", item.c_str());
    }
    start = end + 1;
  }
}

// A positive KORVANE_SIM_THREADS wins; otherwise the core count is clamped to 1..8, and
// hardware_concurrency() returning 0 (unknown) gives 1.
int default_threads() {
  if (const char* text = std::getenv("KORVANE_SIM_THREADS")) {
    const int n = std::atoi(text);
    if (n > 0) return n;
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, 8u));
}

}  // namespace

// A function-local static, so the constructor runs once, on the first call from any thread, and
// concurrent first calls wait for it.
State& State::get() {
  static State state;
  return state;
}

State::State() {
  threads = default_threads();
  const char* reverse_text = std::getenv("KORVANE_SIM_REVERSE_BLOCKS");
  reverse = reverse_text != nullptr && std::string(reverse_text) == "1";
  const char* deferred_text = std::getenv("KORVANE_SIM_DEFERRED_STREAMS");
  deferred = deferred_text != nullptr && std::string(deferred_text) == "1";
  const char* at_issue_text = std::getenv("KORVANE_SIM_ASYNC_AT_ISSUE");
  async_at_issue = at_issue_text != nullptr && std::string(at_issue_text) == "1";
  if (const char* faults_text = std::getenv("KORVANE_SIM_FAULTS")) apply_fault_text(faults_text, faults);
  // On refusal stack_bytes keeps the default while stack_error holds the message, so
  // fiber_stack_bytes() still has a value but device_gate refuses every device call.
  if (!parse_stack_kib(std::getenv("KORVANE_SIM_STACK_KIB"), stack_bytes, stack_error)) {
    stack_error = "KORVANE_SIM_STACK_KIB: " + stack_error;
    std::fprintf(stderr, "korvane sim: %s\n", stack_error.c_str());
  }
  std::uint64_t mask = 0;
  if (!parse_run_ahead(std::getenv("KORVANE_SIM_RUN_AHEAD"), mask, run_ahead_error)) {
    run_ahead_error = "KORVANE_SIM_RUN_AHEAD: " + run_ahead_error;
    std::fprintf(stderr, "korvane sim: %s\n", run_ahead_error.c_str());
  }
  run_ahead = mask;
  // Parsed into locals and then stored, since the atomic members cannot be passed as plain
  // references.
  ThreadOrder order = ThreadOrder::Forward;
  std::uint64_t seed = 0;
  if (!parse_thread_order(std::getenv("KORVANE_SIM_THREAD_ORDER"), order, seed, thread_order_error)) {
    thread_order_error = "KORVANE_SIM_THREAD_ORDER: " + thread_order_error;
    std::fprintf(stderr, "korvane sim: %s\n", thread_order_error.c_str());
  }
  thread_order = order;
  thread_order_seed = seed;
  std::vector<DeviceSpec> specs;
  const char* devices_text = std::getenv("KORVANE_SIM_DEVICES");
  // Unset or empty yields one default device. A malformed list yields none, but config_error
  // already makes device_gate fail before the empty list is seen.
  if (devices_text == nullptr || devices_text[0] == '\0') {
    specs.push_back(device_spec(8, 6));
  } else if (!parse_device_list(devices_text, specs, config_error)) {
    config_error = "KORVANE_SIM_DEVICES: " + config_error;
    std::fprintf(stderr, "korvane sim: %s\n", config_error.c_str());
    specs.clear();
  }
  replace_devices(specs);
}

// Old records stay owned by all_devices rather than being freed, so a DeviceState pointer taken
// before the replacement stays valid.
void State::replace_devices(const std::vector<DeviceSpec>& specs) {
  devices.clear();
  for (std::size_t i = 0; i < specs.size(); ++i) {
    all_devices.push_back(std::make_unique<DeviceState>());
    DeviceState* d = all_devices.back().get();
    d->spec = specs[i];
    // A zero bus id becomes the position plus one, so device 0 reports bus 1 and no two unset ids
    // collide.
    if (d->spec.pci_bus_id == 0) d->spec.pci_bus_id = static_cast<int>(i) + 1;
    devices.push_back(d);
  }
  reset_variable_copies();
  // Bumped last, after the new list is in place, so thread_state() resets threads against the
  // complete replacement.
  generation.fetch_add(1);
}

// A thread whose stored generation differs from the global one returns to device 0 and clears its
// last error. The thread_local starts at 0 while the State's generation starts at 1 and only
// grows, so each thread's first call also resets.
ThreadState& thread_state() {
  thread_local ThreadState state;
  const unsigned generation = State::get().generation.load();
  if (state.generation != generation) {
    state.generation = generation;
    state.device = 0;
    state.last_error = cudaSuccess;  // an error of the replaced devices
  }
  return state;
}

cudaError_t record(cudaError_t result) {
  // Success never clears an earlier error.
  if (result != cudaSuccess) thread_state().last_error = result;
  return result;
}

// Checks in a fixed priority: an old driver beats a configuration error, which beats no device.
// With both driver-too-old and no-device set, the call returns cudaErrorInsufficientDriver.
cudaError_t device_gate() {
  State& s = State::get();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.faults.driver_too_old) return cudaErrorInsufficientDriver;
  if (!s.config_error.empty() || !s.stack_error.empty() || !s.run_ahead_error.empty() ||
      !s.thread_order_error.empty()) {
    return cudaErrorInitializationError;
  }
  if (s.faults.no_device || s.devices.empty()) return cudaErrorNoDevice;
  return cudaSuccess;
}

int device_count() {
  State& s = State::get();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The no-device fault hides every device without emptying the list.
  return s.faults.no_device ? 0 : static_cast<int>(s.devices.size());
}

DeviceState* device_at(int ordinal) {
  State& s = State::get();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.faults.no_device || ordinal < 0 || ordinal >= static_cast<int>(s.devices.size())) return nullptr;
  return s.devices[static_cast<std::size_t>(ordinal)];
}

// device_gate, device_at and the flag write each take State::mutex separately, because std::mutex
// is not recursive and both helpers lock it themselves.
cudaError_t current_device(DeviceState** device, int* ordinal) {
  const cudaError_t gate = device_gate();
  if (gate != cudaSuccess) return gate;
  const int index = thread_state().device;
  DeviceState* d = device_at(index);
  if (d == nullptr) return cudaErrorInvalidDevice;
  {
    std::lock_guard<std::mutex> lock(State::get().mutex);
    d->primary_active = true;
  }
  *device = d;
  if (ordinal != nullptr) *ordinal = index;
  return cudaSuccess;
}

// bytes is set to the default first and changed only on success, so a refused value leaves the
// default. Example: "64" gives 65536 bytes, while "0", "-1" and "64k" are refused.
bool parse_stack_kib(const char* text, std::size_t& bytes, std::string& error) {
  bytes = kDefaultFiberStackBytes;
  if (text == nullptr || *text == '\0') return true;
  // Digits only: a sign, blanks or a suffix are refused rather than half read,
  // and the bound keeps KiB * 1024 far from wrapping to a tiny stack.
  long kib = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || kib > kMaxFiberStackKiB) {
      kib = -1;
      break;
    }
    kib = kib * 10 + (*p - '0');
  }
  if (kib < 1 || kib > kMaxFiberStackKiB) {
    error = "'" + std::string(text) + "' is not a stack size in KiB from 1 to " + std::to_string(kMaxFiberStackKiB);
    return false;
  }
  bytes = static_cast<std::size_t>(kib) * 1024;
  return true;
}

// Accepts an optional 0x or 0X prefix and 1 to 16 hex digits, read most significant first.
// Example: "0x5" gives mask 0b101, which create_stream maps to the streams of creation index 0 and
// 2 (modulo 64) on each device.
bool parse_run_ahead(const char* text, std::uint64_t& mask, std::string& error) {
  mask = 0;
  if (text == nullptr || *text == '\0') return true;
  const std::string_view all(text);
  const std::string_view digits = all.rfind("0x", 0) == 0 || all.rfind("0X", 0) == 0 ? all.substr(2) : all;
  bool ok = !digits.empty() && digits.size() <= 16;
  for (const char c : digits) {
    const int value = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (value < 0) ok = false;
    // A bad digit still shifts in 0xf here, but ok is already false, so the mask is reset to 0
    // below.
    mask = mask << 4 | static_cast<std::uint64_t>(value & 0xf);
  }
  if (!ok) {
    mask = 0;
    error = "'" + std::string(all) + "' is not a mask of 1 to 16 hexadecimal digits";
  }
  return ok;
}

// On any failure, order and seed stay Forward and 0. Example: "shuffle:42" gives Shuffle with seed
// 42, while "shuffle:", "shuffle:4x" and "Reverse" are refused.
bool parse_thread_order(const char* text, ThreadOrder& order, std::uint64_t& seed, std::string& error) {
  order = ThreadOrder::Forward;
  seed = 0;
  if (text == nullptr || *text == '\0') return true;
  const std::string_view all(text);
  if (all == "forward") return true;
  if (all == "reverse") {
    order = ThreadOrder::Reverse;
    return true;
  }
  constexpr std::string_view kShuffle = "shuffle:";
  if (all.rfind(kShuffle, 0) == 0) {
    // Digits only, and no more than fit: a seed is never read by its prefix
    // or wrapped into another seed.
    const std::string_view digits = all.substr(kShuffle.size());
    std::uint64_t value = 0;
    bool ok = !digits.empty() && digits.size() <= 20;
    for (const char c : digits) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // The overflow test is reached only for a digit; value > (UINT64_MAX - digit) / 10 holds
      // exactly when value * 10 + digit would exceed UINT64_MAX.
      if (c < '0' || c > '9' || value > (UINT64_MAX - digit) / 10) {
        ok = false;
        break;
      }
      value = value * 10 + digit;
    }
    if (ok) {
      order = ThreadOrder::Shuffle;
      seed = value;
      return true;
    }
  }
  error = "'" + std::string(all) + "' is not forward, reverse or shuffle:SEED (SEED a decimal number below 2^64)";
  return false;
}

// Read without the mutex: stack_bytes is written only by the constructor.
std::size_t fiber_stack_bytes() { return State::get().stack_bytes; }

// Fires exactly once. With alloc_countdown 3, the first two calls decrement to 2 and 1 and return
// false, the third reaches 0 and returns true, and later calls see 0 and return false.
bool take_allocation_fault() {
  State& s = State::get();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.faults.alloc_countdown <= 0) return false;
  return --s.faults.alloc_countdown == 0;
}

// A named fault is checked first and cleared when it fires, so it fails one launch, and that
// launch leaves launch_countdown untouched.
cudaError_t take_launch_fault(const KernelLaunch& launch, int ordinal) {
  State& s = State::get();
  std::lock_guard<std::mutex> lock(s.mutex);
  Faults& f = s.faults;
  // The kernel's name is looked up only while a named fault waits for it.
  if (!f.named_launch.empty() && (f.named_launch_device < 0 || f.named_launch_device == ordinal) &&
      std::string_view(launch_name(launch)).find(f.named_launch) != std::string_view::npos) {
    f.named_launch.clear();
    return f.named_launch_error;
  }
  if (s.faults.launch_countdown <= 0) return cudaSuccess;
  // As with allocations, only the launch that takes the countdown from 1 to 0 fails, with
  // launch_error.
  return --s.faults.launch_countdown == 0 ? s.faults.launch_error : cudaSuccess;
}

void set_last_launch_message(const std::string& message) {
  State& s = State::get();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.last_launch_message = message;
}

}  // namespace korvane::sim
