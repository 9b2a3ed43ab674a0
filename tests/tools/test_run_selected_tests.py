"""tools/run_selected_tests.py on a stand-in GoogleTest binary: a filter
that selects no test that runs must fail the step."""

import importlib.util
import os
import stat
import sys
import tempfile
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
spec = importlib.util.spec_from_file_location("run_selected_tests",
                                              os.path.join(ROOT, "tools", "run_selected_tests.py"))
rst = importlib.util.module_from_spec(spec)
spec.loader.exec_module(rst)

# A GoogleTest binary as far as the tool sees one: it matches its tests
# against --gtest_filter (':'-separated patterns, '*' wildcards), writes the
# JSON report GoogleTest 1.12 writes and exits 0 however many tests ran.
# Tests named Skipped* are skipped; FAIL_EXIT makes it exit 1; NO_REPORT
# makes it write no report.
FAKE_GTEST = textwrap.dedent('''\
    import fnmatch, json, os, sys
    TESTS = [("SharedHandle", "TwoThreads"), ("SharedHandle", "SkippedWithoutDevice"),
             ("Cancellation", "FlagHoldsUntilReset"), ("Parser", "ReadsNumbers")]
    args = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--gtest_"))
    patterns = args["gtest_filter"].split(":")
    selected = [t for t in TESTS if any(fnmatch.fnmatchcase("%s.%s" % t, p) for p in patterns)]
    suites = {}
    for suite, name in selected:
        result = "SKIPPED" if name.startswith("Skipped") else "COMPLETED"
        suites.setdefault(suite, []).append({"name": name, "status": "RUN", "result": result})
    report = {"tests": len(selected),
              "testsuites": [{"name": s, "testsuite": t} for s, t in suites.items()]}
    if not os.environ.get("NO_REPORT"):
        with open(args["gtest_output"][len("json:"):], "w") as handle:
            json.dump(report, handle)
    sys.exit(1 if os.environ.get("FAIL_EXIT") else 0)
    ''')


@pytest.fixture(scope="module")
def fake_gtest():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "fake_gtest")
        with open(path, "w") as handle:
            handle.write("#!%s\n" % sys.executable + FAKE_GTEST)
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        yield path


@pytest.mark.parametrize("test_filter, environment, status, message", [
    ("SharedHandle.*:Cancellation.*", {}, 0, "2 tests of fake_gtest ran"),
    ("*", {}, 0, "3 tests of fake_gtest ran"),
    ("SharedHandles.*:Cancelation.*", {}, 1, "selects no test"),        # renamed tests
    ("SharedHandle.Skipped*", {}, 1, "selects no test"),                 # only a skipped test
    ("SharedHandle.*", {"FAIL_EXIT": "1"}, 1, ""),                       # a failing test
    ("SharedHandle.*", {"NO_REPORT": "1"}, 1, "wrote no readable test report"),
])
def test_the_step_fails_unless_selected_tests_ran_and_passed(fake_gtest, capsys, monkeypatch, test_filter,
                                                             environment, status, message):
    for name in ("FAIL_EXIT", "NO_REPORT"):
        monkeypatch.delenv(name, raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    assert rst.run(fake_gtest, test_filter) == status
    assert message in capsys.readouterr().out


def test_usage_without_a_filter_is_an_error(capsys):
    assert rst.main(["run_selected_tests.py", "binary"]) == 2
    assert "Usage:" in capsys.readouterr().err
