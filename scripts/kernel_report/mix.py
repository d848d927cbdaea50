"""Instruction classes, the main loop of a search kernel and its throughput bound."""
import re

from . import arch, sass, trip

TENSOR_MMA = ("IMMA", "HMMA")
WARPGROUP_MMA = ("IGMMA", "HGMMA", "QGMMA", "UTCIMMA", "UTCHMMA", "UTCQMMA", "UTCOMMA")
SHARED_LOADS = ("LDS", "LDSM")
SHARED_STORES = ("STS",)
GLOBAL_LOADS = ("LDG", "LD", "LDL")
ASYNC_COPIES = ("LDGSTS", "LDGDEPBAR", "UTMALDG", "UTMAPF", "UBLKCP", "UTMACCTL")
BARRIERS = ("BAR", "SYNCS", "DEPBAR", "ARRIVES", "UCGABAR_ARV", "UCGABAR_WAIT")
COLUMNS = ("math", "lds", "ldg", "async", "bar", "rest")


def imad_is_math(ins):
    """IMAD as a multiply-add of two registers, not as a move, shift or add."""
    mods = ins.opcode.split(".")[1:]
    if any(m in ("MOV", "SHL", "IADD", "HI", "X") for m in mods):
        return False
    ops = [o.strip() for o in ins.operands.split(",")]
    return len(ops) == 4 and all(re.match(r"^-?R\d+(\.reuse)?$", o) and not o.startswith("RZ") for o in ops[1:3])


def math_kind(ins):
    """'tensor', 'IDP', 'IMAD' or None."""
    if ins.base in TENSOR_MMA or ins.base in WARPGROUP_MMA:
        return "tensor"
    if ins.base == "IDP":
        return "IDP"
    if ins.base == "IMAD" and imad_is_math(ins):
        return "IMAD"
    return None


def column(ins):
    if math_kind(ins):
        return "math"
    if ins.base in SHARED_LOADS:
        return "lds"
    if ins.base in GLOBAL_LOADS:
        return "ldg"
    if ins.base in ASYNC_COPIES:
        return "async"
    if ins.base in BARRIERS:
        return "bar"
    return "rest"


WARPGROUP_WARPS = 4


def mma_macs(ins):
    """Multiply-adds of one MMA instruction in one warp's stream: IMMA.16832 is
    m16 n8 k32; a warpgroup MMA names the warpgroup's shape as MxNxK, and each
    of the warpgroup's 4 warps issues it for a quarter of the M rows."""
    shape = re.search(r"(\d+)x(\d+)x(\d+)", ins.opcode + " " + ins.operands)
    if shape:
        macs = int(shape.group(1)) * int(shape.group(2)) * int(shape.group(3))
        return macs // WARPGROUP_WARPS if ins.base in WARPGROUP_MMA else macs
    m = re.search(r"\.(\d{3,5})\b", ins.opcode)
    digits = m.group(1) if m else ""
    for a, b in ((2, 1), (2, 2), (1, 1)):
        if len(digits) > a + b:
            mm, nn, kk = int(digits[:a]), int(digits[a:a + b]), int(digits[a + b:])
            if mm in (8, 16) and nn == 8 and kk in (4, 8, 16, 32, 64):
                return mm * nn * kk
    raise ValueError("unknown MMA shape: %r" % ins)


def shared_wavefronts(ins):
    """Fewest 128-byte shared-memory wavefronts the instruction can take."""
    if ins.base == "LDSM":
        return {"X1": 1, "X2": 2, "X4": 4}.get(next((m for m in ins.opcode.split(".") if m.startswith("X")), "X4"), 4)
    return 1 if ins.base in SHARED_LOADS + SHARED_STORES else 0


class LoopMix:
    """Weighted instruction counts of one iteration of a loop."""

    def __init__(self):
        self.columns = dict.fromkeys(COLUMNS, 0.0)
        self.opcodes = {}
        self.total = 0.0
        self.math = {}           # kind -> instructions
        self.macs = 0.0          # tensor-core multiply-adds
        self.idp_lane_macs = 0.0  # multiply-adds of IDP.4A (4 per lane) and IDP.2A (2)
        self.wavefronts = 0.0
        self.conditional = dict.fromkeys(COLUMNS, 0.0)
        self.unknown_trips = 0

    def add(self, ins, weight):
        col = column(ins)
        self.columns[col] += weight
        self.total += weight
        self.opcodes[ins.base] = self.opcodes.get(ins.base, 0) + weight
        kind = math_kind(ins)
        if kind:
            self.math[kind] = self.math.get(kind, 0) + weight
            if kind == "tensor":
                self.macs += weight * mma_macs(ins)
            elif kind == "IDP":
                self.idp_lane_macs += weight * 32 * (2 if ".2A" in ins.opcode else 4)
        self.wavefronts += weight * shared_wavefronts(ins)


def settle_imad(mix):
    """In a loop that multiplies with IDP or MMA, IMAD is address arithmetic."""
    imad = mix.math.get("IMAD", 0)
    if imad and len(mix.math) > 1:
        del mix.math["IMAD"]
        mix.columns["math"] -= imad
        mix.columns["rest"] += imad


def count_loop(loop, blocks, dom, instructions, skipped, mix, weight):
    """Adds one iteration of loop (nested loops times their trip count)."""
    steady = sass.every_iteration(loop, dom) - skipped
    nested = set().union(*(c.body for c in loop.children)) if loop.children else set()
    for b in sorted(loop.body - nested - skipped):
        for ins in blocks[b].instructions:
            if b in steady:
                mix.add(ins, weight)
            else:
                mix.conditional[column(ins)] += weight
    for child in loop.children:
        trips = trip.trip_count(child, blocks, instructions)
        if trips is None:
            mix.unknown_trips += 1
            trips = 1
        count_loop(child, blocks, dom, instructions, skipped, mix, weight * trips)


def has(loop, blocks, test):
    return any(test(i) for b in loop.body for i in blocks[b].instructions)


def main_loop(instructions):
    """(header address, mix) of the mining path's main loop, or (None, None).

    The main loop is the innermost loop holding math instructions and a
    barrier (the per-k-slice loop that stages operands); without any such
    loop, the innermost loop holding math. Branch-guarded regions with global
    writes (dump and report paths) are left out; so are blocks that not every
    iteration runs (counted apart as conditional)."""
    blocks = sass.blocks_of(instructions)
    if not blocks:
        return None, None
    dom = sass.dominators(blocks)
    loops = sass.loops_of(blocks, dom)
    with_math = [l for l in loops if has(l, blocks, math_kind)]
    staged = [l for l in with_math if has(l, blocks, lambda i: i.base in BARRIERS)]
    pick = (staged or with_math or [None])[0]
    if pick is None:
        return None, None
    skipped = sass.global_write_regions(pick, blocks, dom)
    mix = LoopMix()
    count_loop(pick, blocks, dom, instructions, skipped, mix, 1)
    settle_imad(mix)
    return blocks[pick.header].start, mix


def bound(mix, sm):
    """Upper bound of the loop's throughput as a fraction of the architecture's
    int8 peak for the loop's kind of math, and the limiting resource."""
    a = arch.ARCHS.get(sm)
    if a is None or not mix.math:
        return None
    kind = max(mix.math, key=lambda k: mix.math[k])
    cycles = {"issue slots": mix.total / arch.ISSUE_PER_CLOCK,
              "shared memory": mix.wavefronts / arch.SHARED_WAVEFRONTS_PER_CLOCK}
    if kind == "tensor":
        if not a["tc_mac"]:
            return None
        math_cycles = mix.macs / a["tc_mac"]
        cycles["MMA pipe"] = math_cycles
    else:
        math_cycles = mix.math[kind] * 32 / a["int_rate"]
        cycles[kind + " pipe"] = math_cycles
    limiter = max(cycles, key=lambda k: cycles[k])
    # int8 multiply-adds per clock and SM at the bound, and their share of the
    # tensor-core int8 rate (what an integer kernel gives up on this GPU).
    lane_macs = {"IDP": mix.idp_lane_macs, "IMAD": mix.math.get("IMAD", 0) * 32}
    macs = (mix.macs if kind == "tensor" else sum(lane_macs.values())) / cycles[limiter]
    return {"kind": kind, "fraction": math_cycles / cycles[limiter], "limit": limiter,
            "macs_per_clock": round(macs, 1),
            "of_tensor_peak": round(macs / a["tc_mac"], 4) if a["tc_mac"] else None,
            "cycles": {k: round(v, 2) for k, v in cycles.items()}}
