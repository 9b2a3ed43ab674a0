#!/usr/bin/env bash
# Builds the cpu variant (device code on the CPU device layer) and runs every
# test. Usage: tools/run_tests.sh [build-dir]
# QUORVEL_BUILD_JOBS: parallel compile and test jobs (default: all cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
"$root/tools/build_cpu.sh" "$build"
ctest --test-dir "$build" --output-on-failure -j"${QUORVEL_BUILD_JOBS:-$(nproc)}"
