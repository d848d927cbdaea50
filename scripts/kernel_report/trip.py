"""Trip count of a loop with a constant count, read from its SASS.

The loop's back branch tests a predicate set by ISETP from an induction
register (stepped by a constant add in the loop) and a bound that is an
immediate or a register whose last unpredicated value before the loop is one;
the induction register's start comes the same way. Predicated redefinitions
before the loop are the tail cases of the source (a short last slice) and are
not the mining path's count. Anything else: None (count unknown).
"""
import re

from . import sass

ADD = re.compile(r"^(U?R\d+), (U?R\d+), (-?0x[0-9a-f]+|-?\d+)(?:, U?RZ)?$")
ISETP = re.compile(r"^(U?ISETP)\.(LT|LE|GT|GE|EQ|NE)(?:\.U32)?\.AND$")
MOVES = {"MOV": 0, "UMOV": 0, "MOV32I": 0, "IMAD.MOV.U32": 2, "IMAD.MOV": 2}
CMP = {"LT": lambda a, b: a < b, "LE": lambda a, b: a <= b, "GT": lambda a, b: a > b,
       "GE": lambda a, b: a >= b, "EQ": lambda a, b: a == b, "NE": lambda a, b: a != b}


def number(text):
    text = text.strip()
    if text in ("RZ", "URZ"):
        return 0
    try:
        return int(text, 16) if "0x" in text else int(text)
    except ValueError:
        return None


def value_before(instructions, address, reg, depth=0):
    """The constant reg holds when the code at address starts, or None.

    Follows moves of immediates, zeroing, negation and adding an immediate;
    a SEL between a computed value and an immediate takes the immediate
    (the steady count, the computed side being a short last slice)."""
    if depth > 8:
        return None
    for ins in reversed([i for i in instructions if i.address < address]):
        ops = [o.strip() for o in ins.operands.split(",")]
        if not ops or ops[0] != reg:
            continue
        if ins.predicate:
            continue  # a tail-case override
        if ins.opcode in MOVES:
            return number(ops[1 + MOVES[ins.opcode]]) if len(ops) > 1 + MOVES[ins.opcode] else None
        if ins.base == "CS2R" and len(ops) == 2 and ops[1] == "SRZ":
            return 0
        if ins.base in ("SEL", "USEL") and len(ops) == 4:
            constants = [number(o) for o in ops[1:3] if "0x" in o or o.lstrip("-").isdigit()]
            return constants[0] if len(constants) == 1 else None
        if ins.base in ("IADD3", "UIADD3"):
            terms = [o for o in ops[1:] if o not in ("PT", "UPT")]
            total = 0
            for t in terms:
                neg = t.startswith("-")
                t = t.lstrip("-")
                v = number(t)
                if v is None:
                    v = value_before(instructions, ins.address, t, depth + 1)
                if v is None:
                    return None
                total += -v if neg else v
            return total
        return None
    return None


def control_branch(loop, blocks):
    """(branch, taken means exit) of the one conditional branch that leaves or
    repeats the loop, or None."""
    found = []
    for b in loop.body:
        last = blocks[b].instructions[-1]
        if not sass.is_jump(last) or last.predicate in sass.UNCONDITIONAL:
            continue
        target = next((x.index for x in blocks if x.start == last.target), None)
        if target == loop.header and b in loop.latches:
            found.append((last, False))
        elif target not in loop.body:
            found.append((last, True))
    return found[0] if len(found) == 1 else None


def trip_count(loop, blocks, instructions):
    body = [i for b in sorted(loop.body) for i in blocks[b].instructions]
    control = control_branch(loop, blocks)
    if control is None:
        return None
    branch, taken_exits = control
    m = re.match(r"^@(!?)(U?P\d+)$", branch.predicate)
    if not m:
        return None
    negated, pred = m.group(1) == "!", m.group(2)
    compare = [i for i in body if i.address < branch.address and i.operands.startswith(pred + ",")]
    if not compare:
        return None
    compare = compare[-1]
    c = ISETP.match(compare.opcode)
    ops = [o.strip() for o in compare.operands.split(",")]
    if not c or len(ops) != 5 or ops[1] not in ("PT", "UPT") or ops[4] not in ("PT", "UPT"):
        return None
    steps = {}
    for ins in body:
        a = ADD.match(ins.operands.replace("UPT, UPT, ", "").replace("PT, PT, ", ""))
        if ins.base in ("IADD3", "UIADD3", "VIADD", "IADD") and a and a.group(1) == a.group(2) and not ins.predicate:
            if a.group(1) in steps:
                return None
            steps[a.group(1)] = (number(a.group(3)), ins.address < compare.address)
    operands = []
    for op in ops[2:4]:
        if op in steps:
            operands.append(("iv", op))
        else:
            v = number(op)
            if v is None:
                v = value_before(instructions, blocks[loop.header].start, op)
            if v is None:
                return None
            operands.append(("const", v))
    if sum(kind == "iv" for kind, _ in operands) != 1:
        return None
    reg = next(r for kind, r in operands if kind == "iv")
    step, before_compare = steps[reg]
    value = value_before(instructions, blocks[loop.header].start, reg)
    if value is None or not step:
        return None
    for trips in range(1, 1 << 16):
        now = value + step if before_compare else value
        a, b = [now if kind == "iv" else v for kind, v in operands]
        taken = CMP[c.group(2)](a, b) != negated
        if taken == taken_exits:
            return trips
        value += step
    return None
