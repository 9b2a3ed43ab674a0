#!/usr/bin/env bash
# Resource use of every kernel in the GPU build's device code and, with
# --launches, the check that every launch of the cpu tests fits the GPU
# (tools/kernel_resources.py says how).
# Usage: tools/kernel_resources.sh [--full] [--launches FILE] [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=python3
[ -x "$root/.venv/bin/python" ] && python="$root/.venv/bin/python"
exec "$python" "$root/tools/kernel_resources.py" "$@"
