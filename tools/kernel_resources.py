#!/usr/bin/env python3
"""Resource use of every kernel in the GPU build's device code, per target
architecture, and (with --launches) the check that every launch the code
makes fits the GPU it runs on.

Figures come from the built device objects: registers per thread, static
shared memory, stack frame and local memory from cuobjdump
--dump-resource-usage; spill stores and loads from ptxas's report, which a
build configured with -DQUORVEL_CUDA_RESOURCE_REPORT=ON keeps beside each
object (tools/check_cuda_build.sh does).

Launch shapes come from the cpu build: run tests with
QUORVEL_CPU_DEVICE_LAUNCH_LOG=<file> and the CPU device layer appends every
distinct launch shape (kernel, block extents, dynamic shared memory, the
kernel's dynamic shared memory limit) to <file>. Kernels are matched by
their mangled names (the host compiler and nvcc both mangle the Itanium
way; only the names of anonymous namespaces differ and are set aside).
Every launch must fit on every architecture of the build:
  - registers: whole warps, each taking the thread's registers times 32
    rounded up to 256, at most 65536 per block;
  - threads: at most 1024 per block;
  - shared memory: static + dynamic at most 48 KiB, or, for a kernel whose
    dynamic limit was raised, that limit + static at most the opt-in maximum
    (48 KiB on sm_60, 99 KiB on sm_89);
  - no spill stores or loads in the kernels of the hot stages (descriptor
    core, network, radial, angular, ZBL, spin, neighbour search).
An instance of a kernel template that no launch reached is checked at the
largest block of its launched siblings (the same launch code picks its
shape). Launches sized for more opt-in shared memory than an architecture
has (the CPU device layer stands in for an 8.9 device) are not checked on
it: there the code picks another shape.

The launch check fails, besides a launch that does not fit, when it checked
nothing: an empty log, a line it cannot read, a launch the CPU device layer
could not name (logged with the module "?"), a launched kernel missing from
the device code, and a hot-stage kernel none of whose instances was
launched.

Usage: tools/kernel_resources.py [--full] [--launches FILE] [build-dir]
  --full       whole demangled kernel names (template arguments included)
  --launches   check the launches logged in FILE; exit 1 when one does not fit
  build-dir    a built GPU variant (default build-cuda-11.8)
"""

import argparse
import collections
import glob
import os
import re
import subprocess
import sys

HOT_SOURCES = {  # device sources of the hot stages
    "angular_descriptor.cu": "descriptor core", "ann_energy.cu": "network", "radial_force.cu": "radial",
    "angular_force.cu": "angular", "zbl_force.cu": "ZBL", "spin_onsite_descriptors.cu": "spin",
    "spin_onsite_forces.cu": "spin", "internal_neighbor_builder.cu": "neighbour search"}
REGISTERS_PER_BLOCK = 65536
REGISTER_UNIT = 256          # registers are given to a warp in units of 256
MAX_THREADS = 1024
DEFAULT_SHARED = 48 * 1024
OPTIN_SHARED = {"sm_60": 48 * 1024, "sm_75": 64 * 1024, "sm_89": 99 * 1024}
LIBRARY_PREFIX = "_ZN7quorvel"  # every kernel of the library is in namespace quorvel
UNNAMED_MODULE = "?"            # the CPU device layer's module field for a launch it could not name
LAUNCH_FIELDS = 7


class UsageError(Exception):
    """The check cannot run (no build, no tools, no log)."""


# --- mangled names ---

_anon_re = re.compile(r"(\d+)_GLOBAL__N_")
_anon_ident_re = re.compile(r"_GLOBAL__N_(1|_\w*_[0-9a-f]{8})$")


def normalized(mangled):
    """The mangled name with every anonymous namespace named as g++ names it."""
    out, pos = [], 0
    for m in _anon_re.finditer(mangled):
        if m.start() < pos:
            continue
        digits = m.group(1)
        for k in range(1, len(digits) + 1):  # the length prefix is the last k digits
            length = int(digits[-k:])
            start = m.start(1) + len(digits)
            ident = mangled[start:start + length]
            if _anon_ident_re.match(ident):
                out.append(mangled[pos:start - k] + "12_GLOBAL__N_1")
                pos = start + length
                break
    out.append(mangled[pos:])
    return "".join(out)


def demangle(names, full):
    """Readable names for mangled ones: without template and call arguments unless full."""
    names = sorted(set(names))
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True).stdout.splitlines()
    readable = {}
    for mangled, name in zip(names, out):
        if not full:
            name = name.replace("(anonymous namespace)::", "")
            depth, short = 0, []
            for ch in name:
                if ch in "<(":
                    depth += 1
                elif ch in ">)":
                    depth -= 1
                elif depth == 0:
                    short.append(ch)
            name = "".join(short).replace("void ", "")
        readable[mangled] = name
    for mangled in names:  # no c++filt: the mangled name stands
        readable.setdefault(mangled, mangled)
    return readable


# --- device code: cuobjdump per object, ptxas reports beside the objects ---

_usage_re = re.compile(r"^\s*Function (\S+):\s*$")
_field_re = re.compile(r"([A-Z]+(?:\[\d+\])?):(\d+)")


def parse_resource_usage(text, source, kernels):
    """Adds the kernels of one object's `cuobjdump --dump-resource-usage` to kernels."""
    arch, section, current = None, None, None
    for line in text.splitlines():
        if line.startswith("Fatbin "):
            section = line.split()[1]
        elif line.startswith("arch = "):
            arch = line.split("=")[1].strip()
        elif section == "elf":
            m = _usage_re.match(line)
            if m:
                current = m.group(1)
                continue
            if current and "REG:" in line:
                f = dict((k, int(v)) for k, v in _field_re.findall(line))
                kernels[(arch, normalized(current))] = {
                    "mangled": current, "source": source, "arch": arch, "regs": f.get("REG", 0),
                    "shared": f.get("SHARED", 0), "stack": f.get("STACK", 0), "local": f.get("LOCAL", 0),
                    "spill_st": None, "spill_ld": None}
                current = None


def parse_launch_bounds(ptx, max_threads):
    """Threads per block of each kernel's __launch_bounds__, from its PTX: a larger block is refused."""
    entry = None
    for line in ptx.splitlines():
        m = re.search(r"\.entry (\S+?)\(", line)
        if m:
            entry = m.group(1)
            continue
        m = re.match(r"\s*\.maxntid (\d+), (\d+), (\d+)", line)
        if m and entry:
            max_threads[normalized(entry)] = int(m.group(1)) * int(m.group(2)) * int(m.group(3))
        if line.startswith("{"):
            entry = None


_entry_re = re.compile(r"Compiling entry function '([^']+)' for '(sm_\w+)'")
_props_re = re.compile(r"Function properties for (\S+)")
_spill_re = re.compile(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads")


def parse_ptxas_report(lines, kernels):
    """Spill stores and loads of each kernel from ptxas's verbose report."""
    entry, props = None, None
    for line in lines:
        m = _entry_re.search(line)
        if m:
            entry = m.groups()
            continue
        m = _props_re.search(line)
        if m:
            props = m.group(1)
            continue
        m = _spill_re.search(line)
        if m and entry and props == entry[0]:
            k = kernels.get((entry[1], normalized(entry[0])))
            if k:
                k["spill_st"], k["spill_ld"] = int(m.group(2)), int(m.group(3))


def read_device_code(build, cuobjdump):
    """(kernels, max_threads) of every device object of a GPU build."""
    if not cuobjdump or not os.access(cuobjdump, os.X_OK):
        raise UsageError("no cuobjdump in the build's cache (QUORVEL_CUOBJDUMP)")
    objects = sorted(glob.glob(os.path.join(build, "CMakeFiles", "**", "*.cu.o"), recursive=True))
    if not objects:
        raise UsageError("no device objects under %s/CMakeFiles (build the library first)" % build)
    kernels, max_threads = {}, {}
    for obj in objects:
        source = os.path.basename(obj)[:-2]
        dump = subprocess.run([cuobjdump, "--dump-resource-usage", obj], capture_output=True, text=True)
        if dump.returncode != 0:
            raise UsageError("cuobjdump failed on %s: %s" % (obj, dump.stderr.strip()))
        parse_resource_usage(dump.stdout, source, kernels)
        ptx = subprocess.run([cuobjdump, "--dump-ptx", obj], capture_output=True, text=True).stdout
        parse_launch_bounds(ptx, max_threads)
        report = obj + ".ptxas.txt"
        if os.path.exists(report):
            with open(report) as f:
                parse_ptxas_report(f, kernels)
    if not kernels:
        raise UsageError("no kernels found in the device objects of " + build)
    return kernels, max_threads


def resource_table(build, kernels, demangled):
    def figure(v):
        return "?" if v is None else str(v)
    archs = sorted({a for a, _ in kernels})
    rows = sorted(kernels.values(), key=lambda k: (k["arch"], k["source"], demangled[k["mangled"]]))
    header = ("arch", "kernel", "source", "regs", "smem", "stack", "local", "spill st", "spill ld")
    table = [header] + [(k["arch"], demangled[k["mangled"]], k["source"], str(k["regs"]), str(k["shared"]),
                         str(k["stack"]), str(k["local"]), figure(k["spill_st"]), figure(k["spill_ld"]))
                        for k in rows]
    widths = [max(len(r[i]) for r in table) for i in range(len(header))]
    lines = ["kernel resources of %s (registers per thread; memory in bytes)" % build]
    for i, row in enumerate(table):
        lines.append("  ".join(c.ljust(w) if j < 3 else c.rjust(w) for j, (c, w) in enumerate(zip(row, widths))))
        if i == 0:
            lines.append("  ".join("-" * w for w in widths))
    lines.append("%d kernels on %s" % (len(rows) // max(len(archs), 1), ", ".join(archs)))
    return lines


# --- launches ---

class ModuleSymbols:
    """Module + offset -> mangled name, through the module's symbol table (nm)."""

    def __init__(self):
        self._tables = {}

    def __call__(self, module, offset):
        if module not in self._tables:
            table = {}
            nm = subprocess.run(["nm", "--defined-only", module], capture_output=True, text=True)
            for line in nm.stdout.splitlines():
                parts = line.split()
                if len(parts) == 3 and parts[1] in "tTW":
                    table.setdefault(int(parts[0], 16), parts[2])
            self._tables[module] = table
        return self._tables[module].get(offset)


def read_launch_log(lines, symbol):
    """Launch shapes per normalized kernel name, and the problems of the log itself.

    lines: the log's lines; symbol(module, offset): the mangled name or None.
    """
    shapes = collections.defaultdict(set)  # normalized name -> {(threads, block, dynamic, limit)}
    problems, unnamed = [], set()
    count = 0
    for number, line in enumerate(lines, 1):
        text = line.rstrip("\n")
        if not text.strip():
            continue
        count += 1
        fields = text.split("\t")
        try:
            if len(fields) != LAUNCH_FIELDS:
                raise ValueError("%d fields, not %d" % (len(fields), LAUNCH_FIELDS))
            module, offset = fields[0], int(fields[1], 16)
            bx, by, bz, dynamic, limit = map(int, fields[2:])
            if min(bx, by, bz) < 1 or min(dynamic, limit) < 0:
                raise ValueError("block or shared memory out of range")
        except ValueError as e:
            problems.append("launch log line %d cannot be read (%s): %r" % (number, e, text[:120]))
            continue
        name = None if module == UNNAMED_MODULE else symbol(module, offset)
        if name is None:
            unnamed.add("%s+%#x" % (module, offset))
            continue
        shapes[normalized(name)].add((bx * by * bz, "%dx%dx%d" % (bx, by, bz), dynamic, limit))
    if count == 0:
        problems.append("the launch log is empty (the cpu tests recorded no launch)")
    for where in sorted(unnamed):
        problems.append("launch of an unnamed kernel at %s" % where)
    return shapes, problems


def block_registers(regs, threads):
    per_warp = -(-regs * 32 // REGISTER_UNIT) * REGISTER_UNIT
    return -(-threads // 32) * per_warp


def check_launches(kernels, max_threads, shapes, demangled):
    """(report lines, problems) of the launches against the device code's figures."""
    archs = sorted({a for a, _ in kernels})
    problems = []
    # Kernels of the tests themselves (the layer's own checks) are not library code.
    test_kernels = sorted(n for n in shapes
                          if not n.startswith(LIBRARY_PREFIX) and not any((a, n) in kernels for a in archs))
    shapes = {n: s for n, s in shapes.items() if n not in test_kernels}
    checked, adapted, tightest = 0, collections.Counter(), (0, "", 0)
    for name, launches in sorted(shapes.items()):
        for arch in archs:
            k = kernels.get((arch, name))
            if k is None:
                pretty = demangle([name], True)[name]
                problems.append("%s: launched but not in the %s device code (mangled %s)" % (pretty, arch, name))
                continue
            label = "%s [%s, %s]" % (demangled[k["mangled"]], arch, k["source"])
            for threads, block, dynamic, limit in sorted(launches):
                if limit > OPTIN_SHARED.get(arch, DEFAULT_SHARED):
                    # The code sized this launch for the layer's device (8.9), whose
                    # opt-in shared memory the architecture lacks; on it the code
                    # chooses another shape.
                    adapted[arch] += 1
                    continue
                checked += 1
                registers = block_registers(k["regs"], threads)
                tightest = max(tightest, (registers, label, threads))
                if registers > REGISTERS_PER_BLOCK:
                    problems.append("%s: %d registers x %d threads (block %s) need %d registers, more than %d"
                                    % (label, k["regs"], threads, block, registers, REGISTERS_PER_BLOCK))
                bound = min(MAX_THREADS, max_threads.get(name, MAX_THREADS))
                if threads > bound:
                    problems.append("%s: block %s has %d threads, more than %d (%s)" % (
                        label, block, threads, bound, "launch bounds" if bound < MAX_THREADS else "any GPU"))
                if limit > DEFAULT_SHARED:
                    optin = OPTIN_SHARED.get(arch, DEFAULT_SHARED)
                    if k["shared"] + limit > optin:
                        problems.append("%s: %d bytes static + %d bytes dynamic shared memory limit exceed the "
                                        "%d bytes of %s" % (label, k["shared"], limit, optin, arch))
                    if dynamic > limit:
                        problems.append("%s: %d bytes dynamic shared memory exceed the kernel's limit of %d bytes"
                                        % (label, dynamic, limit))
                elif k["shared"] + dynamic > DEFAULT_SHARED:
                    problems.append("%s: %d bytes static + %d bytes dynamic shared memory (block %s) exceed %d bytes"
                                    % (label, k["shared"], dynamic, block, DEFAULT_SHARED))
    if checked == 0:
        problems.append("no launch of a library kernel was checked")

    # An instance of a kernel template that no launch reached is launched by the
    # same code as its siblings: it is checked at the largest block any launched
    # sibling had.
    sibling_threads = collections.defaultdict(int)
    for name, launches in shapes.items():
        for arch in archs:
            k = kernels.get((arch, name))
            if k:
                short = demangled[k["mangled"]]
                sibling_threads[short] = max([sibling_threads[short]] + [t for t, _, _, _ in launches])
                break
    inferred = 0
    for (arch, name), k in sorted(kernels.items()):
        threads = sibling_threads.get(demangled[k["mangled"]], 0)
        if name in shapes or not name.startswith(LIBRARY_PREFIX) or threads == 0:
            continue
        inferred += 1
        label = "%s [%s, %s]" % (demangled[k["mangled"]], arch, k["source"])
        registers = block_registers(k["regs"], threads)
        if registers > REGISTERS_PER_BLOCK:
            problems.append("%s: %d registers x %d threads (the largest block of its launched siblings) need %d "
                            "registers, more than %d" % (label, k["regs"], threads, registers, REGISTERS_PER_BLOCK))
        bound = max_threads.get(name, MAX_THREADS)
        if threads > bound:
            problems.append("%s: launch bounds of %d threads, but its launched siblings ran blocks of %d"
                            % (label, bound, threads))

    unreported, unreached = [], set()
    for (arch, name), k in sorted(kernels.items()):
        if k["source"] not in HOT_SOURCES:
            continue
        label = "%s [%s, %s]" % (demangled[k["mangled"]], arch, k["source"])
        if k["spill_st"] is None:
            unreported.append(label)
        elif k["spill_st"] or k["spill_ld"]:
            problems.append("%s: %s stage kernel spills (%d bytes stored, %d bytes loaded; %d registers, %d bytes "
                            "stack)" % (label, HOT_SOURCES[k["source"]], k["spill_st"], k["spill_ld"], k["regs"],
                                        k["stack"]))
        if name not in shapes and not sibling_threads.get(demangled[k["mangled"]]):
            unreached.add(demangled[k["mangled"]] + " [" + k["source"] + "]")
    if unreported:
        problems.append("no ptxas report for %d hot kernels (configure the build with "
                        "-DQUORVEL_CUDA_RESOURCE_REPORT=ON), e.g. %s" % (len(unreported), unreported[0]))
    for name in sorted(unreached):
        problems.append("%s: hot-stage kernel with no launched instance (no test launches it)" % name)

    report = ["launch check: %d kernels launched in %d shapes, %d (kernel, shape, architecture) checks"
              % (len(shapes), sum(len(v) for v in shapes.values()), checked)]
    if tightest[0]:
        report.append("most registers per block: %s at %d threads, %d of %d"
                      % (tightest[1], tightest[2], tightest[0], REGISTERS_PER_BLOCK))
    if inferred:
        report.append("kernel instances no launch reached, checked at their launched siblings' largest block: %d"
                      % inferred)
    if test_kernels:
        report.append("kernels of the tests themselves, not checked: %d" % len(test_kernels))
    for arch, n in sorted(adapted.items()):
        report.append("%s: %d launch shapes skipped, sized for more opt-in shared memory than %s has" % (arch, n, arch))
    return report, problems


def cache_value(build, key):
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                m = re.match(r"%s:[A-Z]*=(.*)$" % re.escape(key), line.rstrip("\n"))
                if m:
                    return m.group(1)
    except OSError:
        pass
    return None


def main(argv=None):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     usage="%(prog)s [--full] [--launches FILE] [build-dir]")
    parser.add_argument("--full", action="store_true", help="whole demangled kernel names")
    parser.add_argument("--launches", metavar="FILE", help="check the launches logged in FILE")
    parser.add_argument("build", nargs="?", default=os.path.join(root, "build-cuda-11.8"), help="a built GPU variant")
    args = parser.parse_args(argv)
    try:
        if cache_value(args.build, "QUORVEL_DEVICE_RUNTIME") != "cuda":
            print("kernel_resources: %s is no GPU build (tools/check_cuda_build.sh builds one)" % args.build,
                  file=sys.stderr)
            return 2
        kernels, max_threads = read_device_code(args.build, cache_value(args.build, "QUORVEL_CUOBJDUMP"))
        demangled = demangle([k["mangled"] for k in kernels.values()], args.full)
        print("\n".join(resource_table(args.build, kernels, demangled)))
        if not args.launches:
            return 0
        if not os.path.exists(args.launches):
            raise UsageError("no launch log %s (run the cpu tests with QUORVEL_CPU_DEVICE_LAUNCH_LOG set)"
                             % args.launches)
        with open(args.launches) as f:
            shapes, problems = read_launch_log(f, ModuleSymbols())
    except UsageError as e:
        print("kernel_resources: %s" % e, file=sys.stderr)
        return 1
    report, launch_problems = check_launches(kernels, max_threads, shapes, demangled)
    problems += launch_problems
    print()
    print("\n".join(report))
    if problems:
        print("kernel resources: FAILED (%d):" % len(problems))
        for p in problems:
            print("  " + p)
        return 1
    archs = sorted({a for a, _ in kernels})
    print("kernel resources: ok: every launch fits %s; no spills in the hot stages" % " and ".join(archs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
