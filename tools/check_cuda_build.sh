#!/usr/bin/env bash
# Builds the GPU variant of libquorvel.so (device code compiled by nvcc) and
# checks with cuobjdump that it carries the device code it must:
#   CUDA 12 nvcc:  sm_60 and sm_89 machine code, compute_60 PTX
#   CUDA 13 nvcc:  sm_75 and sm_89 machine code, compute_75 PTX
#                  (CUDA 13 cannot target compute capability 6.0)
# Prints one summary line; exits non-zero when the build or the check fails.
# Usage: tools/check_cuda_build.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-cuda}

"$root/tools/bootstrap.sh"

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
            -DCMAKE_CUDA_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja -DQUORVEL_DEVICE_RUNTIME=cuda "${launcher[@]}" >/dev/null
cmake --build "$build" --target quorvel -j"$(nproc)"

lib="$build/libquorvel.so"
fail() { echo "cuda build check: FAILED: $*"; exit 1; }
[ -f "$lib" ] || fail "$lib was not built"

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" | head -n1; }
nvcc_version=$(cache_value QUORVEL_CUDA_COMPILER_VERSION)
[ -n "$nvcc_version" ] || fail "no CUDA compiler version in $build/CMakeCache.txt"
if [ "${nvcc_version%%.*}" -ge 13 ]; then base=75; else base=60; fi

cuobjdump=""
for candidate in "$root"/.venv/lib/python3*/site-packages/nvidia/*/bin/cuobjdump \
                 "$(command -v cuobjdump || true)" /usr/local/cuda/bin/cuobjdump; do
  if [ -n "$candidate" ] && [ -x "$candidate" ]; then cuobjdump=$candidate; break; fi
done
[ -n "$cuobjdump" ] || fail "cuobjdump not found (run tools/bootstrap.sh)"

# cuobjdump names embedded PTX after the virtual architecture's number
# ("libquorvel.1.sm_75.ptx" is compute_75 PTX).
elf=$("$cuobjdump" --list-elf "$lib" | sed -n 's/.*\.\(sm_[0-9a-z]*\)\.cubin$/\1/p' | sort -u)
ptx=$("$cuobjdump" --list-ptx "$lib" | sed -n 's/.*\.sm_\([0-9a-z]*\)\.ptx$/compute_\1/p' | sort -u)

missing=()
for want in "sm_$base" sm_89; do
  grep -qx "$want" <<<"$elf" || missing+=("$want machine code")
done
grep -qx "compute_$base" <<<"$ptx" || missing+=("compute_$base PTX")

found="machine code: $(echo $elf | tr ' ' ','); PTX: $(echo $ptx | tr ' ' ','); nvcc $nvcc_version"
if ((${#missing[@]})); then
  fail "libquorvel.so lacks $(IFS=,; echo "${missing[*]}") ($found)"
fi
echo "cuda build check: ok: libquorvel.so carries sm_$base and sm_89 machine code and compute_$base PTX ($found)"
