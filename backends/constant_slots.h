#pragma once

// Table slots whose answers are constants: the signal record sizes (the same on
// every backend) and the debug tile geometry of the backends that give one.

#include <cstddef>

namespace korvane {

std::size_t host_signal_header_bytes();  // sizeof(HostSignalHeader), 1280
std::size_t host_signal_sync_bytes();    // sizeof(HostSignalSync), 8

// turing_sm75: 128 x 128 tiles of depth 64; no column group of its own.
int tovin_turing_debug_tile_m();
int tovin_turing_debug_tile_n();
int tovin_turing_debug_tile_k();

// blackwell_native_sm120 (and the datacenter Blackwell tables): 128 x 256 x 128, groups of 64 columns.
int tovin_blackwell_native_debug_tile_m();
int tovin_blackwell_native_debug_tile_n();
int tovin_blackwell_native_debug_tile_k();
int tovin_blackwell_native_debug_col_group();

}  // namespace korvane
