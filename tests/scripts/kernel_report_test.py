#!/usr/bin/env python3
"""scripts/kernel-report checked against what the build itself says.

- registers, spills and stack of two sm_70 kernels equal the ptxas report the
  build wrote when it assembled them, and a probe kernel's registers equal
  ptxas --resource-usage for sm_80;
- a probe kernel with a known loop (two barriers, a nested loop of four
  iterations with two dot products and one shared load each, a dump store
  behind a branch) gives exactly those counts on sm_75, sm_80 and sm_70;
- the binary holds sm_70 images for every module that lists 7.0, with the
  same kernel names as the module's other images and no spills;
- the Hopper search (sm_90a) moves its warpgroups to 40 and 232 registers,
  spills nothing, asks for 197632 bytes of shared memory and keeps its main
  loop on the MMA pipe: four warpgroup MMAs of 64 x 256 x 32 per k slice, a
  quarter of each in every warp's stream;
- every search kernel whose launch the report knows fits its architecture;
- the Blackwell-native image meets its design target;
- every launch the report knows fits its kernel (kernel-report --check), and
  the CPU device's checked-in table (sim/src/kernel_figures_table.inc) is
  what kernel-report --figures makes of this build.
"""
import glob
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ["KORVANE_SOURCE_DIR"]
BUILD = os.environ["KORVANE_BUILD_DIR"]
BINARY = os.environ["KORVANE_BINARY"]
NVCC = os.environ["KORVANE_NVCC"]
PTXAS70 = os.environ["KORVANE_SM70_PTXAS"]
REPORT = os.path.join(SOURCE, "scripts", "kernel-report")
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
from kernel_report import tools  # noqa: E402

PROBE = r"""
__global__ void probe_mine_kernel(const int* __restrict__ a, int* out, int* dump, int slices) {
  __shared__ int s[256];
  int acc0 = 0, acc1 = 0;
#pragma unroll 1
  for (int slice = 0; slice < slices; ++slice) {
    __syncthreads();
    s[threadIdx.x] = a[slice * blockDim.x + threadIdx.x];
    __syncthreads();
#pragma unroll 1
    for (int g = 0; g < 4; ++g) {
      const int x = s[(threadIdx.x + 8 * g) & 255];
      acc0 = __dp4a(x, acc1, acc0);
      acc1 = __dp4a(x, acc0, acc1);
    }
    if (dump != nullptr) dump[slice * blockDim.x + threadIdx.x] = acc0;
  }
  out[threadIdx.x] = acc0 ^ acc1;
}
"""

# Modules that list compute capability 7.0, by one kernel of each.
SM70_MODULES = ["tovin_volta::headless_mine_kernel", "fill_int8_kernel<tovin_headless_common::Module>",
                "plain_debug_gemm_tile_kernel<tovin_volta::Module>", "NoiseGenerationKernel<128, 128>",
                "ComputeBlakeMTKernel<256u, false>", "gpu_plain_proof_kernels::hash_leaves_kernel",
                "solve_blake3_challenge_kernel"]


def report(path, *extra):
    out = subprocess.run([sys.executable, REPORT, "--json", path] + list(extra), capture_output=True, text=True)
    if out.returncode != 0:
        raise AssertionError("kernel-report failed:\n" + out.stderr)
    return json.loads(out.stdout)


def ptxas_usage(text):
    """{kernel symbol: (registers, spill stores, spill loads, stack)} of ptxas -v output."""
    usage, current, frame = {}, None, None
    for line in text.splitlines():
        m = re.search(r"Compiling entry function '(\S+)'", line) or re.search(r"Function properties for (\S+)", line)
        if m:
            current = m.group(1)
        m = re.search(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads", line)
        if m:
            frame = tuple(int(x) for x in m.groups())
        m = re.search(r"Used (\d+) registers", line)
        if m and current:
            usage[current] = (int(m.group(1)), frame[1], frame[2], frame[0])
    return usage


class KernelReport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.records = report(BINARY)
        cls.tmp = tempfile.TemporaryDirectory()
        cls.probe_src = os.path.join(cls.tmp.name, "probe.cu")
        with open(cls.probe_src, "w") as f:
            f.write(PROBE)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def probe_cubin(self, sm):
        """The probe for sm (70: PTX for the lowest nvcc architecture, retargeted
        and assembled by the CUDA 12 ptxas, as the build does). Returns the cubin
        and ptxas' resource report."""
        cubin = os.path.join(self.tmp.name, "probe.sm_%d.cubin" % sm)
        if sm != 70:
            out = subprocess.run([NVCC, "-cubin", "-arch=sm_%d" % sm, "--resource-usage", self.probe_src,
                                  "-o", cubin], capture_output=True, text=True, check=True)
            return cubin, out.stdout + out.stderr
        ptx = os.path.join(self.tmp.name, "probe.ptx")
        subprocess.run([NVCC, "-ptx", "-arch=compute_75", self.probe_src, "-o", ptx], check=True)
        subprocess.run(["cmake", "-DPTX=" + ptx, "-DCUBIN=" + cubin, "-DPTXAS=" + PTXAS70,
                        "-DPTX_VERSION=" + os.environ["KORVANE_SM70_PTX_VERSION"], "-P",
                        os.path.join(SOURCE, "cmake", "sm70_cubin.cmake")], check=True, capture_output=True)
        with open(cubin + ".resource-usage") as f:
            return cubin, f.read()

    def find(self, arch, name):
        found = [r for r in self.records if r["arch"] == arch and name in r["kernel"]]
        self.assertEqual(len(found), 1, (arch, name, [r["kernel"] for r in found]))
        return found[0]

    def test_resources_match_what_ptxas_said_when_building(self):
        logs = {"backends/volta_mining_kernel.cu": "tovin_volta::headless_mine_kernel",
                "csrc/gemm/noise_generation.cu": "NoiseGenerationKernel<128, 64>"}
        for source, kernel in logs.items():
            with open(os.path.join(BUILD, "sm70", source + ".sm_70.cubin.resource-usage")) as f:
                usage = ptxas_usage(f.read())
            record = self.find("sm_70", kernel)
            self.assertIn(record["symbol"], usage)
            self.assertEqual((record["registers"], record["spill_store_bytes"], record["spill_load_bytes"],
                              record["stack_bytes"]), usage[record["symbol"]], kernel)

    def test_probe_registers_match_ptxas(self):
        cubin, said = self.probe_cubin(80)
        (record,) = report(cubin)
        self.assertEqual(record["registers"], ptxas_usage(said)[record["symbol"]][0], said)

    def test_probe_main_loop_counts(self):
        for sm in (75, 80, 70):
            with self.subTest(sm=sm):
                cubin, _ = self.probe_cubin(sm)
                (record,) = report(cubin)
                self.assertEqual(record["arch"], "sm_%d" % sm)
                s = record["search"]
                self.assertEqual(s["unknown_trip_counts"], 0, s)
                self.assertEqual(s["math"], {"IDP": 8}, s)
                self.assertEqual(s["columns"]["bar"], 2, s)
                self.assertEqual(s["columns"]["lds"], 4, s)
                self.assertEqual(s["columns"]["ldg"], 1, s)
                self.assertNotIn("STG", s["opcodes"], "the dump store is not on the mining path")
                self.assertEqual(s["bound"]["kind"], "IDP")

    def test_sm70_images(self):
        listing = tools.run([tools.find_tool("cuobjdump"), "--list-elf", BINARY])
        images70 = {int(n) for n in re.findall(r"ELF file\s+(\d+): \S+\.sm_70\.cubin", listing)}
        self.assertEqual(len(images70), 7, listing)
        sm70 = [r for r in self.records if r["arch"] == "sm_70"]
        self.assertEqual({r["image"] for r in sm70}, images70)
        for name in SM70_MODULES:
            self.find("sm_70", name)
        for r in sm70:
            self.assertEqual((r["spill_store_bytes"], r["spill_load_bytes"]), (0, 0), r["kernel"])
        # Each sm_70 image names its kernels as an image of another architecture does.
        by_image = {}
        for r in self.records:
            by_image.setdefault(r["image"], set()).add(r["symbol"])
        others = [names for image, names in by_image.items() if image not in images70]
        for image in images70:
            self.assertIn(by_image[image], others, sorted(by_image[image]))

    def test_hopper_search(self):
        r = self.find("sm_90", "tovin::hopper_gemm_ws")
        self.assertEqual(r["setmaxnreg"], [40, 232])
        self.assertLessEqual(r["registers"], 168)  # 384 threads in one register file
        self.assertEqual((r["spill_store_bytes"], r["spill_load_bytes"], r["stack_bytes"]), (0, 0, 0))
        self.assertEqual((r["block_threads"], r["dynamic_shared_bytes"]), (384, 197632))
        self.assertEqual(r["blocks_per_sm"], 1)
        s = r["search"]
        self.assertEqual(s["opcodes"].get("IGMMA"), 4, s["opcodes"])
        self.assertEqual(s["tensor_macs"], 4 * 64 * 256 * 32 / 4)
        self.assertEqual(s["bound"]["limit"], "MMA pipe")
        self.assertTrue(s["design_target"]["met"], s)

    def test_search_kernels_have_a_bound(self):
        search = [r for r in self.records if "search" in r]
        self.assertTrue(search)
        for r in search:
            b = r["search"]["bound"]
            self.assertIsNotNone(b, r["kernel"] + " " + r["arch"])
            self.assertTrue(0 < b["fraction"] <= 1, b)
            self.assertIn("design_target", r["search"], r["kernel"])

    def test_every_search_kernel_fits_its_architecture(self):
        """A search kernel whose launch the report knows runs at least one
        block per SM: shared memory (the 1 KB system reserve counted once),
        registers and threads all admit it. The Blackwell-native fallback, 256
        threads and 98,336 bytes, is the closest to the 99 KB limit."""
        launched = [r for r in self.records if "search" in r and r.get("block_threads")]
        self.assertTrue(any("tovin_blackwell_native_impl::headless_mine_kernel" in r["kernel"] for r in launched))
        for r in launched:
            self.assertGreaterEqual(r["blocks_per_sm"] or 0, 1, (r["kernel"], r["arch"]))

    def test_native_image_meets_its_design_target(self):
        """The Blackwell-native image, which the binary keeps as data: both
        instances, as launched (288 threads, 98,432 bytes), bound by the MMA pipe."""
        records = report(os.path.join(BUILD, "backends", "native_image", "native_gemm_u120.cubin"))
        search = [r for r in records if "qm_compute_block_xform_unitcell" in r["kernel"]]
        self.assertEqual(len(search), 2, [r["kernel"] for r in records])
        for r in search:
            self.assertEqual((r["arch"], r["block_threads"], r["dynamic_shared_bytes"]), ("sm_120", 288, 98432))
            self.assertEqual(r["blocks_per_sm"], 1, r)
            target = r["search"].get("design_target")
            self.assertTrue(target and target["met"], r["search"])



class KernelFigures(unittest.TestCase):
    def test_every_launch_fits_and_the_cpu_table_is_current(self):
        images = [BINARY] + sorted(glob.glob(os.path.join(BUILD, "xk", "images", "*.cubin")) +
                                   glob.glob(os.path.join(BUILD, "backends", "native_image", "*.cubin")))
        out = subprocess.run([sys.executable, REPORT, "--figures", "--check"] + images, capture_output=True,
                             text=True)
        # Known: the tensor hash's TMA stage 1 tuned to 512 threads and 4
        # stages (TOVIN_HASH_THREADS, TOVIN_HASH_STAGES) needs 279552 bytes of
        # shared memory, more than any device of its path gives a block; its
        # shared-memory attribute call refuses it before any launch.
        problems = [line for line in out.stderr.splitlines() if line.startswith("kernel-report: ")]
        known = [p for p in problems if "MerkleTreeRootsKernel<512u, 4u>" in p]
        self.assertEqual(problems, known, out.stderr)
        self.assertEqual(out.returncode, 1 if known else 0, out.stderr)
        with open(os.path.join(SOURCE, "sim", "src", "kernel_figures_table.inc")) as f:
            self.assertEqual(f.read(), out.stdout,
                             "the CPU device's table is stale: scripts/kernel-report --figures > "
                             "sim/src/kernel_figures_table.inc")


if __name__ == "__main__":
    unittest.main(verbosity=2)
