#include "backends/constant_slots.h"

#include "backends/host_signal.h"

namespace korvane {

std::size_t host_signal_header_bytes() { return sizeof(HostSignalHeader); }
std::size_t host_signal_sync_bytes() { return sizeof(HostSignalSync); }

int tovin_turing_debug_tile_m() { return 128; }
int tovin_turing_debug_tile_n() { return 128; }
int tovin_turing_debug_tile_k() { return 64; }

int tovin_blackwell_native_debug_tile_m() { return 128; }
int tovin_blackwell_native_debug_tile_n() { return 256; }
int tovin_blackwell_native_debug_tile_k() { return 128; }
int tovin_blackwell_native_debug_col_group() { return 64; }

}  // namespace korvane
