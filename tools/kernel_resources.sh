#!/usr/bin/env bash
# Prints, per kernel, the sm_89 resource use that ptxas reports: registers,
# spill stores and loads (bytes), static shared memory and stack frame
# (bytes). Dynamic shared memory is chosen per launch and not included.
# Each device source of the GPU build (cuda_backend/*.cu) is compiled again
# with its own build flags, for sm_89 only, with ptxas in verbose mode.
# Usage: tools/kernel_resources.sh [--full] [build-dir]
#   --full   print whole demangled kernel names (template arguments included)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
full=0
if [ "${1:-}" = "--full" ]; then full=1; shift; fi
build=${1:-$root/build-cuda}

if [ ! -f "$build/compile_commands.json" ] || ! grep -q 'QUORVEL_DEVICE_RUNTIME:STRING=cuda' "$build/CMakeCache.txt" 2>/dev/null; then
  "$root/tools/bootstrap.sh"
  cmake -S "$root" -B "$build" -G Ninja -DQUORVEL_DEVICE_RUNTIME=cuda >/dev/null
fi

python3 - "$build/compile_commands.json" "$full" <<'EOF'
import concurrent.futures, json, os, re, shlex, subprocess, sys, tempfile

commands_file, full = sys.argv[1], sys.argv[2] == "1"
entries = [e for e in json.load(open(commands_file)) if e["file"].endswith(".cu")]
if not entries:
    sys.exit("kernel_resources: no device sources in " + commands_file)

def sm89_command(entry, out):
    args = shlex.split(entry["command"])
    kept, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-gencode", "--generate-code", "-arch", "--gpu-architecture"):
            skip = True
            continue
        if a.startswith(("--generate-code=", "-gencode=", "-arch=", "--gpu-architecture=")):
            continue
        kept.append(a)
    return kept + ["--generate-code=arch=compute_89,code=[sm_89]", "-Xptxas=-v", "-o", out]

def compile_one(entry):
    with tempfile.TemporaryDirectory() as tmp:
        cmd = sm89_command(entry, os.path.join(tmp, "kernel.o"))
        run = subprocess.run(cmd, cwd=entry["directory"], capture_output=True, text=True)
    if run.returncode != 0:
        sys.stderr.write(run.stderr)
        raise SystemExit("kernel_resources: compiling %s failed" % entry["file"])
    return entry["file"], run.stderr

entry_re = re.compile(r"Compiling entry function '([^']+)' for 'sm_89'")
spill_re = re.compile(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads")
regs_re = re.compile(r"Used (\d+) registers")
smem_re = re.compile(r"(\d+) bytes smem")

rows = []
with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
    for path, log in pool.map(compile_one, entries):
        current = None
        for line in log.splitlines():
            m = entry_re.search(line)
            if m:
                current = {"file": os.path.basename(path), "mangled": m.group(1),
                           "stack": 0, "spill_st": 0, "spill_ld": 0, "regs": 0, "smem": 0}
                rows.append(current)
                continue
            if current is None:
                continue
            m = spill_re.search(line)
            if m:
                current["stack"], current["spill_st"], current["spill_ld"] = map(int, m.groups())
            m = regs_re.search(line)
            if m:
                current["regs"] = int(m.group(1))
                m = smem_re.search(line)
                current["smem"] = int(m.group(1)) if m else 0
                current = None

names = subprocess.run(["c++filt"], input="\n".join(r["mangled"] for r in rows),
                       capture_output=True, text=True).stdout.splitlines()
for r, name in zip(rows, names):
    if not full:
        # Drop template arguments and parameter lists: "ns::kernel<...>(...)" -> "ns::kernel".
        depth, short = 0, []
        for ch in name:
            if ch in "<(":
                depth += 1
            elif ch in ">)":
                depth -= 1
            elif depth == 0:
                short.append(ch)
        name = "".join(short).replace("void ", "")
    r["name"] = name

rows.sort(key=lambda r: (r["file"], r["name"]))
header = ("kernel", "file", "regs", "spill st", "spill ld", "smem", "stack")
table = [header] + [(r["name"], r["file"], str(r["regs"]), str(r["spill_st"]),
                     str(r["spill_ld"]), str(r["smem"]), str(r["stack"])) for r in rows]
widths = [max(len(row[i]) for row in table) for i in range(len(header))]
print("sm_89 kernel resources (registers per thread; spills, static shared memory and stack in bytes)")
for i, row in enumerate(table):
    print("  ".join(c.ljust(w) if j < 2 else c.rjust(w) for j, (c, w) in enumerate(zip(row, widths))))
    if i == 0:
        print("  ".join("-" * w for w in widths))
print("%d kernels" % len(rows))
EOF
