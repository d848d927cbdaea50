#include "xk/gate_cache.h"

#include <atomic>

#if defined(KORVANE_CPU_DEVICE)
#include "korvane_sim/control.h"
#endif

namespace korvane {
namespace {

std::atomic<uint32_t> epoch{0};

#if defined(KORVANE_CPU_DEVICE)
void begin_gate_epoch() { epoch.fetch_add(1, std::memory_order_relaxed); }
[[maybe_unused]] const bool reset_registered = (sim::register_state_reset(&begin_gate_epoch), true);
#endif

}  // namespace

uint32_t gate_epoch() { return epoch.load(std::memory_order_relaxed); }

}  // namespace korvane
