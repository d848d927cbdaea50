"""The NVIDIA binary tools the report runs, and the cubins it reads.

cuobjdump and nvdisasm come from the CUDA toolkit when it has them, else from
the PyPI packages nvidia-cuda-cuobjdump / nvidia-cuda-nvdisasm of the toolkit's
major version (installed here on first use, as scripts/install-deps.sh does).
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import sysconfig
import tempfile


def toolkit_major():
    nvcc = shutil.which("nvcc") or "/usr/local/cuda/bin/nvcc"
    try:
        out = subprocess.run([nvcc, "--version"], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    m = re.search(r"release (\d+)\.", out)
    return m.group(1) if m else None


def find_tool(name, install=True):
    """Path of cuobjdump or nvdisasm; installs the PyPI package when missing."""
    major = toolkit_major()
    candidates = [shutil.which(name), "/usr/local/cuda/bin/" + name]
    if major:
        candidates.append(os.path.join(sysconfig.get_paths()["purelib"], "nvidia", "cu" + major, "bin", name))
    for c in candidates:
        if c and os.access(c, os.X_OK):
            return c
    if not install or not major:
        raise SystemExit("kernel-report: %s not found (install nvidia-cuda-%s for CUDA %s)" % (name, name, major))
    package = "nvidia-cuda-%s==%s.*" % (name, major)
    print("kernel-report: installing %s" % package, file=sys.stderr)
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check", package], check=True)
    return find_tool(name, install=False)


def run(args):
    result = subprocess.run(args, capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit("kernel-report: %s failed:\n%s%s" % (" ".join(args), result.stdout, result.stderr))
    return result.stdout


def cubins_of(cuobjdump, path):
    """Extracts every cubin of path into a temporary folder: [(arch, file)]."""
    workdir = tempfile.mkdtemp(prefix="kernel-report-")
    with open(path, "rb") as f:
        head = f.read(64)
    if is_cubin(head):
        return workdir, [(elf_arch(path), path)]
    subprocess.run([cuobjdump, "-xelf", "all", os.path.abspath(path)], cwd=workdir, capture_output=True, check=True)
    found = []
    for name in os.listdir(workdir):
        m = re.match(r".*\.(\d+)\.sm_(\d+)[a-z]?\.cubin$", name)
        if m:
            found.append((int(m.group(1)), int(m.group(2)), os.path.join(workdir, name)))
    found.sort()
    return workdir, [(arch, f) for _, arch, f in found]


# --- ELF -----------------------------------------------------------------------------------------

def is_cubin(head):
    # ELF64 with machine EM_CUDA (190).
    return head[:4] == b"\x7fELF" and head[4] == 2 and struct.unpack_from("<H", head, 18)[0] == 190


def elf_sections(path):
    """{name: (offset, size, info)} of an ELF64 file."""
    with open(path, "rb") as f:
        data = f.read()
    shoff = struct.unpack_from("<Q", data, 0x28)[0]
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    raw = []
    for i in range(shnum):
        name, _type, _flags, _addr, off, size, _link, info = struct.unpack_from("<IIQQQQII", data, shoff + i * shentsize)
        raw.append((name, off, size, info))
    strtab = raw[shstrndx][1]
    sections = {}
    for name, off, size, info in raw:
        end = data.index(b"\0", strtab + name)
        sections[data[strtab + name:end].decode()] = (off, size, info)
    return data, sections


def elf_arch(path):
    """The SM number of a cubin: e_flags bits 0-7 up to ELF ABI version 7, bits 8-15 from 8 on."""
    with open(path, "rb") as f:
        head = f.read(64)
    flags = struct.unpack_from("<I", head, 0x30)[0]
    return (flags >> 8) & 0xFF if head[8] >= 8 else flags & 0xFF


def kernel_text(path, kernel):
    """The raw instructions of one kernel."""
    data, sections = elf_sections(path)
    off, size, _ = sections[".text." + kernel]
    return data[off:off + size]


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True).stdout.splitlines()
    found = dict(zip(names, out)) if len(out) == len(names) else {n: n for n in names}
    # c++filt gives up on some long CuTe names (those carrying TMA copies);
    # llvm-cxxfilt, where present, reads them, and otherwise the name's scope
    # and template head are spelled out (tovin_x::headless_mine_kernel<...>).
    left = [n for n in names if found[n].startswith("_Z")]
    if left and shutil.which("llvm-cxxfilt"):
        out = subprocess.run(["llvm-cxxfilt"], input="\n".join(left), capture_output=True, text=True).stdout.splitlines()
        if len(out) == len(left):
            found.update(zip(left, out))
    for n in names:
        if found[n].startswith("_Z"):
            found[n] = nested_name(n)
    return found


def nested_name(mangled):
    """The scope of a mangled nested name (_ZN 3foo 3bar I...) as foo::bar<...>;
    the name itself when it is not one."""
    if not mangled.startswith("_ZN"):
        return mangled
    parts, i = [], 3
    while i < len(mangled) and mangled[i].isdigit():
        j = i
        while j < len(mangled) and mangled[j].isdigit():
            j += 1
        size = int(mangled[i:j])
        parts.append(mangled[j:j + size])
        i = j + size
    if not parts:
        return mangled
    return "::".join(parts) + ("<...>" if mangled[i:i + 1] == "I" else "")
