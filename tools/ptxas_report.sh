#!/usr/bin/env bash
# Compiler launcher of the GPU build's device sources (set by QuorvelCuda.cmake
# when QUORVEL_CUDA_RESOURCE_REPORT is on): runs the compile command given as
# its arguments, keeps what ptxas reports per kernel (registers, stack frame,
# spill stores and loads, shared memory) in <object>.ptxas.txt for
# tools/kernel_resources.sh, and passes every other diagnostic through.
set -uo pipefail
out=""; prev=""
for a in "$@"; do
  [ "$prev" = "-o" ] && out=$a
  prev=$a
done
log=$(mktemp)
"$@" 2>"$log"
status=$?
report='^ptxas info|^ +[0-9]+ bytes stack frame'
grep -Ev "$report" "$log" >&2
if [ -n "$out" ] && [ "$status" -eq 0 ]; then
  grep -E "$report" "$log" >"$out.ptxas.txt"
fi
rm -f "$log"
exit "$status"
