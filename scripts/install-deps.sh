#!/usr/bin/env bash
# Installs what korvane needs to build and test on a fresh Debian machine.
# Idempotent: a machine that already has everything returns in a few seconds.
set -euo pipefail

apt_packages=(build-essential cmake ninja-build ccache pkg-config libssl-dev openssl
              librust-blake3-dev b3sum libgtest-dev googletest python3 python3-pip
              clang libclang-rt-dev)
pip_packages=("nvidia-cutlass==4.2.0.0" "nvidia-cuda-cccl==13.0.85" "blake3")

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: apt packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

py=${PYTHON:-python3}
need_pip=0
"$py" -c "import blake3" 2>/dev/null || need_pip=1
"$py" -c "import nvidia.cu13, os; assert os.path.isfile(os.path.join(list(nvidia.cu13.__path__)[0], 'include', 'cccl', 'cuda', 'std', 'utility'))" 2>/dev/null || need_pip=1
"$py" -c "import cutlass_library, os; assert os.path.isdir(os.path.join(os.path.dirname(cutlass_library.__file__), 'source', 'include', 'cute'))" 2>/dev/null || need_pip=1
if [ "$need_pip" = 1 ]; then
  echo "install-deps: pip packages: ${pip_packages[*]}"
  "$py" -m pip install -q --disable-pip-version-check "${pip_packages[@]}"
fi

nvcc_bin=$(command -v nvcc || echo /usr/local/cuda/bin/nvcc)
if [ ! -x "$nvcc_bin" ]; then
  echo "install-deps: the CUDA toolkit (nvcc) is not installed; the GPU build will be skipped" >&2
else
  # GPU tools from PyPI: the CUDA 12 ptxas that assembles the compute
  # capability 7.0 images (CUDA 13 cannot), and cuobjdump and nvdisasm of the
  # toolkit's major version for scripts/kernel-report.
  major=$("$nvcc_bin" --version | sed -n 's/.*release \([0-9]*\)\..*/\1/p')
  purelib=$("$py" -c "import sysconfig; print(sysconfig.get_paths()['purelib'])")
  gpu_pip=()
  [ -x "$purelib/nvidia/cuda_nvcc/bin/ptxas" ] || gpu_pip+=("nvidia-cuda-nvcc-cu12==12.9.86")
  [ -x "$purelib/nvidia/cu$major/bin/cuobjdump" ] || gpu_pip+=("nvidia-cuda-cuobjdump==$major.*")
  [ -x "$purelib/nvidia/cu$major/bin/nvdisasm" ] || gpu_pip+=("nvidia-cuda-nvdisasm==$major.*")
  if [ ${#gpu_pip[@]} -gt 0 ]; then
    echo "install-deps: pip packages: ${gpu_pip[*]}"
    "$py" -m pip install -q --disable-pip-version-check "${gpu_pip[@]}"
  fi
fi
echo "install-deps: ok"
