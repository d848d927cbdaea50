#!/usr/bin/env python3
"""Checks one of the program's own cubin images against the host: the ELF is a
CUDA image for the expected architecture, every kernel the host launches is a
global function of the name the host uses, and each kernel's parameters
(.nv.info EIATTR_KPARAM_INFO ordinals, offsets and sizes,
EIATTR_CBANK_PARAM_SIZE) are exactly those the host's parameter table prints.
Writes the stamp file on success.

The table program prints one kernel per line: "<name> <total bytes>
<offset>:<size> ...". The kernel's symbol is PREFIX followed by <name> (the
xk images: stem + kernel number; the Blackwell-native image: the whole
mangled name, no prefix).

usage: check_cubin_image.py [--prefix PREFIX] PARAM_TABLE_EXE SM CUBIN STAMP
"""
import struct
import subprocess
import sys

EM_CUDA = 190
SHT_SYMTAB = 2
STT_FUNC = 2
STB_GLOBAL = 1
EIFMT_NVAL, EIFMT_BVAL, EIFMT_HVAL, EIFMT_SVAL = 1, 2, 3, 4
EIATTR_KPARAM_INFO = 0x17
EIATTR_CBANK_PARAM_SIZE = 0x19


def sections(data):
    shoff, = struct.unpack_from('<Q', data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from('<HHH', data, 0x3a)
    raw = [struct.unpack_from('<IIQQQQIIQQ', data, shoff + i * shentsize) for i in range(shnum)]
    names_at = raw[shstrndx][4]

    def cstring(offset):
        end = data.index(b'\0', offset)
        return data[offset:end].decode()

    return [{'name': cstring(names_at + s[0]), 'type': s[1], 'offset': s[4], 'size': s[5], 'link': s[6],
             'entsize': s[9]} for s in raw]


def global_functions(data, secs):
    names = set()
    for s in secs:
        if s['type'] != SHT_SYMTAB:
            continue
        strings = secs[s['link']]['offset']
        for at in range(s['offset'], s['offset'] + s['size'], s['entsize']):
            st_name, st_info = struct.unpack_from('<IB', data, at)
            if st_info & 0xf == STT_FUNC and st_info >> 4 == STB_GLOBAL:
                end = data.index(b'\0', strings + st_name)
                names.add(data[strings + st_name:end].decode())
    return names


def kernel_params(data, section):
    """ordinal -> (offset, size), and the total parameter bytes."""
    params, total = {}, None
    p, end = section['offset'], section['offset'] + section['size']
    while p < end:
        fmt, attr = data[p], data[p + 1]
        p += 2
        if fmt == EIFMT_SVAL:
            size, = struct.unpack_from('<H', data, p)
            value = data[p + 2:p + 2 + size]
            p += 2 + size
            if attr == EIATTR_KPARAM_INFO:
                _, ordinal, offset, flags = struct.unpack('<IHHI', value)
                params[ordinal] = (offset, flags >> 18)
        elif fmt == EIFMT_HVAL:
            value, = struct.unpack_from('<H', data, p)
            p += 2
            if attr == EIATTR_CBANK_PARAM_SIZE:
                total = value
        elif fmt in (EIFMT_BVAL, EIFMT_NVAL):
            p += 2  # every record header is four bytes
        else:
            raise ValueError('unknown .nv.info record format %d' % fmt)
    return params, total


def main():
    args = sys.argv[1:]
    prefix = ''
    if args[:1] == ['--prefix']:
        prefix, args = args[1], args[2:]
    table_exe, sm, cubin, stamp = args[:4]
    data = open(cubin, 'rb').read()
    errors = []
    machine, = struct.unpack_from('<H', data, 0x12)
    flags, = struct.unpack_from('<I', data, 0x30)
    if data[:4] != b'\x7fELF' or machine != EM_CUDA:
        errors.append('not a CUDA ELF image')
    elif (flags >> 8) & 0xff != int(sm):
        errors.append('built for sm_%d, expected sm_%s' % ((flags >> 8) & 0xff, sm))
    secs = sections(data)
    functions = global_functions(data, secs)
    by_name = {s['name']: s for s in secs}
    expected = subprocess.run([table_exe], check=True, capture_output=True, text=True).stdout.split('\n')
    for line in filter(None, expected):
        fields = line.split()
        name = prefix + fields[0]
        total = int(fields[1])
        slots = {i: tuple(int(x) for x in f.split(':')) for i, f in enumerate(fields[2:])}
        if name not in functions:
            errors.append('%s: no global function %s' % (cubin, name))
            continue
        info = by_name.get('.nv.info.' + name)
        if info is None:
            errors.append('%s: no .nv.info.%s' % (cubin, name))
            continue
        params, size = kernel_params(data, info)
        if params != slots:
            errors.append('%s: parameters %s, the host expects %s' % (name, sorted(params.items()),
                                                                     sorted(slots.items())))
        if size != total:
            errors.append('%s: %s parameter bytes, the host expects %d' % (name, size, total))
    if errors:
        for e in errors:
            print('check_cubin_image: ' + e, file=sys.stderr)
        return 1
    with open(stamp, 'w') as f:
        f.write('checked %s\n' % cubin)
    return 0


if __name__ == '__main__':
    sys.exit(main())
