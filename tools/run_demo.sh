#!/usr/bin/env bash
# The main job: evaluate a NEP model on structures. Builds the cpu variant
# (device code on the CPU device layer), writes a small model of the
# project's own, registers the CUDA engine, loads the model and evaluates
# energies, forces and virials of a few B2 crystals through the C interface.
# With a model file as second argument the demo evaluates that model instead
# (its first two element types make up the crystals).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
model=${2:-}
"$root/tools/build_cpu.sh" "$build" quorvel_demo
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
if [ -z "$model" ]; then
  model="$work/nep.txt"
  python3 "$root/tools/model_writer/nep_model_writer.py" --variant nep4 --types Mo Si \
    --n-max 4 4 --basis-size 8 8 --l-max 4 2 1 --neurons 30 --seed 1 -o "$model"
fi
"$build/tools/demo/quorvel_demo" cuda "$model"
