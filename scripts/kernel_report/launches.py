"""Block size and dynamic shared memory of each kernel, as its launcher sets them.

A kernel's cubin does not say how it is launched, so this small table does,
copied from the launchers named in each row (keep it in step with them). The
pattern matches the demangled kernel name; template arguments come in as the
match groups. Kernels no row matches get no occupancy figure.
"""
import re

# TensorCoreTileShape::shared_bytes() and threads (backends/tensor_core_tile_shapes.h)
TC_SHARED = {"tovin_turing": 16384, "tovin_ampere": 49152, "tovin_cmp170hx": 65536, "tovin_ada": 98304,
             "tovin_blackwell": 98304, "tovin_blackwell_native": 98304,
             # the Blackwell-native fallback search (backends/native_search_plan.h)
             "tovin_blackwell_native_impl": 98336}
TC_THREADS = {"tovin_turing": 128, "tovin_ampere": 128, "tovin_cmp170hx": 128, "tovin_ada": 256,
              "tovin_blackwell": 256, "tovin_blackwell_native": 256, "tovin_blackwell_native_impl": 256}

LAUNCHES = [
    # (pattern, threads, dynamic shared bytes, launcher)
    (r"(tovin_\w+)::headless_mine_kernel", lambda m: TC_THREADS.get(m.group(1), 128),
     lambda m: TC_SHARED.get(m.group(1), 0),
     "backends/tensor_core_search_launch.cuh (tensor-core), backends/headless_search_launch.cuh (plain), "
     "backends/blackwell_native_mining_kernel.cu (the native fallback)"),
    (r"fill_int8_kernel", lambda m: 256, lambda m: 0, "backends/shared_op_launch.cuh"),
    (r"extract_sparse_indices_kernel", lambda m: 256, lambda m: 0, "backends/shared_op_launch.cuh"),
    # rank bytes of dynamic shared memory: the default rank, 128
    (r"apply_sparse_noise_kernel", lambda m: 256, lambda m: 128, "backends/shared_op_launch.cuh (rank 128)"),
    (r"plain_debug_gemm_tile_kernel", lambda m: 256, lambda m: 0, "backends/shared_op_launch.cuh"),
    (r"plain_dump_headless_coords_kernel", lambda m: 128, lambda m: 0, "backends/shared_op_launch.cuh"),
    (r"korvane::tc::debug_gemm_tile_kernel<(\w+)::", lambda m: TC_THREADS.get(m.group(1)),
     lambda m: TC_SHARED.get(m.group(1)), "backends/tensor_core_launch.cuh"),
    (r"korvane::tc::dump_headless_coords_kernel<(\w+)::", lambda m: TC_THREADS.get(m.group(1)), lambda m: 0,
     "backends/tensor_core_launch.cuh"),
    (r"NoiseGenerationKernel<(\d+), (\d+)>", lambda m: int(m.group(2)), lambda m: 64 * int(m.group(2)),
     "csrc/gemm/noise_generation_host.h"),
    (r"MerkleTreeRootsKernelDirect<(\d+)u?>", lambda m: int(m.group(1)), lambda m: 32 * int(m.group(1)),
     "csrc/tensor_hash/tensor_hash_kernels.cuh"),
    (r"MerkleTreeRootsKernel<(\d+)u?, (\d+)u?>", lambda m: int(m.group(1)) + 128,
     lambda m: 1024 + int(m.group(2)) * 128 * int(m.group(1)) + 32 * int(m.group(1)),
     "csrc/tensor_hash/merkle_roots_sm90.cuh"),
    (r"ComputeBlakeMTKernel<(\d+)u?,", lambda m: int(m.group(1)), lambda m: 32 * int(m.group(1)),
     "csrc/tensor_hash/tensor_hash_kernels.cuh"),
    (r"ReduceRootsKernel<(\d+)u?>", lambda m: int(m.group(1)), lambda m: 32 * int(m.group(1)),
     "csrc/tensor_hash/tensor_hash_kernels.cuh"),
    (r"tovin::hopper_gemm_ws", lambda m: 384, lambda m: 197632, "csrc/gemm/tovin_gemm_host.h"),
    (r"tovin_hopper::dump_headless_coords_kernel", lambda m: 256, lambda m: 0, "backends/hopper_mining_kernel.cu"),
    (r"CommitmentHashFromMerkleRootsKernel", lambda m: 1, lambda m: 0, "csrc/tensor_hash/tensor_hash_kernels.cuh"),
    (r"(hash_leaves|parent_level)_kernel", lambda m: 128, lambda m: 0, "proof/gpu_plain_proof.cu"),
    (r"fill_proof_kernel", lambda m: 256, lambda m: 0, "proof/gpu_plain_proof.cu"),
    (r"solve_blake3_challenge_kernel", lambda m: 256, lambda m: 0, "proof/challenge_solver.cu"),
    # The native-exact debug kernels (backends/blackwell_native_exact_kernel.cu).
    (r"tovin_blackwell_native_exact::debug_rank_tile_kernel", lambda m: 256, lambda m: 0,
     "backends/blackwell_native_exact_kernel.cu"),
    (r"tovin_blackwell_native_exact::owner_debug_(rank|full)_tile_kernel", lambda m: 128, lambda m: 0,
     "backends/blackwell_native_exact_kernel.cu"),
    # The Blackwell-native search image, as its driver launch sets it.
    (r"qm_compute_block_xform_unitcell", lambda m: 288, lambda m: 98432, "backends/native_image_launch.cu"),
    # The xk images (stem + kernel number), as the native batch launches them.
    (r"^(blockproc|procstage)0$", lambda m: 128, lambda m: 0, "xk/xk_native_batch.cpp"),
    (r"^(blockproc|procstage)1$", lambda m: 256, lambda m: 0, "xk/xk_native_batch.cpp"),
    (r"^(blockproc|procstage)3$", lambda m: 512, lambda m: 0, "xk/xk_native_batch.cpp"),
]


def launch_of(demangled):
    """(threads, dynamic shared bytes, launcher) or (None, None, None)."""
    for pattern, threads, shared, where in LAUNCHES:
        m = re.search(pattern, demangled)
        if m:
            return threads(m), shared(m), where
    return None, None, None


# Warp-specialised kernels: (warpgroups, registers each moves to with setmaxnreg).
# The launch must give the block at least their sum, or an increase waits forever.
REGISTER_SPLITS = [
    # one producer warpgroup at 40, two consumers at 232 (backends/hopper_search.cuh)
    (r"tovin::hopper_gemm_ws", [(1, 40), (2, 232)]),
]


def register_split(demangled):
    for pattern, split in REGISTER_SPLITS:
        if re.search(pattern, demangled):
            return split
    return None


# Kernels launched on some architectures only (the rest of their images are
# never launched): the TMA stage 1 of the tensor hash runs on compute
# capability 9.x to 11.x (tensor_hash_uses_tma).
LAUNCHED_ON = [
    (r"MerkleTreeRootsKernel<", lambda sm: 90 <= sm < 120),
]


def launched_on(demangled, sm):
    for pattern, archs in LAUNCHED_ON:
        if re.search(pattern, demangled):
            return archs(sm)
    return True
