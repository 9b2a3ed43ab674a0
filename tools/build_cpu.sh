#!/usr/bin/env bash
# Sets the machine up and builds the cpu variant (device code on the CPU
# device layer). Usage: tools/build_cpu.sh <build-dir> [target...]
# QUORVEL_BUILD_JOBS: parallel compile jobs (default: all cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1; shift
"$root/tools/bootstrap.sh"
launcher=(); command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DQUORVEL_DEVICE_RUNTIME=cpu "${launcher[@]}" >/dev/null
targets=(); for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build" -j"${QUORVEL_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
