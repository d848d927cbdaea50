#!/usr/bin/env bash
# Fresh machine: install dependencies, build what the program needs (the cpu
# tree, and the gpu tree where nvcc is installed), then run an offline dry run
# of the miner on the CPU device: a simulated CMP 170HX mining a small shape
# with the scalar integer backend (the full default shape is far too large for
# a CPU), twenty attempts with a status line after every fifth. xk stays off, so the
# forced backend mines this shape on whatever card KORVANE_SIM_DEVICES names:
# the CPU device's default card (compute capability 8.6) would otherwise mine
# the xk profile, which mines from a pool (the README shows it against the
# loopback test pool). The fuzz tree, which only the tests need, is built here
# too where clang++ is installed, so that the first scripts/test.sh runs tests
# alone rather than beside a build.
set -euo pipefail
cd "$(dirname "$0")/.."

# Runs one step and says how long it took.
step() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "setup.sh: $name took $((SECONDS - start))s"
}

trees=(cpu)
step install-deps bash scripts/install-deps.sh
if command -v nvcc >/dev/null 2>&1 || [ -x /usr/local/cuda/bin/nvcc ]; then trees+=(gpu); fi
if command -v clang++ >/dev/null 2>&1; then trees+=(fuzz); fi
step "build (${trees[*]})" bash scripts/build.sh "${trees[@]}"
export KORVANE_SIM_DEVICES="${KORVANE_SIM_DEVICES:-8.0:NVIDIA CMP 170HX:70}"
step "dry run" env TOVIN_XK_OFF=1 build/cpu/korvane --dry-run --force-backend cmp170hx-scalar \
  --m 256 --n 256 --k 1024 --max-attempts 20 --status-interval 5
