#pragma once

// The native batch search on the thread's XkContext: one launch tries a whole
// batch of nonces. Kernel 0 finishes each lane's root of A from the job's lane
// hasher records and derives the lane's a_noise_seed, kernel 1 writes each
// lane's noised A plane, kernel 3 searches every plane against the job's B'.
// Two slots of per-batch buffers alternate: all launches and clears run in
// order on the first native stream, the copies back on the second, after a
// host wait for the slot's event.
//
// Failures print their "[xk] RT"/"[xk] DRV" line and return the failure value
// at once, leaving earlier steps done. Every operation but the alloc, init and
// set-job ones returns its failure value at once without native buffers.

#include <cuda_runtime.h>

#include <cstdint>

#include "xk/xk_candidate.h"

namespace korvane {

// Buffers for `batch` lanes (0 or less: 64), both slots, the streams and
// events: 1, or 0 after a line (what was allocated stays).
int xk_native_alloc(int batch);
// 1 when the native buffers exist (now or before): xk_init, then xk_native_alloc.
int xk_native_init(int batch);

// Per job: the lane records of the zero prefix of A (m*k - 16 bytes) under the
// job key, the b_noise_seed of every lane, B' (n x k, device) into the search
// layout; synchronises the stream. 1, or -1. The shape must be the context's
// (m = kWrM, n = kWrN, k = 4096). Throws std::length_error for m*k below 16.
int xk_native_set_job(const uint8_t* job_key, const uint8_t* b_noise_seed, const int8_t* b_noised, int m, int n,
                      int k, cudaStream_t stream);
// Copies the 32-byte target (device) for the searches that follow; 1 or -1.
int xk_native_set_target(const uint32_t* pow_target_dev, cudaStream_t stream);

// Launches one batch into slot (taken mod 2), lane l trying nonce base + l:
// 1; -1 after a line; -10, -11, -12 after a fault of kernel 0, 1 or 3 when
// TOVIN_XK_DBG synchronises after each launch.
int xk_native_launch(int slot, uint64_t nonce_base);
// Whether the slot's last launch has finished, without waiting: 1 done, 0
// still running, -1 after a line.
int xk_native_query(int slot);
// Waits for the slot, copies its hits back and decodes at most cap of them
// (TOVIN_XK_DECODE); tails, when not null, receives batch x 16 bytes of A
// tails when there are hits. Returns the device's full count, or -1.
int xk_native_collect(int slot, XkCandidate* out, uint8_t* tails, int cap);

// The 32-byte a_noise_seed of a lane of a slot (synchronous copy): 1, 0
// without native buffers, or -1 after a line when the copy fails.
int xk_native_lane_seed(int slot, int lane, uint8_t* out);
// Gathers `width` bytes at each of `count` offsets of a lane's noised plane
// into out: 1, or 0 without native buffers.
int xk_dump_plane(int slot, int lane, const uint64_t* offsets, int count, int width, uint8_t* out);

// The first row and column of a native hit code, by decoding mode (0 and every
// unlisted value: the search's own code, row / 16 * q + column / 16 with
// q = kWrN / 16; 1, 2, 3, 5: the 8-row and fixed-field forms).
XkCandidate xk_decode_native_code(uint32_t code, int mode, int64_t columns);
// TOVIN_XK_DECODE, read once per process (strtol of the whole value; unset or not a number: 0).
int xk_decode_mode();

}  // namespace korvane
