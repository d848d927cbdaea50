#!/usr/bin/env bash
# Configures and builds the trees: build/gpu (nvcc, real CUDA runtime),
# build/cpu (the same sources on the CPU device, where the tests run kernels)
# and build/fuzz (the CPU tree's parsers under clang's libFuzzer, AddressSanitizer
# and UBSan: the fuzz targets of tests/fuzz only). "asan" (named only) builds
# the CPU tree with AddressSanitizer into build/asan.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KORVANE_JOBS:-$(nproc)}
export PATH="/usr/local/cuda/bin:$PATH"

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_CUDA_COMPILER_LAUNCHER=ccache)
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
  # Clones in other folders (CI) hit the same cache entries: paths are hashed
  # relative to the checkout, and the working directory is left out.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi

trees=("$@")
if [ ${#trees[@]} -eq 0 ]; then
  trees=(cpu)
  if command -v nvcc >/dev/null 2>&1; then trees+=(gpu); fi
  if command -v clang++ >/dev/null 2>&1; then trees+=(fuzz); fi
fi

for tree in "${trees[@]}"; do
  options=()
  targets=()
  case "$tree" in
    cpu) device=cpu ;;
    gpu) device=cuda ;;
    asan) device=cpu; options=(-DKORVANE_ASAN=ON) ;;
    fuzz)
      device=cpu
      options=(-DKORVANE_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
      targets=(--target korvane_fuzzers) ;;
    *) echo "build.sh: unknown tree '$tree' (cpu, gpu, fuzz or asan)" >&2; exit 2 ;;
  esac
  start=$(date +%s)
  cmake -S . -B "build/$tree" -G Ninja -DKORVANE_DEVICE="$device" "${options[@]}" "${launcher[@]}" >/dev/null
  cmake --build "build/$tree" -j "$jobs" "${targets[@]}"
  echo "build.sh: build/$tree built in $(( $(date +%s) - start ))s"
done
