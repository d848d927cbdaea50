#!/usr/bin/env python3
"""Checks that the libraries' includes match their links, floor by floor.

The floors are the folders the top-level CMakeLists.txt adds, bottom to top;
each builds one library (its first target), and the top-level file adds the
top of app/ (the command line and the program) last. A file belongs to the
library that lists it, or its same-named source, among its sources; any other
file belongs to its folder's library.

Rules, for every library:
  1. each header it includes from another library belongs to a library it links;
  2. each project library it links has a header it includes (no spare links);
  3. each library it links stands below it (defined earlier), so the link graph
     reads bottom to top and can hold no cycle.

  layer_check.py [--root DIR]   check the tree (exit 1 and one line per fault)
  layer_check.py --self-test    plant faults in a copy of the tree, expect each caught
"""
import argparse
import os
import re
import shutil
import sys
import tempfile

SOURCE_SUFFIXES = (".cpp", ".cu")
FILE_SUFFIXES = (".h", ".cuh", ".cpp", ".cu")
COMMAND = re.compile(r"(\w+)\s*\(([^()]*)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SUBDIR = re.compile(r"^\s*add_subdirectory\(\s*([\w/]+)\s*\)", re.M)
TARGET_COMMANDS = ("add_library", "add_executable")
SOURCE_COMMANDS = TARGET_COMMANDS + ("target_sources", "korvane_gpu_sources", "korvane_backend_module")


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


class Library:
    def __init__(self, name, folder, rank):
        self.name = name
        self.folder = folder  # where its CMakeLists.txt is ("" for the top-level one)
        self.rank = rank      # position bottom to top
        self.links = set()
        self.sources = set()  # paths relative to the root


class Tree:
    def __init__(self, root):
        self.root = root
        self.libraries = {}
        self.home = {}  # folder -> its library
        top_text = strip_comments(self.read("CMakeLists.txt"))
        self.folders = [d for d in SUBDIR.findall(top_text) if d not in ("sim", "tests")]
        for folder in self.folders:
            self.read_cmake(folder, strip_comments(self.read(os.path.join(folder, "CMakeLists.txt"))))
        self.read_cmake("", top_text)
        for lib in self.libraries.values():
            lib.links &= set(self.libraries)

    def read(self, path):
        with open(os.path.join(self.root, path), encoding="utf-8") as f:
            return f.read()

    def read_cmake(self, folder, text):
        base = "${PROJECT_SOURCE_DIR}/"
        for command, body in COMMAND.findall(text):
            args = body.split()
            if not args or "${" in args[0]:
                continue
            if command in TARGET_COMMANDS:
                lib = Library(args[0], folder, len(self.libraries))
                self.libraries[lib.name] = lib
                self.home.setdefault(folder, lib)
            owner = self.libraries.get(args[0]) or self.home.get(folder)
            if owner is None:
                continue
            if command in SOURCE_COMMANDS:
                for arg in args[1:]:
                    if arg.endswith(SOURCE_SUFFIXES):
                        path = arg[len(base):] if arg.startswith(base) else os.path.join(folder, arg)
                        owner.sources.add(os.path.normpath(path))
            elif command == "target_link_libraries" and args[0] in self.libraries:
                self.libraries[args[0]].links.update(args[1:])

    def folder_of(self, path):
        best = None
        for folder in self.folders:
            if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
                best = folder
        return best

    def owner(self, path):
        """The library a file belongs to, or None outside the floors."""
        stem = os.path.splitext(path)[0]
        for lib in self.libraries.values():
            if any(os.path.splitext(s)[0] == stem for s in lib.sources):
                return lib
        folder = self.folder_of(path)
        return self.home.get(folder) if folder is not None else None

    def files(self):
        for folder in self.folders:
            for dirpath, _, names in os.walk(os.path.join(self.root, folder)):
                for name in sorted(names):
                    if name.endswith(FILE_SUFFIXES):
                        yield os.path.relpath(os.path.join(dirpath, name), self.root)

    def resolve(self, including, name):
        """The included file relative to the root, or None when it is not a project file."""
        local = os.path.normpath(os.path.join(os.path.dirname(including), name))
        if os.path.isfile(os.path.join(self.root, local)):
            return local
        if self.folder_of(name) is not None:
            return os.path.normpath(name)
        return None

    def faults(self):
        faults = []
        used = {name: set() for name in self.libraries}
        for path in self.files():
            lib = self.owner(path)
            for name in INCLUDE.findall(self.read(path)):
                target = self.resolve(path, name)
                other = self.owner(target) if target else None
                if other is None or other is lib:
                    continue
                used[lib.name].add(other.name)
                if other.name not in lib.links:
                    faults.append("%s includes %s of %s, which %s does not link"
                                  % (path, target, other.name, lib.name))
        for lib in sorted(self.libraries.values(), key=lambda l: l.rank):
            for link in sorted(lib.links):
                if link not in used[lib.name]:
                    faults.append("%s links %s but includes none of its headers" % (lib.name, link))
                if self.libraries[link].rank >= lib.rank:
                    faults.append("%s links %s, which stands above it" % (lib.name, link))
        return faults


def check(root):
    faults = Tree(root).faults()
    for fault in faults:
        print(fault)
    return faults


def copy_tree(root, dest):
    top = strip_comments(open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8").read())
    os.makedirs(dest)
    shutil.copy(os.path.join(root, "CMakeLists.txt"), dest)
    for folder in SUBDIR.findall(top):
        if folder not in ("sim", "tests"):
            shutil.copytree(os.path.join(root, folder), os.path.join(dest, folder))


def append(path, text):
    with open(path, "a", encoding="utf-8") as f:
        f.write(text)


def self_test(root):
    """Each planted fault must be reported, with the words that name it."""
    plants = [
        ("an upward include",
         lambda d: append(os.path.join(d, "proof/merkle_tree.cpp"), '\n#include "driver/gpu_workspace.h"\n'),
         "proof/merkle_tree.cpp includes driver/gpu_workspace.h of korvane_driver, which korvane_proof does not link"),
        ("an upward include made to link",
         lambda d: (append(os.path.join(d, "proof/merkle_tree.cpp"), '\n#include "driver/gpu_workspace.h"\n'),
                    append(os.path.join(d, "proof/CMakeLists.txt"),
                           "\ntarget_link_libraries(korvane_proof PUBLIC korvane_driver)\n")),
         "korvane_proof links korvane_driver, which stands above it"),
        ("a floor reaching the top of app/",
         lambda d: append(os.path.join(d, "driver/run_miner.cpp"), '\n#include "app/run_modes.h"\n'),
         "driver/run_miner.cpp includes app/run_modes.h of korvane_cli, which korvane_driver does not link"),
        ("a header of a library that is not linked",
         lambda d: append(os.path.join(d, "pool/json_fields.h"), '\n#include "csrc/gemm/noise_rule.h"\n'),
         "pool/json_fields.h includes csrc/gemm/noise_rule.h of korvane_gemm, which korvane_pool does not link"),
        ("a spare link",
         lambda d: append(os.path.join(d, "pool/CMakeLists.txt"),
                          "\ntarget_link_libraries(korvane_pool PUBLIC korvane_gemm)\n"),
         "korvane_pool links korvane_gemm but includes none of its headers"),
    ]
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        clean = os.path.join(scratch, "clean")
        copy_tree(root, clean)
        if Tree(clean).faults():
            print("self-test: the copied tree is not clean")
            failures += 1
        for what, plant, expected in plants:
            tree = os.path.join(scratch, re.sub(r"\W+", "_", what))
            shutil.copytree(clean, tree)
            plant(tree)
            faults = Tree(tree).faults()
            if expected not in faults:
                print("self-test: %s was not caught as %r; reported: %r" % (what, expected, faults))
                failures += 1
            else:
                print("self-test: %s caught" % what)
    return failures == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    if args.self_test:
        return 0 if self_test(root) else 1
    return 1 if check(root) else 0


if __name__ == "__main__":
    sys.exit(main())
