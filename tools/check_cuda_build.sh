#!/usr/bin/env bash
# Builds the GPU variant of libquorvel.so (device code compiled by nvcc) and
# checks with cuobjdump that it carries exactly the device code it must:
#   --toolkit debian   Debian's CUDA 11.8 (installed by tools/install_cuda_11_8.sh):
#                      sm_60 and sm_89 machine code, compute_60 PTX
#   --toolkit newest   the preinstalled nvcc (CUDA 13, which cannot target 6.0):
#                      sm_75 and sm_89 machine code, compute_75 PTX
# Keeps ptxas's per-kernel report for tools/kernel_resources.sh. Also
# compiles and links the LAMMPS pair style (tests/lammps_client) against the
# GPU library, as a GPU user of the pair style compiles it (under CI=true a
# machine without LAMMPS fails the check).
# Prints one summary line; exits non-zero when the build or the check fails.
# Usage: tools/check_cuda_build.sh [--toolkit debian|newest] [build-dir]
#   default: --toolkit newest, build-dir build-cuda (build-cuda-11.8 for debian)
#   QUORVEL_BUILD_JOBS  parallel compile jobs (default: all cores)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
toolkit=newest
if [ "${1:-}" = "--toolkit" ]; then toolkit=${2:?--toolkit needs debian or newest}; shift 2; fi
case "$toolkit" in
  debian) build=${1:-$root/build-cuda-11.8}; toolkit_option=debian ;;
  newest) build=${1:-$root/build-cuda}; toolkit_option="" ;;
  *) echo "check_cuda_build: --toolkit must be debian or newest, not '$toolkit'" >&2; exit 2 ;;
esac

"$root/tools/bootstrap.sh"
if [ "$toolkit" = debian ]; then "$root/tools/install_cuda_11_8.sh" >/dev/null; fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
            -DCMAKE_CUDA_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja -DQUORVEL_DEVICE_RUNTIME=cuda \
      -DQUORVEL_CUDA_TOOLKIT="$toolkit_option" -DQUORVEL_CUDA_RESOURCE_REPORT=ON "${launcher[@]}" >/dev/null
targets=(--target quorvel)
if ninja -C "$build" -t query quorvel_lmp >/dev/null 2>&1; then
  targets+=(--target quorvel_pair_style --target quorvel_lmp)
elif [ "${CI:-}" = true ]; then
  echo "cuda build check: FAILED: no LAMMPS pair style target (LAMMPS or MPI not found)"; exit 1
else
  echo "cuda build check: LAMMPS or MPI not found: the pair style is not compiled"
fi
cmake --build "$build" "${targets[@]}" -j"${QUORVEL_BUILD_JOBS:-$(nproc)}"

lib="$build/libquorvel.so"
fail() { echo "cuda build check: FAILED: $*"; exit 1; }
[ -f "$lib" ] || fail "$lib was not built"

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" | head -n1; }
nvcc_version=$(cache_value QUORVEL_CUDA_COMPILER_VERSION)
[ -n "$nvcc_version" ] || fail "no CUDA compiler version in $build/CMakeCache.txt"
case "$toolkit:$nvcc_version" in
  debian:11.8.*) base=60 ;;
  newest:1[3-9].*) base=75 ;;
  newest:*) base=60 ;;
  *) fail "--toolkit $toolkit built with nvcc $nvcc_version" ;;
esac
cuobjdump=$(cache_value QUORVEL_CUOBJDUMP)
[ -x "$cuobjdump" ] || fail "cuobjdump not found (QUORVEL_CUOBJDUMP='$cuobjdump'; run tools/bootstrap.sh)"

# cuobjdump names embedded PTX after the virtual architecture's number
# ("libquorvel.1.sm_75.ptx" is compute_75 PTX).
elf=$("$cuobjdump" --list-elf "$lib" | sed -n 's/.*\.\(sm_[0-9a-z]*\)\.cubin$/\1/p' | sort -u)
ptx=$("$cuobjdump" --list-ptx "$lib" | sed -n 's/.*\.sm_\([0-9a-z]*\)\.ptx$/compute_\1/p' | sort -u)
found="machine code: $(echo $elf | tr ' ' ','); PTX: $(echo $ptx | tr ' ' ','); nvcc $nvcc_version"
want_elf=$(printf '%s\n' "sm_$base" sm_89 | sort -u)
if [ "$elf" != "$want_elf" ] || [ "$ptx" != "compute_$base" ]; then
  fail "libquorvel.so must carry exactly sm_$base and sm_89 machine code and compute_$base PTX ($found)"
fi
echo "cuda build check: ok: libquorvel.so carries sm_$base and sm_89 machine code and compute_$base PTX, nothing else ($found)"
