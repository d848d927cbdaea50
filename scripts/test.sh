#!/usr/bin/env bash
# Runs every test of the build trees: cpu, gpu and fuzz (the fuzz targets, each
# for a few seconds on its corpus). A tree's tests run once the tree exists:
# scripts/setup.sh builds them all; a missing fuzz tree (which only the tests
# need) is built here when clang++ is installed, before any tests start: a
# build beside them would take the cores their timed tests need.
# Trees can be named: scripts/test.sh asan runs the AddressSanitizer tree.
# The trees' tests run at the same time; each tree's output follows when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KORVANE_TEST_JOBS:-$(nproc)}
trees=("$@")
[ ${#trees[@]} -gt 0 ] || trees=(cpu gpu fuzz)
status=0
for tree in "${trees[@]}"; do
  if [ ! -f "build/$tree/CTestTestfile.cmake" ] && [ "$tree" = fuzz ] && command -v clang++ >/dev/null 2>&1; then
    echo "== build/fuzz is missing: building it before the tests start (only the tests need it)"
    start=$SECONDS
    bash scripts/build.sh fuzz || status=1
    echo "test.sh: building build/fuzz took $((SECONDS - start))s"
  fi
done
# The trees' tests run side by side (each tree's output is printed whole when
# it ends): the gpu tree's few long tests overlap the cpu tree's many short ones.
pids=()
runs=()
for tree in "${trees[@]}"; do
  if [ ! -f "build/$tree/CTestTestfile.cmake" ]; then
    echo "== build/$tree is not built: its tests do not run (scripts/build.sh $tree builds it)"
    continue
  fi
  (
    start=$SECONDS
    rc=0
    ctest --test-dir "build/$tree" --output-on-failure -j "$jobs" --timeout 900 > "build/$tree/test-run.log" 2>&1 || rc=1
    echo "test.sh: tests of build/$tree took $((SECONDS - start))s" >> "build/$tree/test-run.log"
    exit $rc
  ) &
  pids+=($!)
  runs+=("$tree")
done
for i in "${!pids[@]}"; do
  rc=0
  wait "${pids[$i]}" || rc=1
  echo "== tests of build/${runs[$i]}"
  cat "build/${runs[$i]}/test-run.log"
  [ "$rc" = 0 ] || status=1
done
exit $status
