#!/usr/bin/env bash
# Runs every test of the build trees (build them first with scripts/build.sh):
# cpu, gpu and fuzz (the fuzz targets, each for a few seconds on its corpus).
# Trees can be named: scripts/test.sh asan runs the AddressSanitizer tree.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KORVANE_TEST_JOBS:-$(nproc)}
trees=("$@")
[ ${#trees[@]} -gt 0 ] || trees=(cpu gpu fuzz)
status=0
for tree in "${trees[@]}"; do
  [ -f "build/$tree/CTestTestfile.cmake" ] || continue
  echo "== tests of build/$tree"
  ctest --test-dir "build/$tree" --output-on-failure -j "$jobs" --timeout 900 || status=1
done
exit $status
