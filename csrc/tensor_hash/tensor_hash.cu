// The tensor-hash module: its kernels (from the headers below, all in this one
// translation unit with c_key) and the host entry points that queue them.

#include <algorithm>
#include <stdexcept>
#include <type_traits>

#include "app/cuda_check.h"
#include "app/launch.h"
#include "csrc/tensor_hash/merkle_roots_sm90.cuh"
#include "csrc/tensor_hash/merkle_tma_descriptor.h"
#include "csrc/tensor_hash/tensor_hash_args.h"
#include "csrc/tensor_hash/tensor_hash_host.h"
#include "csrc/tensor_hash/tensor_hash_kernels.cuh"

namespace korvane {
namespace {

using tovin::ComputeBlakeMTKernel;
using tovin::MerkleTreeRootsKernel;
using tovin::MerkleTreeRootsKernelDirect;
using tovin::ReduceRootsKernel;
using tovin::Stage1Args;

template <uint32_t V>
using U32 = std::integral_constant<uint32_t, V>;

// Calls f with v, one of the checked tuning values A, B, C, as a compile-time constant.
template <uint32_t A, uint32_t B, uint32_t C, typename F>
void with_one_of(uint32_t v, F&& f) {
  if (v == A) f(U32<A>{});
  if (v == B) f(U32<B>{});
  if (v == C) f(U32<C>{});
}

template <typename F>
void with_threads(uint32_t t, F&& f) {
  with_one_of<128, 256, 512>(t, f);
}

// Op's kernel with its own block size and shared memory, through the launch helper.
template <typename Op>
void launch(uint32_t blocks, const typename Op::Params& params, cudaStream_t stream, const char* label) {
  check_cuda(kv_launch_operator<Op>(dim3(blocks), dim3(Op::MaxThreadsPerBlock), Op::kSharedBytes, stream, params),
             label);
}

// How stage 1 runs: the direct kernel, or the TMA kernel over a descriptor
// encoded before anything is queued, so a refused encoding leaves the stream
// untouched. Below one whole chunk TMA has nothing to load: direct kernel.
struct Stage1Plan {
  bool tma = false;
  CUtensorMap map{};
};

Stage1Plan plan_stage1(const uint8_t* data, uint32_t len, bool tma_device, uint32_t threads) {
  Stage1Plan plan;
  plan.tma = tma_device && len >= 1024;
  if (plan.tma) {
    plan.map = encode_chunk_tensor_map(data, len >> 10, std::min(threads, tovin::kTmaMaxBoxRows));
  }
  return plan;
}

void run_stage1(const Stage1Plan& plan, const Stage1Args& args, uint32_t groups, const TensorHashTuning& tuning,
                cudaStream_t stream) {
  with_threads(tuning.threads_per_block, [&](auto t) {
    constexpr uint32_t T = decltype(t)::value;
    if (!plan.tma) {
      launch<MerkleTreeRootsKernelDirect<T>>(groups, args, stream, "tensor hash stage 1");
      return;
    }
    with_one_of<2, 3, 4>(tuning.num_stages, [&](auto s) {
      using Op = MerkleTreeRootsKernel<T, decltype(s)::value>;
      if (Op::kSharedBytes > 48 * 1024) {
        check_cuda(cudaFuncSetAttribute(kv_operator_kernel_address<Op>(), cudaFuncAttributeMaxDynamicSharedMemorySize,
                                        Op::kSharedBytes),
                   "tensor hash stage 1 shared memory attribute");
      }
      launch<Op>(groups, {args, plan.map}, stream, "tensor hash stage 1 (TMA)");
    });
  });
}

// Combines n subroots in place into entry 0: one block of L when they fit,
// else blocks of L and a reduction over their nodes. For any length below 2^32
// (n <= 2^22 / T) and for the incremental limit of 256 · 256 subroots there are
// at most T block nodes, one per reducing thread.
void run_stage2(uint8_t* roots, uint32_t n, uint32_t threads, uint32_t leaves, cudaStream_t stream) {
  const uint32_t blocks = (n + leaves - 1) / leaves;
  with_one_of<256, 512, 1024>(leaves, [&](auto l) {
    constexpr uint32_t L = decltype(l)::value;
    if (blocks == 1) {
      launch<ComputeBlakeMTKernel<L, true>>(1, {roots, n}, stream, "tensor hash stage 2");
      return;
    }
    launch<ComputeBlakeMTKernel<L, false>>(blocks, {roots, n}, stream, "tensor hash stage 2");
    with_threads(threads, [&](auto t) {
      launch<ReduceRootsKernel<decltype(t)::value>>(1, {roots, blocks, L}, stream, "tensor hash stage 2 reduction");
    });
  });
}

void copy_root(uint8_t* out, const uint8_t* roots, cudaStream_t stream) {
  check_cuda(cudaMemcpyAsync(out, roots, tovin::kNodeBytes, cudaMemcpyDeviceToDevice, stream), "tensor hash root copy");
}

// One whole hash after the checks: key, stage 1, stage 2, root copy.
void run_hash(const HashShape& shape, const uint8_t* data, uint8_t* out, const uint8_t* key,
              const TensorHashTuning& tuning, bool tma_device, uint8_t* root_buffer, uint8_t* subroots,
              cudaStream_t stream) {
  const Stage1Plan plan = plan_stage1(data, shape.len, tma_device, tuning.threads_per_block);
  set_tensor_hash_key(key, stream);
  run_stage1(plan, {data, shape.len, tovin::kFinishSingleGroup, root_buffer, subroots}, shape.groups, tuning, stream);
  run_stage2(root_buffer, shape.groups, tuning.threads_per_block, tuning.leaves_per_mt_block, stream);
  copy_root(out, root_buffer, stream);
}

constexpr TensorHashTuning kSubrootTuning{kSubrootGroupChunks, 4, 256};

}  // namespace

void set_tensor_hash_key(const uint8_t* key, cudaStream_t stream) {
  check_cuda(cudaMemcpyToSymbolAsync(tovin::c_key, key, tovin::kNodeBytes, 0, cudaMemcpyDeviceToDevice, stream),
             "tensor hash key copy");
}

void merkle_root(const uint8_t* data, uint64_t len, uint8_t* out, const uint8_t* key, uint32_t n,
                 const TensorHashTuning& tuning, uint8_t* root_buffer, const cudaDeviceProp* prop,
                 cudaStream_t stream) {
  if (tensor_hash_uses_tma(prop->major)) {
    merkle_root_tma(data, len, out, key, n, tuning, root_buffer, stream);
  } else {
    merkle_root_direct(data, len, out, key, n, tuning, root_buffer, stream);
  }
}

void merkle_root_tma(const uint8_t* data, uint64_t len, uint8_t* out, const uint8_t* key, uint32_t n,
                     const TensorHashTuning& tuning, uint8_t* root_buffer, cudaStream_t stream) {
  check_tensor_hash_tuning(tuning, true);
  const HashShape shape = check_hash_shape(data, len, n, tuning.threads_per_block);
  run_hash(shape, data, out, key, tuning, true, root_buffer, nullptr, stream);
}

void merkle_root_direct(const uint8_t* data, uint64_t len, uint8_t* out, const uint8_t* key, uint32_t n,
                        const TensorHashTuning& tuning, uint8_t* root_buffer, cudaStream_t stream) {
  check_tensor_hash_tuning(tuning, false);
  const HashShape shape = check_hash_shape(data, len, n, tuning.threads_per_block);
  run_hash(shape, data, out, key, tuning, false, root_buffer, nullptr, stream);
}

void merkle_root_with_subroots(const uint8_t* data, uint64_t len, uint8_t* out, const uint8_t* key, uint32_t n,
                               uint8_t* root_buffer, uint8_t* subroots, const cudaDeviceProp* prop,
                               cudaStream_t stream) {
  const HashShape shape = check_hash_shape(data, len, n, kSubrootTuning.threads_per_block);
  run_hash(shape, data, out, key, kSubrootTuning, tensor_hash_uses_tma(prop->major), root_buffer, subroots, stream);
}

void merkle_group_subroot(const uint8_t* data, uint64_t len, uint8_t* out, const uint8_t* key,
                          const cudaDeviceProp* prop, cudaStream_t stream) {
  const HashShape shape = check_group_shape(data, len);
  const Stage1Plan plan =
      plan_stage1(data, shape.len, tensor_hash_uses_tma(prop->major), kSubrootTuning.threads_per_block);
  set_tensor_hash_key(key, stream);
  // One group, one block: its plain node goes straight into out.
  run_stage1(plan, {data, shape.len, 0, out, nullptr}, 1, kSubrootTuning, stream);
}

void incremental_merkle_root(const uint8_t* subroots, uint32_t n, uint8_t* out, const uint8_t* key,
                             uint8_t* root_buffer, cudaStream_t stream) {
  check_incremental_groups(n);
  set_tensor_hash_key(key, stream);
  // The combining stage rewrites its buffer; the stored subroots stay intact.
  check_cuda(cudaMemcpyAsync(root_buffer, subroots, uint64_t{n} * tovin::kNodeBytes, cudaMemcpyDeviceToDevice, stream),
             "incremental root subroot copy");
  run_stage2(root_buffer, n, kSubrootTuning.threads_per_block, kSubrootTuning.leaves_per_mt_block, stream);
  copy_root(out, root_buffer, stream);
}

void commitment_hash(const uint8_t* root_a, const uint8_t* root_b, const uint8_t* job_key, uint8_t* a_noise_seed,
                     uint8_t* b_noise_seed, cudaStream_t stream) {
  launch<tovin::CommitmentHashFromMerkleRootsKernel>(1, {root_a, root_b, job_key, a_noise_seed, b_noise_seed}, stream,
                                                     "commitment hash");
}

}  // namespace korvane
