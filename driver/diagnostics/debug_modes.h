#pragma once

// The hooks of the run's debug modes (driver/debug_hooks.h):
//   - --debug-dump: the dump buffers sized with each workspace (the DEBUG
//     "jackpot_debug_dump ..." line first), the debug search against an
//     all-ones target (so every tile qualifies) with the buffers cleared
//     before it, and the dump replay of each candidate (hit_debug_replays.h);
//   - the debug transcript (HEADLESS_MINER_DEBUG_TRANSCRIPT): the transcript
//     replay of each candidate before its proof, whose results the proof task
//     carries into its "plainproof" line.

#include "app/config.h"
#include "driver/debug_hooks.h"

#include <memory>

namespace korvane {

// Null when neither mode is on.
std::unique_ptr<DebugHooks> debug_mode_hooks(const Config& config);

}  // namespace korvane
