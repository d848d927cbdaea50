"""Builds the report: one record per kernel and architecture."""
import os
import re
import shutil
import tempfile

from . import arch, launches, mix, sass, tools

# Search kernels are found by name; the mix and the bound are computed for them.
# The xk images name their search kernel by number: blockproc3, procstage3; the
# Hopper search is the GEMM hopper_gemm_ws; the Blackwell-native image's is
# qm_compute_block_xform_unitcell.
SEARCH_KERNEL = re.compile(r"mine|search|gemm_ws|^(blockproc|procstage)3$|qm_compute_block_xform_unitcell",
                           re.IGNORECASE)
# Architectures nvdisasm no longer decodes, and the encoding to read them with:
# Volta and Turing share one instruction encoding.
DECODE_AS = {70: "SM75"}
RES_USAGE = re.compile(r"Function (\S+):\s*\n\s*REG:(\d+) STACK:(\d+) SHARED:(\d+) LOCAL:(\d+)")
SECTION = re.compile(r"^\s*\.section\s+\.text\.([^,\s]+),", re.MULTILINE)


def local_bytes(instructions):
    """Static bytes of local stores and loads (spill code), as ptxas counts them."""
    def width(ins):
        for mod, size in ((".128", 16), (".64", 8), (".U8", 1), (".S8", 1), (".U16", 2), (".S16", 2)):
            if mod in ins.opcode:
                return size
        return 4
    stores = sum(width(i) for i in instructions if i.base == "STL")
    loads = sum(width(i) for i in instructions if i.base == "LDL")
    return stores, loads


def register_budgets(instructions):
    """The per-thread register counts the kernel's warpgroups move to with
    setmaxnreg (USETMAXREG), ascending; empty when it keeps its launch count."""
    budgets = set()
    for ins in instructions:
        if ins.base == "USETMAXREG":
            m = re.search(r"0x([0-9a-f]+)$", ins.operands)
            if m:
                budgets.add(int(m.group(1), 16))
    return sorted(budgets)


def disassemble(nvdisasm, sm, cubin, names):
    """{kernel: SASS text} of a cubin."""
    if sm in DECODE_AS:
        texts = {}
        with tempfile.TemporaryDirectory() as d:
            for name in names:
                raw = os.path.join(d, "text.bin")
                with open(raw, "wb") as f:
                    f.write(tools.kernel_text(cubin, name))
                texts[name] = tools.run([nvdisasm, "-b", DECODE_AS[sm], raw])
        return texts
    text = tools.run([nvdisasm, "-c", cubin])
    parts = SECTION.split(text)
    return {parts[i]: parts[i + 1] for i in range(1, len(parts) - 1, 2)}


def kernel_records(cuobjdump, nvdisasm, sm, cubin, index):
    usage = {m.group(1): [int(m.group(i)) for i in range(2, 6)]
             for m in RES_USAGE.finditer(tools.run([cuobjdump, "-res-usage", cubin]))}
    if not usage:
        return []
    names = tools.demangle(list(usage))
    sass_texts = disassemble(nvdisasm, sm, cubin, list(usage))
    records = []
    for name, (regs, stack, static_smem, local) in sorted(usage.items(), key=lambda kv: names[kv[0]]):
        instructions = sass.parse(sass_texts.get(name, ""))
        spill_stores, spill_loads = local_bytes(instructions)
        threads, dynamic_smem, launcher = launches.launch_of(names[name])
        occ = arch.occupancy(sm, regs, threads, static_smem + (dynamic_smem or 0))
        record = {
            "kernel": names[name], "symbol": name, "arch": "sm_%d" % sm, "image": index,
            "registers": regs, "setmaxnreg": register_budgets(instructions), "spill_store_bytes": spill_stores, "spill_load_bytes": spill_loads,
            "stack_bytes": stack, "local_bytes": local, "static_shared_bytes": static_smem,
            "dynamic_shared_bytes": dynamic_smem, "block_threads": threads, "launch_from": launcher,
            "blocks_per_sm": occ[0] if occ else None, "warps_per_sm": occ[1] if occ else None,
            "occupancy_limit": occ[2] if occ else None, "instructions": len(instructions),
            "decoded_as": DECODE_AS.get(sm),
        }
        if SEARCH_KERNEL.search(names[name]):
            record["search"] = search_figures(instructions, sm)
        records.append(record)
    return records


def search_figures(instructions, sm):
    header, m = mix.main_loop(instructions)
    if m is None:
        return {"main_loop": None}
    figures = {
        "main_loop": "0x%04x" % header,
        "columns": {k: round(v, 2) for k, v in m.columns.items()},
        "conditional": {k: round(v, 2) for k, v in m.conditional.items() if v},
        "total": round(m.total, 2),
        "math": {k: round(v, 2) for k, v in m.math.items()},
        "tensor_macs": round(m.macs, 2),
        "shared_wavefronts": round(m.wavefronts, 2),
        "unknown_trip_counts": m.unknown_trips,
        "opcodes": {k: round(v, 2) for k, v in sorted(m.opcodes.items())},
        "bound": mix.bound(m, sm),
    }
    return figures


# A search kernel's header comment states what it aims at, as
#   Design target (tovin_volta::headless_mine_kernel): IDP pipe, 90% of peak.
TARGET = re.compile(r"Design target \(([\w:]+)\): ([A-Za-z ]+?), (\d+)% of peak")


def design_targets(root):
    """{kernel name: (limiting resource, fraction)} from the sources under root."""
    targets = {}
    for folder in ("backends", "csrc", "proof", "xk"):
        for dirpath, _, files in os.walk(os.path.join(root, folder)):
            for name in files:
                if name.endswith((".cu", ".cuh", ".h")):
                    with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                        text = re.sub(r"\n\s*//\s*", " ", f.read())  # one line per comment block
                        for m in TARGET.finditer(text):
                            targets[m.group(1)] = (m.group(2), int(m.group(3)) / 100)
    return targets


def target_name(demangled):
    """The name a design target uses for a kernel: without the return type of a
    function template and without its template arguments, so that one target
    covers every instance (tovin_ada::headless_mine_kernel<false> and <true>)."""
    name = short_name(demangled)
    if name.startswith("void "):
        name = name[len("void "):]
    return name.split("<", 1)[0]


def check_target(record, targets):
    s = record.get("search")
    target = targets.get(short_name(record["kernel"])) or targets.get(target_name(record["kernel"]))
    if not s or not target:
        return
    bound = s.get("bound")
    met = bool(bound) and bound["limit"] == target[0] and bound["fraction"] + 1e-9 >= target[1]
    s["design_target"] = {"limit": target[0], "fraction": target[1], "met": met}


def build(binary, only_arch=None, source_root=None):
    cuobjdump = tools.find_tool("cuobjdump")
    nvdisasm = tools.find_tool("nvdisasm")
    workdir, cubins = tools.cubins_of(cuobjdump, binary)
    try:
        records = []
        for index, (sm, cubin) in enumerate(cubins, 1):
            if only_arch and sm not in only_arch:
                continue
            records += kernel_records(cuobjdump, nvdisasm, sm, cubin, index)
        targets = design_targets(source_root) if source_root else {}
        for r in records:
            check_target(r, targets)
        return records
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def table(records):
    """The plain table: one line per kernel and architecture."""
    head = ("arch", "regs (setmaxnreg)", "spill st/ld", "stack", "smem s+d", "blk/SM", "warps", "main loop: math lds ldg async "
            "bar rest (cond)", "bound", "kernel")
    rows = []
    for r in sorted(records, key=lambda r: (r["kernel"], int(r["arch"][3:]))):
        dyn = "?" if r["dynamic_shared_bytes"] is None else r["dynamic_shared_bytes"]
        occ = "-" if r["blocks_per_sm"] is None else "%d (%s)" % (r["blocks_per_sm"], r["occupancy_limit"])
        loop, bound = "", ""
        s = r.get("search")
        if s and s.get("columns"):
            c = s["columns"]
            loop = " ".join("%g" % c[k] for k in mix.COLUMNS) + " (%g)" % sum(s["conditional"].values())
            if s["unknown_trip_counts"]:
                loop += " trips?"
            b = s["bound"]
            bound = "%.0f%% %s, %s" % (100 * b["fraction"], b["kind"], b["limit"]) if b else "n/a"
            if b and b["kind"] != "tensor" and b["of_tensor_peak"]:
                bound += " (%.1f%% of TC)" % (100 * b["of_tensor_peak"])
            t = s.get("design_target")
            if t:
                bound += "; target %s %.0f%%: %s" % (t["limit"], 100 * t["fraction"], "met" if t["met"] else "MISSED")
        elif s:
            loop = "no loop"
        regs = str(r["registers"])
        if r.get("setmaxnreg"):
            regs += " (%s)" % "/".join(str(v) for v in r["setmaxnreg"])
        rows.append((r["arch"], regs, "%d/%d" % (r["spill_store_bytes"], r["spill_load_bytes"]),
                     str(r["stack_bytes"]), "%d+%s" % (r["static_shared_bytes"], dyn), occ,
                     "-" if r["warps_per_sm"] is None else str(r["warps_per_sm"]), loop, bound,
                     short_name(r["kernel"])))
    widths = [max(len(x[i]) for x in rows + [head]) for i in range(len(head))]
    lines = ["  ".join(col.ljust(w) for col, w in zip(row, widths)).rstrip() for row in [head] + rows]
    return "\n".join(lines)


def short_name(demangled):
    """The kernel's name without its parameter list."""
    depth, out = 0, []
    for ch in demangled:
        if ch == "(" and depth == 0:
            break
        depth += ch == "<"
        depth -= ch == ">"
        out.append(ch)
    return "".join(out)
