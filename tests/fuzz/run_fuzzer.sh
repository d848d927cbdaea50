#!/usr/bin/env bash
# Runs one fuzz target from its seed corpus for a bounded time:
#   run_fuzzer.sh TARGET CORPUS SECONDS [libFuzzer options...]
# Every input of CORPUS runs first; what the run finds goes to a scratch corpus
# that is removed afterwards, and a crash input to the scratch folder's crashes/
# (its path is printed). Standard output (the log lines) is closed.
set -euo pipefail
target=$1 corpus=$2 seconds=$3
shift 3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/new" "$scratch/crashes"
status=0
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 -print_final_stats=1 \
  -artifact_prefix="$scratch/crashes/" "$@" "$scratch/new" "$corpus" || status=$?
if [ "$status" -ne 0 ]; then
  for f in "$scratch"/crashes/*; do
    [ -e "$f" ] || continue
    echo "run_fuzzer: failing input $(basename "$f") (base64): $(base64 -w0 "$f")"
  done
fi
exit "$status"
