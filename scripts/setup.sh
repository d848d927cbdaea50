#!/usr/bin/env bash
# Fresh machine: install dependencies, build both trees, then run an offline
# dry run of the miner on the CPU device: a simulated CMP 170HX mining a small
# shape with the scalar integer backend (the full default shape is far too
# large for a CPU), twenty attempts with a status line after every fifth. xk stays
# off, so the forced backend mines this shape on whatever card
# KORVANE_SIM_DEVICES names: the CPU device's default card (compute capability
# 8.6) would otherwise mine the xk profile, which mines from a pool (the README
# shows it against the loopback test pool).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
export KORVANE_SIM_DEVICES="${KORVANE_SIM_DEVICES:-8.0:NVIDIA CMP 170HX:70}"
exec env TOVIN_XK_OFF=1 build/cpu/korvane --dry-run --force-backend cmp170hx-scalar \
  --m 256 --n 256 --k 1024 --max-attempts 20 --status-interval 5
