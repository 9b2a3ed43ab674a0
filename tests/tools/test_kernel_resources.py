"""tools/kernel_resources.py on small made-up device code and launch logs:
a launch check that checked nothing must fail."""

import importlib.util
import os
import pathlib
import stat
import tempfile
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
spec = importlib.util.spec_from_file_location("kernel_resources", os.path.join(ROOT, "tools", "kernel_resources.py"))
kr = importlib.util.module_from_spec(spec)
spec.loader.exec_module(kr)

# Two library kernels of a hot stage and one of a cold one; the second hot
# kernel is a template instance (the same name once demangled).
RADIAL = "_ZN7quorvel6device12_GLOBAL__N_113radial_kernelILi4EEEvPKf"
RADIAL_8 = "_ZN7quorvel6device12_GLOBAL__N_113radial_kernelILi8EEEvPKf"
ZBL = "_ZN7quorvel6device10zbl_kernelEPKf"
SCATTER = "_ZN7quorvel6device14scatter_kernelEPf"
MODULE = "/build/libquorvel.so"
OFFSETS = {0x1000: RADIAL, 0x2000: ZBL, 0x3000: SCATTER}


def resource_usage(arch, functions):
    lines = ["Fatbin elf code:", "================", "arch = %s" % arch, "", "Resource usage:", " Common:",
             "  GLOBAL:0"]
    for name, regs, shared in functions:
        lines += [" Function %s:" % name,
                  "  REG:%d STACK:0 SHARED:%d LOCAL:0 CONSTANT[0]:400 TEXTURE:0 SURFACE:0 SAMPLER:0" % (regs, shared)]
    return "\n".join(lines) + "\n"


def ptxas_report(arch, functions, spill=0):
    lines = []
    for name, _, _ in functions:
        lines += ["ptxas info    : Compiling entry function '%s' for '%s'" % (name, arch),
                  "ptxas info    : Function properties for %s" % name,
                  "    0 bytes stack frame, %d bytes spill stores, %d bytes spill loads" % (spill, spill)]
    return lines


def device_code(regs=32, hot=((RADIAL, "radial_force.cu"), (RADIAL_8, "radial_force.cu"), (ZBL, "zbl_force.cu"))):
    kernels = {}
    objects = [(name, source) for name, source in hot] + [(SCATTER, "device_output.cu")]
    for arch in ("sm_60", "sm_89"):
        for name, source in objects:
            functions = [(name, regs, 0)]
            kr.parse_resource_usage(resource_usage(arch, functions), source, kernels)
            kr.parse_ptxas_report(ptxas_report(arch, functions), kernels)
    return kernels


def log_line(offset, block=(128, 1, 1), dynamic=0, limit=48 * 1024, module=MODULE):
    return "%s\t%#x\t%d\t%d\t%d\t%d\t%d\n" % ((module, offset) + tuple(block) + (dynamic, limit))


GOOD_LOG = [log_line(0x1000), log_line(0x1000, (256, 1, 1)), log_line(0x2000, (64, 1, 1)), log_line(0x3000)]


def symbol(module, offset):
    return OFFSETS.get(offset) if module == MODULE else None


def check(lines, kernels=None):
    kernels = kernels if kernels is not None else device_code()
    shapes, problems = kr.read_launch_log(lines, symbol)
    demangled = {k["mangled"]: k["mangled"].split("ILi")[0] for k in kernels.values()}
    report, launch_problems = kr.check_launches(kernels, {}, shapes, demangled)
    return report, problems + launch_problems


def test_a_good_log_passes_and_counts_its_checks():
    report, problems = check(GOOD_LOG)
    assert problems == []
    # 4 shapes of 3 kernels, each checked on both architectures.
    assert report[0].startswith("launch check: 3 kernels launched in 4 shapes, 8 ")


def test_device_code_figures_are_read_from_the_tools_output():
    kernels = device_code(regs=40)
    k = kernels[("sm_89", kr.normalized(RADIAL))]
    assert (k["regs"], k["source"], k["spill_st"], k["spill_ld"]) == (40, "radial_force.cu", 0, 0)
    max_threads = {}
    kr.parse_launch_bounds(".visible .entry %s(\n.maxntid 256, 1, 1\n{\n" % ZBL, max_threads)
    assert max_threads == {ZBL: 256}


@pytest.mark.parametrize("lines, fault", [
    ([], "the launch log is empty"),
    (["\n", "  \n"], "the launch log is empty"),
    (GOOD_LOG + ["garbage\n"], "line 5 cannot be read"),
    (GOOD_LOG + [log_line(0x1000).replace("\t128", "")], "line 5 cannot be read"),
    (GOOD_LOG + [log_line(0x1000).replace("0x1000", "0xzz")], "line 5 cannot be read"),
    (GOOD_LOG + [log_line(0x1000, (0, 1, 1))], "line 5 cannot be read"),
    (GOOD_LOG + [log_line(0x7f0000001000, module="?")], "launch of an unnamed kernel at ?+0x7f0000001000"),
    (GOOD_LOG + [log_line(0x4000)], "launch of an unnamed kernel at %s+0x4000" % MODULE),
    ([log_line(0x1000), log_line(0x3000)], "zbl_kernelEPKf [zbl_force.cu]: hot-stage kernel with no launched"),
    (GOOD_LOG[:1], "zbl_kernelEPKf [zbl_force.cu]: hot-stage kernel with no launched"),
    ([log_line(0x9000, module="/build/tests/cpu_device_tests")], "no launch of a library kernel was checked"),
    ([log_line(0x1000, limit=200 * 1024)], "no launch of a library kernel was checked"),
])
def test_a_log_that_checks_less_than_it_should_fails(lines, fault):
    _, problems = check(lines)
    assert any(fault in p for p in problems), problems


def test_an_uncalled_template_instance_is_checked_at_its_siblings_block():
    # RADIAL_8 is never launched: it is not reported unreached, and it is
    # checked at the block its launched sibling RADIAL ran.
    _, problems = check(GOOD_LOG)
    assert not any("radial_kernel" in p for p in problems)
    # 129 registers: 4352 per warp, 16 warps of a 512-thread block need 69632.
    _, problems = check(GOOD_LOG + [log_line(0x1000, (512, 1, 1))], device_code(regs=129))
    launched = [p for p in problems if "(block 512x1x1) need 69632" in p]
    sibling = [p for p in problems if "largest block of its launched siblings) need 69632" in p]
    assert len(launched) == 2 and len(sibling) == 2, problems  # one per architecture


@pytest.mark.parametrize("regs, block, dynamic, limit, fault", [
    (64, (1024, 1, 1), 0, 48 * 1024, None),  # 64 registers x 1024 threads: exactly 65536
    (65, (1024, 1, 1), 0, 48 * 1024, "need 73728 registers, more than 65536"),
    (32, (32, 33, 1), 0, 48 * 1024, "more than 1024 (any GPU)"),
    (32, (128, 1, 1), 48 * 1024, 48 * 1024, None),
    (32, (128, 1, 1), 49 * 1024, 48 * 1024, "exceed 49152 bytes"),
    (32, (128, 1, 1), 70 * 1024, 60 * 1024, "exceed the kernel's limit"),
])
def test_launch_shapes_that_do_not_fit_fail(regs, block, dynamic, limit, fault):
    _, problems = check(GOOD_LOG + [log_line(0x1000, block, dynamic, limit)], device_code(regs=regs))
    if fault is None:
        assert problems == []
    else:
        assert any(fault in p for p in problems), problems


def test_spills_in_a_hot_stage_and_missing_reports_fail():
    kernels = device_code()
    kernels[("sm_60", kr.normalized(ZBL))]["spill_st"] = 8
    _, problems = check(GOOD_LOG, kernels)
    assert any("ZBL stage kernel spills (8 bytes stored" in p for p in problems)
    kernels[("sm_60", kr.normalized(ZBL))]["spill_st"] = None
    _, problems = check(GOOD_LOG, kernels)
    assert any(p.startswith("no ptxas report for 1 hot kernels") for p in problems)


def test_anonymous_namespaces_of_either_compiler_match():
    anonymous = "_GLOBAL__N__8a3b2c1d_15_radial_force_cu_1a2b3c4d"
    nvcc = "_ZN7quorvel6device%d%s13radial_kernelILi4EEEvPKf" % (len(anonymous), anonymous)
    assert kr.normalized(nvcc) == RADIAL
    assert kr.normalized(ZBL) == ZBL


@pytest.fixture
def work():
    with tempfile.TemporaryDirectory(prefix="kernel_resources_") as folder:
        yield pathlib.Path(folder)


@pytest.fixture
def gpu_build(work, monkeypatch):
    """A build folder as the GPU build leaves it, with a stand-in cuobjdump."""
    build = work / "build"
    objects = build / "CMakeFiles" / "quorvel_objects.dir" / "cuda_backend"
    objects.mkdir(parents=True)
    sources = {"radial_force.cu": [RADIAL, RADIAL_8], "zbl_force.cu": [ZBL], "device_output.cu": [SCATTER]}
    for source, names in sources.items():
        obj = objects / (source + ".o")
        obj.write_text(source)
        functions = [(n, 32, 0) for n in names]
        (objects / (source + ".o.ptxas.txt")).write_text(
            "\n".join(ptxas_report("sm_60", functions) + ptxas_report("sm_89", functions)) + "\n")
        (objects / (source + ".usage")).write_text(resource_usage("sm_60", functions) +
                                                   resource_usage("sm_89", functions))
    cuobjdump = build / "cuobjdump"
    cuobjdump.write_text(textwrap.dedent("""\
        #!/bin/sh
        case "$1" in
          --dump-resource-usage) cat "${2%.o}.usage" ;;
          --dump-ptx) ;;
        esac
        """))
    cuobjdump.chmod(cuobjdump.stat().st_mode | stat.S_IXUSR)
    (build / "CMakeCache.txt").write_text(
        "QUORVEL_DEVICE_RUNTIME:STRING=cuda\nQUORVEL_CUOBJDUMP:FILEPATH=%s\n" % cuobjdump)
    monkeypatch.setattr(kr, "ModuleSymbols", lambda: symbol)
    return build


@pytest.mark.parametrize("lines, status, last", [
    (GOOD_LOG, 0, "kernel resources: ok"),
    ([], 1, "the launch log is empty"),
    (GOOD_LOG + ["garbage\n"], 1, "cannot be read"),
])
def test_the_command_exits_with_the_checks_verdict(gpu_build, work, capsys, lines, status, last):
    log = work / "launches.tsv"
    log.write_text("".join(lines))
    assert kr.main(["--launches", str(log), str(gpu_build)]) == status
    out = capsys.readouterr().out
    assert last in out
    assert ("FAILED" in out) == (status != 0)


def test_the_command_refuses_a_missing_log_and_a_cpu_build(gpu_build, work, capsys):
    assert kr.main(["--launches", str(work / "none.tsv"), str(gpu_build)]) == 1
    assert "no launch log" in capsys.readouterr().err
    (gpu_build / "CMakeCache.txt").write_text("QUORVEL_DEVICE_RUNTIME:STRING=cpu\n")
    assert kr.main([str(gpu_build)]) == 2
    assert "is no GPU build" in capsys.readouterr().err
