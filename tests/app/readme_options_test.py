#!/usr/bin/env python3
"""The README's table of options and variables against the program: every
option the command line takes and every HEADLESS_MINER_ variable the program
reads has its row, and every name in the table is one of them.

The options are the texts in the sources of app/ that are an option name and
nothing else, kept when the binary takes them as an option (anything else it
reports as an unknown argument); the variables are the texts in the program's
sources that are a HEADLESS_MINER_ name and nothing else.
"""
import os
import re
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("KORVANE_SOURCE_DIR", "")
BINARY = os.path.abspath(os.environ["KORVANE_BINARY"]) if os.environ.get("KORVANE_BINARY") else ""
README = os.path.join(SOURCE, "README.md")
HEADING = "### Options and variables"

OPTION_NAME = r"--[a-z0-9][a-z0-9-]*=?|-[a-z]|help"
OPTION_TEXT = re.compile(r'"(%s)"' % OPTION_NAME)
OPTION_START = re.compile(r"^(%s)(?![a-z0-9-])" % OPTION_NAME)
VARIABLE_TEXT = re.compile(r'"(HEADLESS_MINER_[A-Z0-9_]+)"')
VARIABLE_NAME = re.compile(r"^HEADLESS_MINER_[A-Z0-9_]+$")
PROGRAM_FOLDERS = ("app", "driver", "pool", "backends", "xk", "proof", "csrc")
SOURCE_ENDINGS = (".cpp", ".h", ".cu", ".cuh")


def source_texts(folders):
    for folder in folders:
        for root, _, names in os.walk(os.path.join(SOURCE, folder)):
            for name in sorted(names):
                if name.endswith(SOURCE_ENDINGS):
                    with open(os.path.join(root, name), encoding="utf-8") as f:
                        yield f.read()


def names_in_sources(pattern, folders):
    return {m.group(1) for text in source_texts(folders) for m in pattern.finditer(text)}


def clean_environment():
    return {k: v for k, v in os.environ.items() if not k.startswith("HEADLESS_MINER_")}


def taken_as_option(name, workdir):
    """True unless the binary refuses name as an unknown argument. "--version"
    follows it, so a switch ends there and a value-taking option reads it as
    its value; the folder is empty, so no file of that name is found."""
    run = subprocess.run([BINARY, name, "--version"], cwd=workdir, env=clean_environment(),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return ("unknown argument: " + name).encode() not in run.stderr


def readme_rows():
    """The cells of each row of the first table under the heading."""
    with open(README, encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = lines.index(HEADING)
    rows = []
    for line in lines[start + 1:]:
        if line.startswith("#"):
            break
        if line.startswith("|"):
            rows.append([cell.strip() for cell in line.strip().strip("|").split("|")])
        elif rows:
            break
    return rows[2:]  # after the header and its rule


def code_spans(cell):
    return re.findall(r"`([^`]*)`", cell)


@unittest.skipUnless(SOURCE and BINARY, "needs KORVANE_SOURCE_DIR and KORVANE_BINARY")
class ReadmeOptions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as workdir:
            candidates = names_in_sources(OPTION_TEXT, ("app",))
            cls.options = {name for name in candidates if taken_as_option(name, workdir)}
            cls.unknown_taken = taken_as_option("--no-such-option", workdir)
        cls.variables = names_in_sources(VARIABLE_TEXT, PROGRAM_FOLDERS)
        cls.rows = readme_rows()

    def test_the_sources_give_options_and_variables(self):
        # The binary refuses a made-up name, so the filter above can drop one.
        self.assertFalse(self.unknown_taken, "the binary took --no-such-option as an option")
        for name in ("--pool", "--help", "--xk-native-bench="):
            self.assertIn(name, self.options)
        self.assertIn("HEADLESS_MINER_POOL", self.variables)

    def test_every_row_names_options_or_a_variable_and_says_what_they_do(self):
        self.assertTrue(self.rows, "no table under %r in README.md" % HEADING)
        for row in self.rows:
            self.assertEqual(len(row), 4, row)
            self.assertTrue(code_spans(row[0]) or code_spans(row[1]), row)
            self.assertTrue(row[2], "row without a meaning: %s" % row)

    def test_the_table_names_every_option(self):
        in_table = set()
        for row in self.rows:
            for span in code_spans(row[0]):
                match = OPTION_START.match(span)
                self.assertIsNotNone(match, "%r in the option column is no option" % span)
                in_table.add(match.group(1))
        self.assertEqual(sorted(self.options - in_table), [],
                         "options the parser takes that README.md's table leaves out")
        self.assertEqual(sorted(in_table - self.options), [],
                         "options in README.md's table that the parser does not take")

    def test_the_table_names_every_variable(self):
        in_table = set()
        for row in self.rows:
            for span in code_spans(row[1]):
                self.assertRegex(span, VARIABLE_NAME, "in the variable column")
                in_table.add(span)
        self.assertEqual(sorted(self.variables - in_table), [],
                         "HEADLESS_MINER_ variables the program reads that README.md's table leaves out")
        self.assertEqual(sorted(in_table - self.variables), [],
                         "variables in README.md's table that the program does not read")


if __name__ == "__main__":
    unittest.main()
