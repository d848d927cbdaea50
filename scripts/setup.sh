#!/usr/bin/env bash
# Fresh machine: install dependencies, build both trees, then run korvane's
# default job, an offline dry run on the CPU device.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
if [ -x build/cpu/korvane ]; then
  exec build/cpu/korvane --dry-run
fi
exec build/gpu/korvane --version
