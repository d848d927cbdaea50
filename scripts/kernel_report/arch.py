"""Per-architecture limits and rates the report assumes: one row per SM version.

Adding an architecture is one row. Columns, all per SM:
  threads, blocks     resident threads and blocks
  smem, smem_block    shared memory per SM and the most one block may use (bytes)
  smem_reserved       shared memory the system keeps per block (bytes)
  smem_unit           shared-memory allocation granularity (bytes)
  int_rate            IMAD results per clock (IDP.4A/IDP.2A assumed to issue at the
                      same rate: they run on the same integer multiply pipe)
  tc_mac              dense int8 tensor-core multiply-adds per clock (0: no int8 MMA)
Common to all: 65536 32-bit registers, allocated per warp in units of 256;
4 warp schedulers issuing one instruction each per clock; shared memory
serves one 128-byte wavefront per clock.

Sources:
  threads, blocks, smem*, register file: CUDA C++ Programming Guide, "Technical
    Specifications per Compute Capability" (and the CUDA Occupancy Calculator
    for the allocation units);
  int_rate: the same guide, "Throughput of Native Arithmetic Instructions",
    row "32-bit integer multiply, multiply-add";
  tc_mac: NVIDIA architecture whitepapers, dense INT8 tensor TOPS divided by
    SM count, boost clock and 2 ops per multiply-add: Turing (TU102), A100
    (GA100), GA102, Ada (AD102), H100 (GH100, wgmma), RTX Blackwell (GB202).
    Volta's tensor cores have no int8 mode.
"""

KB = 1024

ARCHS = {
    70: dict(threads=2048, blocks=32, smem=96 * KB, smem_block=96 * KB, smem_reserved=0, smem_unit=256,
             int_rate=64, tc_mac=0),
    75: dict(threads=1024, blocks=16, smem=64 * KB, smem_block=64 * KB, smem_reserved=0, smem_unit=256,
             int_rate=64, tc_mac=1024),
    80: dict(threads=2048, blocks=32, smem=164 * KB, smem_block=163 * KB, smem_reserved=1 * KB, smem_unit=128,
             int_rate=64, tc_mac=2048),
    86: dict(threads=1536, blocks=16, smem=100 * KB, smem_block=99 * KB, smem_reserved=1 * KB, smem_unit=128,
             int_rate=64, tc_mac=1024),
    89: dict(threads=1536, blocks=24, smem=100 * KB, smem_block=99 * KB, smem_reserved=1 * KB, smem_unit=128,
             int_rate=64, tc_mac=1024),
    90: dict(threads=2048, blocks=32, smem=228 * KB, smem_block=227 * KB, smem_reserved=1 * KB, smem_unit=128,
             int_rate=64, tc_mac=4096),
    120: dict(threads=1536, blocks=32, smem=100 * KB, smem_block=99 * KB, smem_reserved=1 * KB, smem_unit=128,
              int_rate=64, tc_mac=1024),
}

REGISTERS = 65536
REGISTER_UNIT = 256
ISSUE_PER_CLOCK = 4
SHARED_WAVEFRONTS_PER_CLOCK = 1


def occupancy(arch, registers, threads, smem_bytes):
    """(blocks per SM, warps per SM, what limits them) or None without a known block size.

    smem_bytes: the static shared memory cuobjdump reports plus the dynamic. On
    the architectures that reserve shared memory per block the reported static
    size already holds the reserve (every kernel shows at least 1 KB), which
    the per-block limit does not count."""
    a = ARCHS.get(arch)
    if a is None or not threads:
        return None
    warps = (threads + 31) // 32
    per_warp = (max(registers, 1) * 32 + REGISTER_UNIT - 1) // REGISTER_UNIT * REGISTER_UNIT
    limits = {
        "blocks": a["blocks"],
        "threads": a["threads"] // threads,
        "registers": REGISTERS // (per_warp * warps),
    }
    own = max(smem_bytes - a["smem_reserved"], 0)
    if own > a["smem_block"]:
        limits["shared"] = 0
    elif own:
        unit = a["smem_unit"]
        limits["shared"] = a["smem"] // ((own + unit - 1) // unit * unit + a["smem_reserved"])
    limiter = min(limits, key=lambda k: limits[k])
    blocks = limits[limiter]
    return blocks, blocks * warps, limiter


def block_registers(registers, threads):
    """Registers one block of `threads` threads holds, allocated per warp."""
    per_warp = (max(registers, 1) * 32 + REGISTER_UNIT - 1) // REGISTER_UNIT * REGISTER_UNIT
    return per_warp * ((threads + 31) // 32)
