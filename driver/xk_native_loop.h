#pragma once

// The xk native loop: one attempt is one batch of nonces searched by the native
// batch search on two alternating slots (the next batch is queued while the
// last one is collected). Per job the run's workspace holds B, its tree and the
// zero A; every lane's A is derived on the GPU from its nonce, so a share's
// proof needs only the lane's 16-byte tail. Shares go through the native submit
// queue to their own thread: the mining thread never waits for the pool.

#include <cstdint>

namespace korvane {

struct MiningSession;
class XkNativeEngine;

// Nonces per batch: TOVIN_XK_BATCH (read now, decimal and the whole value, truncated to 32 bits)
// when it is 8 to 128; any other value logs WARN component "xk"
// "TOVIN_XK_BATCH out of [8,128], using auto" and keeps auto_batch.
int32_t xk_native_batch(int32_t auto_batch);

// Runs the loop on the session's pool connection until Config::max_attempts
// batches were collected (0: never) or a stop is requested: 0. Every wait for
// the device looks at the stop request, so a stop ends the loop within a
// batch. An iteration switches jobs at most once (through
// switch_to_newest_job), and the batch launched after a switch is always
// collected; a wait for any other batch also ends, without its result, when
// the pool has a newer job. A device error at the job set-up, the first
// launch or any later batch (a launch, wait, collect or target update that
// fails included) ends it with its ERROR line: 1. Other failures leave as
// exceptions. The submit thread has sent what was queued, or dropped it with
// its line, before it returns or throws.
int32_t run_xk_native_loop(MiningSession& session, XkNativeEngine& engine);

}  // namespace korvane
