"""fuzz/run.sh with a stand-in compiler whose "fuzzer" writes a chosen log:
the step passes only when the fuzzer exits 0 and its statistics show a
positive count of executed inputs."""

import os
import stat
import subprocess
import sys
import tempfile
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUN = os.path.join(ROOT, "fuzz", "run.sh")

# The compiler as run.sh calls it: writes an executable to the path after -o.
# The executable stands in for libFuzzer: replaying inputs (arguments that
# are files) it exits 0; fuzzing, it prints FAKE_FUZZ_LOG and exits with
# FAKE_FUZZ_EXIT.
FAKE_CXX = textwrap.dedent('''\
    import os, stat, sys
    target = sys.argv[sys.argv.index("-o") + 1]
    with open(target, "w") as handle:
        handle.write("#!%s\\n" % sys.executable + FUZZER)
    os.chmod(target, os.stat(target).st_mode | stat.S_IXUSR)
    ''')
FAKE_FUZZER = textwrap.dedent('''\
    import os, sys
    if any(a.startswith("-max_total_time=") for a in sys.argv):
        sys.stdout.write(os.environ["FAKE_FUZZ_LOG"])
        sys.exit(int(os.environ.get("FAKE_FUZZ_EXIT", "0")))
    sys.exit(0)
    ''')

STATS = "#1000 DONE cov: 812 ft: 2411 corp: 301/1Mb exec/s: 16 rss: 90Mb\n"


@pytest.fixture(scope="module")
def fake_cxx():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "fake_cxx")
        with open(path, "w") as handle:
            handle.write("#!%s\n" % sys.executable + "FUZZER = %r\n" % FAKE_FUZZER + FAKE_CXX)
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        yield path


CASES = [
    # (label, fuzzer log, fuzzer exit status, run.sh exit status, summary start)
    ("runs counted", STATS + "stat::number_of_executed_units: 1234\nstat::peak_rss_mb: 90\n", 0, 0,
     "model-file fuzz: ok, 1234 runs in 1s"),
    ("no run count", STATS + "stat::peak_rss_mb: 90\n", 0, 1, "model-file fuzz: FAILED: no executed inputs"),
    ("no statistics at all", "", 0, 1, "model-file fuzz: FAILED: no executed inputs"),
    ("no input run", STATS + "stat::number_of_executed_units: 0\n", 0, 1,
     "model-file fuzz: FAILED: no executed inputs"),
    ("fuzzer failed", STATS + "stat::number_of_executed_units: 77\n", 1, 1, "model-file fuzz: FAILED after 77 runs"),
]


@pytest.mark.parametrize("label,log,fuzzer_exit,expected_exit,summary", CASES, ids=[c[0] for c in CASES])
def test_the_step_passes_only_on_counted_runs(fake_cxx, label, log, fuzzer_exit, expected_exit, summary):
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, CXX_FUZZ=fake_cxx, QUORVEL_FUZZ_WORK=work, FAKE_FUZZ_LOG=log,
                   FAKE_FUZZ_EXIT=str(fuzzer_exit))
        done = subprocess.run(["bash", RUN, "1"], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == expected_exit, label + ": " + done.stdout + done.stderr
    assert done.stdout.startswith(summary), label + ": " + done.stdout
