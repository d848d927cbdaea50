#!/usr/bin/env python3
"""scripts/kernel-report's launch checks and the CPU device's table, on
records shaped as the report makes them (no GPU build needed):

- the Hopper search at 168 registers x 384 threads holds its setmaxnreg split
  (40 + 2 x 232) exactly; compiled to fewer registers the increase would wait
  forever, to more the block overflows the register file;
- xk blockproc3 at 128 x 512 and the ada/blackwell search at 254 x 256 sit at
  the register file, one step more does not fit;
- the 12.0 native fallback fits a block's shared memory, 1 KB more does not;
- table rows are named as the CPU device names a launched kernel.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["KORVANE_SOURCE_DIR"], "scripts"))
from kernel_report import figures  # noqa: E402


def record(kernel, arch, registers, threads, dynamic=0, static=1024, setmaxnreg=(), blocks=1):
    return {"kernel": kernel, "arch": arch, "registers": registers, "block_threads": threads,
            "dynamic_shared_bytes": dynamic, "static_shared_bytes": static, "setmaxnreg": list(setmaxnreg),
            "blocks_per_sm": blocks, "occupancy_limit": "registers"}


HOPPER = "void tovin::hopper_gemm_ws<1>(tovin::MainloopParams, CUtensorMap_st const*)"
ADA = "void tovin_ada::headless_mine_kernel<true>(tovin_ada::Params)"
NATIVE = "void tovin_blackwell_native_impl::headless_mine_kernel<false>(Params)"


class LaunchProblems(unittest.TestCase):
    def test_launches_at_and_beyond_their_limits(self):
        cases = [
            ("hopper at its floor", record(HOPPER, "sm_90", 168, 384, 197632, setmaxnreg=(40, 232)), None),
            ("hopper below its floor", record(HOPPER, "sm_90", 160, 384, 197632, setmaxnreg=(40, 232)),
             "sm_90 " + HOPPER + ": its warpgroups take 64512 registers with setmaxnreg but the launch gives the "
             "block 160 x 384 = 61440 (below the launch floor of 168 per thread"),
            ("hopper above the register file", record(HOPPER, "sm_90", 176, 384, 197632, setmaxnreg=(40, 232)),
             "176 registers x 384 threads (67584 as allocated) exceed the 65536 of a block"),
            ("hopper with another split", record(HOPPER, "sm_90", 168, 384, 197632, setmaxnreg=(24, 240)),
             "setmaxnreg moves to [24, 240], the launch table says [40, 232]"),
            ("blockproc3 at the register file", record("blockproc3", "sm_89", 128, 512), None),
            ("blockproc3 beyond it", record("blockproc3", "sm_89", 136, 512),
             "sm_89 blockproc3: 136 registers x 512 threads (69632 as allocated) exceed the 65536 of a block"),
            ("ada search at the register file", record(ADA, "sm_89", 254, 256, 98304), None),
            # 2 KB of static shared memory besides the 1 KB reserve the report counts in it
            ("native fallback with 992 bytes to spare", record(NATIVE, "sm_120", 128, 256, 98336, 3072), None),
            ("native fallback 1 KB larger", record(NATIVE, "sm_120", 128, 256, 98336 + 1024, 3072),
             "101408 bytes of shared memory exceed the 101376 of a block"),
            ("no block per SM", record(ADA, "sm_89", 64, 256, 0, blocks=0), "no block fits an SM (registers)"),
        ]
        for name, r, problem in cases:
            with self.subTest(name):
                found = figures.launch_problems([r])
                if problem is None:
                    self.assertEqual(found, [])
                else:
                    self.assertTrue(any(problem in p for p in found), found)

    def test_kernels_without_a_known_launch_are_not_judged(self):
        self.assertEqual(figures.launch_problems([record("probe_kernel", "sm_80", 255, None)]), [])


class FiguresTable(unittest.TestCase):
    def test_rows_carry_the_cpu_devices_names(self):
        records = [
            record(ADA, "sm_89", 254, 256),
            record("void (anonymous namespace)::kv_operator_kernel<tovin::NoiseGenerationKernel<128, 128> >"
                   "(tovin::NoiseGenerationKernel<128, 128>::Params)", "sm_75", 40, None, static=0),
            record("void cutlass::device_kernel<tovin::MerkleTreeRootsKernel<256u, 2u> >"
                   "(tovin::MerkleTreeRootsKernel<256u, 2u>::Params)", "sm_90", 64, 256, static=1024),
            record("blockproc3", "sm_89", 128, 512, static=1024 + 512),
            record("blockproc3", "sm_89", 120, 512, static=1024),  # the same name in another image
        ]
        rows = [line for line in figures.figures_table(records).splitlines() if not line.startswith("//")]
        self.assertEqual(rows, ['{"blockproc3", 89, 128, 512},',
                                '{"tovin::MerkleTreeRootsKernel<256u, 2u>", 90, 64, 0},',
                                '{"tovin::NoiseGenerationKernel<128, 128>", 75, 40, 0},',
                                '{"tovin_ada::headless_mine_kernel<true>", 89, 254, 0},'])


if __name__ == "__main__":
    unittest.main()
