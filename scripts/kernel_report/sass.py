"""SASS of one kernel: instructions, basic blocks, dominators and loops.

Input is nvdisasm's text for one function, either with labels (.L_x_N) or with
absolute branch targets (raw-binary mode).
"""
import re

# Opcode modifiers are upper case, except shapes such as the 64x256x32 of IGMMA.
INSTRUCTION = re.compile(r"^\s*/\*([0-9a-f]+)\*/\s+(?:\{\s*)?(@!?U?P[T0-9]+\s+)?([A-Z][A-Z0-9_]*(?:\.[A-Za-z0-9_]+)*)\s*(.*?)\s*;")
LABEL = re.compile(r"^(\.L_x_\d+):")
TARGET = re.compile(r"`\((\.L_x_\d+)\)|\b0x([0-9a-f]+)\b")
GLOBAL_WRITES = ("STG", "ST", "ATOMG", "ATOM", "RED", "REDG", "STAS")
JUMPS = ("BRA", "JMP")
UNCONDITIONAL = ("", "@PT", "@UPT")


class Instruction:
    def __init__(self, address, predicate, opcode, operands):
        self.address = address
        self.predicate = (predicate or "").strip()
        self.opcode = opcode
        self.base = opcode.split(".")[0]
        self.operands = operands

    def __repr__(self):
        return "%04x %s %s %s" % (self.address, self.predicate, self.opcode, self.operands)


def parse(text):
    """[Instruction] in address order, with branch targets resolved to addresses."""
    instructions, labels, pending = [], {}, []
    for line in text.splitlines():
        m = LABEL.match(line.strip())
        if m:
            pending.append(m.group(1))
            continue
        m = INSTRUCTION.match(line)
        if not m:
            continue
        ins = Instruction(int(m.group(1), 16), m.group(2), m.group(3), m.group(4))
        for name in pending:
            labels[name] = ins.address
        pending = []
        instructions.append(ins)
    for ins in instructions:
        ins.target = None
        if ins.base in JUMPS or ins.opcode.startswith("CALL.REL.NOINC"):
            # A uniform branch names its predicate as the first operand (BRA.U !UP1, target).
            p = re.match(r"^(!?U?P[T0-9]+),\s*", ins.operands)
            if p and not ins.predicate:
                ins.predicate = "@" + p.group(1)
            t = TARGET.search(ins.operands)
            if t:
                ins.target = labels.get(t.group(1)) if t.group(1) else int(t.group(2), 16)
    return instructions


def is_jump(ins):
    """A transfer that does not come back: branches, and the CALL.REL.NOINC that
    compilers use to leave a loop."""
    return ins.target is not None and (ins.base in JUMPS or ins.opcode.startswith("CALL.REL.NOINC"))


class Block:
    def __init__(self, index, instructions):
        self.index = index
        self.instructions = instructions
        self.start = instructions[0].address
        self.succ = []
        self.pred = []


def blocks_of(instructions):
    """Basic blocks with their edges. A predicated branch or exit falls through."""
    if not instructions:
        return []
    starts = {instructions[0].address}
    for i, ins in enumerate(instructions):
        if is_jump(ins):
            starts.add(ins.target)
        if (is_jump(ins) or ins.base in ("BRA", "BRX", "JMP", "EXIT", "RET", "JMX")) and i + 1 < len(instructions):
            starts.add(instructions[i + 1].address)
    blocks, current = [], []
    for ins in instructions:
        if ins.address in starts and current:
            blocks.append(Block(len(blocks), current))
            current = []
        current.append(ins)
    blocks.append(Block(len(blocks), current))
    at = {b.start: b for b in blocks}
    for i, b in enumerate(blocks):
        last = b.instructions[-1]
        falls = i + 1 < len(blocks)
        if is_jump(last) and last.target in at:
            b.succ.append(at[last.target])
            falls = falls and last.predicate not in UNCONDITIONAL
        elif last.base in ("EXIT", "RET", "BRX", "JMX"):
            falls = falls and last.predicate not in UNCONDITIONAL
        if falls and blocks[i + 1] not in b.succ:
            b.succ.append(blocks[i + 1])
    for b in blocks:
        for s in b.succ:
            s.pred.append(b)
    return blocks


def dominators(blocks):
    """{block index: set of dominating block indices} (iterative, entry = block 0)."""
    everything = set(range(len(blocks)))
    dom = {b.index: set(everything) for b in blocks}
    dom[0] = {0}
    changed = True
    while changed:
        changed = False
        for b in blocks[1:]:
            preds = [dom[p.index] for p in b.pred]
            new = (set.intersection(*preds) if preds else set()) | {b.index}
            if new != dom[b.index]:
                dom[b.index], changed = new, True
    return dom


class Loop:
    def __init__(self, header, body, latches):
        self.header = header      # block index
        self.body = body          # set of block indices
        self.latches = latches    # blocks with a back edge to the header
        self.parent = None
        self.children = []


def loops_of(blocks, dom):
    """Natural loops (one per header), nested: each knows its parent and children."""
    by_header = {}
    for b in blocks:
        for s in b.succ:
            if s.index in dom[b.index]:  # back edge b -> s
                body, work = {s.index, b.index}, ([] if b is s else [b])
                while work:
                    n = work.pop()
                    for p in n.pred:
                        if p.index not in body:
                            body.add(p.index)
                            work.append(p)
                loop = by_header.setdefault(s.index, Loop(s.index, set(), []))
                loop.body |= body
                loop.latches.append(b.index)
    loops = sorted(by_header.values(), key=lambda l: len(l.body))
    for i, inner in enumerate(loops):
        for outer in loops[i + 1:]:
            if inner.body < outer.body:
                inner.parent = outer
                outer.children.append(inner)
                break
    return loops


def every_iteration(loop, dom):
    """Blocks of the loop's own body (outside nested loops) that run on every
    iteration: those that dominate all its latches."""
    own = loop.body - set().union(*(c.body for c in loop.children)) if loop.children else set(loop.body)
    return {b for b in own if all(b in dom[l] for l in loop.latches)}


def global_write_regions(loop, blocks, dom):
    """Blocks that only a branch-guarded region holding global stores, atomics
    or reductions reaches: report and dump paths a mining iteration skips."""
    skipped = set()
    for b in loop.body:
        if not any(i.base in GLOBAL_WRITES for i in blocks[b].instructions):
            continue
        # The smallest region around b: a block entered from a single
        # conditional branch, and everything it dominates inside the loop.
        best = None
        for h in loop.body:
            head = blocks[h]
            if h not in dom[b] or len(head.pred) != 1 or len(head.pred[0].succ) != 2:
                continue
            region = {x for x in loop.body if h in dom[x]}
            if loop.header in region:
                continue
            if best is None or len(region) < len(best):
                best = region
        if best:
            skipped |= best
    return skipped
