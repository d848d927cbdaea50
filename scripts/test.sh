#!/usr/bin/env bash
# Runs every test of the build trees: cpu, gpu and fuzz (the fuzz targets, each
# for a few seconds on its corpus). A tree's tests run once the tree exists:
# scripts/setup.sh builds the cpu and gpu trees; the fuzz tree, which only the
# tests need, is built here when it is missing and clang++ is installed.
# Trees can be named: scripts/test.sh asan runs the AddressSanitizer tree.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KORVANE_TEST_JOBS:-$(nproc)}
trees=("$@")
[ ${#trees[@]} -gt 0 ] || trees=(cpu gpu fuzz)
status=0
for tree in "${trees[@]}"; do
  if [ ! -f "build/$tree/CTestTestfile.cmake" ] && [ "$tree" = fuzz ] && command -v clang++ >/dev/null 2>&1; then
    echo "== build/fuzz is missing: building it (only the tests need it)"
    start=$SECONDS
    bash scripts/build.sh fuzz || status=1
    echo "test.sh: building build/fuzz took $((SECONDS - start))s"
  fi
  if [ ! -f "build/$tree/CTestTestfile.cmake" ]; then
    echo "== build/$tree is not built: its tests do not run (scripts/build.sh $tree builds it)"
    continue
  fi
  echo "== tests of build/$tree"
  start=$SECONDS
  ctest --test-dir "build/$tree" --output-on-failure -j "$jobs" --timeout 900 || status=1
  echo "test.sh: tests of build/$tree took $((SECONDS - start))s"
done
exit $status
