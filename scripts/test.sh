#!/usr/bin/env bash
# Runs every test of the build trees (build them first with scripts/build.sh);
# in build/fuzz these are the fuzz targets, each for a few seconds on its corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KORVANE_TEST_JOBS:-$(nproc)}
status=0
for tree in cpu gpu fuzz; do
  [ -f "build/$tree/CTestTestfile.cmake" ] || continue
  echo "== tests of build/$tree"
  ctest --test-dir "build/$tree" --output-on-failure -j "$jobs" --timeout 900 || status=1
done
exit $status
