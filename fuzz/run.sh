#!/usr/bin/env bash
# Bounded fuzz run of the model-file reader: libFuzzer with AddressSanitizer
# (leak checks included) and UndefinedBehaviorSanitizer, built with clang.
#
# Usage: fuzz/run.sh [seconds]   (default 60)
#
# Seeds: the published models in QUORVEL_SHARED_DIR or in ../shared beside
# the checkout (when present), small models of every variant from
# tools/model_writer, and fuzz/regressions/. The
# regression inputs are first replayed one by one, then the fuzzer runs for
# the given time. Exits non-zero on any crash, leak, sanitizer report,
# timeout or oversized allocation, and when the fuzzer's statistics show no
# executed input (or none can be read); prints one summary line. A failing
# input is left in the work folder (printed); add it to fuzz/regressions/
# once fixed. Environment: CXX_FUZZ (clang++ to use), QUORVEL_FUZZ_WORK
# (work folder; default a fresh temporary one), QUORVEL_SHARED_DIR.
set -uo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
shared=""
for candidate in "${QUORVEL_SHARED_DIR:-}" "$root/../shared"; do
  if [ -n "$candidate" ] && [ -d "$candidate/models" ]; then shared=$(cd "$candidate" && pwd); break; fi
done
if [ -z "$shared" ]; then
  echo "model-file fuzz: no models/ in $root/../shared (beside the checkout) nor in QUORVEL_SHARED_DIR" \
       "('${QUORVEL_SHARED_DIR:-}'): seeding with the model writer's models only" >&2
fi
cxx=${CXX_FUZZ:-clang++}
work=${QUORVEL_FUZZ_WORK:-$(mktemp -d -t quorvel-fuzz.XXXXXX)}
mkdir -p "$work/seeds" "$work/corpus" "$work/artifacts"
python=python3
[ -x "$root/.venv/bin/python" ] && python="$root/.venv/bin/python"

summary() { echo "model-file fuzz: $*"; }

binary="$work/model_file_fuzzer"
if ! "$cxx" -std=c++17 -g -O1 -fno-omit-frame-pointer \
      -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
      -D_GLIBCXX_ASSERTIONS -D_GLIBCXX_SANITIZE_VECTOR=1 \
      -I"$root" "$root/fuzz/model_file_fuzzer.cpp" \
      "$root/cuda_backend/model_protocol.cpp" "$root/cuda_backend/model_file.cpp" \
      -o "$binary" 2>"$work/build.log"; then
  cat "$work/build.log" >&2
  summary "FAILED to build the fuzz target with $cxx"
  exit 2
fi

# Seed corpus.
if [ -n "$shared" ]; then
  for model in "$shared"/models/*/nep.txt "$shared"/refdata/*/nep.txt; do
    [ -f "$model" ] || continue
    cp "$model" "$work/seeds/$(basename "$(dirname "$model")").txt"
  done
fi
small="--n-max 2 1 --basis-size 3 3 --neurons 3 --max-neighbors 20 10"
writer="$root/tools/model_writer/nep_model_writer.py"
i=0
while read -r args; do
  i=$((i + 1))
  "$python" "$writer" $args $small --seed $i -o "$work/seeds/writer_$i.txt" || {
    summary "FAILED: model writer ($args)"; exit 2; }
done <<'SEEDS'
--variant nep4 --types H --l-max 4 2 0
--variant nep4 --types Cu Mo --l-max 2 1 1 1
--variant nep4_zbl --types Cu O
--variant nep4_zbl --flexible-zbl --types Cu O
--variant nep4_spin --spin-form counted --types Fe Co --spin-chiral 1 --spin-cutoff 4
--variant nep4_spin1 --spin-form uncounted --types Fe --spin-types Fe --spin-env-types Fe
--variant nep4_charge1 --types Na Cl
--variant nep4_zbl_charge3 --types Zr O
--variant nep5 --types H C O
--variant nep5_zbl --types Ti Mo --l-max 0
SEEDS

# Replay the inputs that once failed.
regressions=("$root"/fuzz/regressions/*)
replayed=0
if [ -e "${regressions[0]}" ]; then
  replayed=${#regressions[@]}
  if ! "$binary" -rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=10 "${regressions[@]}" >"$work/replay.log" 2>&1; then
    tail -n 40 "$work/replay.log" >&2
    summary "FAILED replaying fuzz/regressions (log: $work/replay.log)"
    exit 1
  fi
fi

"$binary" "$work/corpus" "$work/seeds" "$root/fuzz/regressions" \
  -dict="$root/fuzz/model_file.dict" -max_total_time="$seconds" -max_len=16384 \
  -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1 >"$work/fuzz.log" 2>&1
status=$?
runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/fuzz.log" | grep -o '[0-9]*$' | tail -n 1)
corpus=$(find "$work/corpus" -type f | wc -l)
if [ $status -ne 0 ]; then
  tail -n 60 "$work/fuzz.log" >&2
  summary "FAILED after ${runs:-?} runs (exit $status); failing input in $work/artifacts/, log $work/fuzz.log"
  exit 1
fi
# A run whose count cannot be read, or that ran no input, tested nothing.
if [ -z "$runs" ] || [ "$runs" -eq 0 ]; then
  tail -n 20 "$work/fuzz.log" >&2
  summary "FAILED: no executed inputs in the fuzzer's statistics (stat::number_of_executed_units" \
          "missing or 0 in $work/fuzz.log)"
  exit 1
fi
summary "ok, ${runs:-?} runs in ${seconds}s, $replayed regression inputs replayed, $corpus new corpus inputs"
[ -z "${QUORVEL_FUZZ_WORK:-}" ] && rm -rf "$work"
exit 0
