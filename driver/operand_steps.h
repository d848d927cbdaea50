#pragma once

// The preparation steps of one attempt on one workspace, as the pipelined
// loops and the headless benchmark issue them: the backend's fill, noise and
// sparse-noise operations, the operands' tensor-hash roots, and the search.
// Each only enqueues on the stream it is given; a failure throws through
// check_cuda with the caller's label (the tensor hash names its own steps).

#include <cuda_runtime.h>

#include <cstdint>

namespace korvane {

struct GpuWorkspace;
struct MiningSession;

enum class Operand { A, B };

// fill_int8 of the operand's first `bytes` bytes (all of it: its size) with `seed`.
void fill_operand(const MiningSession& session, GpuWorkspace& w, Operand operand, uint64_t bytes, uint64_t seed,
                  cudaStream_t stream, const char* label);

// merkle_root of all of the operand into its root under w's key, with the
// run's group count and tuning and the operand's own subroot scratch (so A
// and B may hash at once on two streams).
void hash_operand(const MiningSession& session, GpuWorkspace& w, Operand operand, cudaStream_t stream);

// commitment_hash of w's two roots and key into its two noise seeds.
void commit_operands(GpuWorkspace& w, cudaStream_t stream);

// apply_sparse_noise of the operand into its noised buffer, or into itself
// (in_place) when the loop refills it before each attempt anyway.
void noise_operand(const MiningSession& session, GpuWorkspace& w, Operand operand, bool in_place, cudaStream_t stream,
                   const char* label);

// headless_mine_raw of w's operands (the noised buffers, or A and B noised in
// place) against w's target, keyed by its a_noise_seed, into w's header.
void search_operands(const MiningSession& session, GpuWorkspace& w, bool in_place, cudaStream_t stream,
                     const char* label);

// Sets the backend's header bytes of w's HostSignalHeader and its whole
// HostSignalSync to zero on the stream.
void clear_search_report(const MiningSession& session, GpuWorkspace& w, cudaStream_t stream, const char* header_label,
                         const char* sync_label);

}  // namespace korvane
