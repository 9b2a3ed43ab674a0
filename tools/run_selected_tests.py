#!/usr/bin/env python3
"""Runs a GoogleTest binary on the tests a filter selects, and fails when the
filter selects none.

GoogleTest 1.12 (the installed version, which has no
--gtest_fail_if_no_test_ran) exits 0 when its filter matches no test, so a
step that runs a few tests by name would pass, running nothing, once the
tests are renamed. This runs the binary with --gtest_filter and a JSON
report, passes its output and exit status through, and fails when the
report is missing or shows no test that ran (a skipped or disabled test
does not count).

Usage: tools/run_selected_tests.py <gtest-binary> <filter> [extra gtest arguments...]
"""

import json
import os
import subprocess
import sys
import tempfile


def tests_that_ran(report):
    """Names of the tests a GoogleTest JSON report shows as run to their end
    (disabled and skipped tests ran nothing)."""
    return ["%s.%s" % (suite["name"], test["name"])
            for suite in report.get("testsuites", [])
            for test in suite.get("testsuite", [])
            if test.get("status") == "RUN" and test.get("result") != "SKIPPED"]


def run(binary, test_filter, extra=()):
    """The exit status of the step: the binary's own, or 1 when it ran no test."""
    with tempfile.TemporaryDirectory(prefix="quorvel-gtest-") as folder:
        report_path = os.path.join(folder, "report.json")
        status = subprocess.call([binary, "--gtest_filter=" + test_filter,
                                  "--gtest_output=json:" + report_path] + list(extra))
        if status != 0:
            return status
        try:
            with open(report_path) as handle:
                report = json.load(handle)
        except (OSError, ValueError) as error:
            print("run_selected_tests: FAILED: %s wrote no readable test report (%s)" % (binary, error))
            return 1
    ran = tests_that_ran(report)
    if not ran:
        print("run_selected_tests: FAILED: the filter '%s' selects no test of %s" % (test_filter, binary))
        return 1
    print("run_selected_tests: %d tests of %s ran" % (len(ran), os.path.basename(binary)))
    return 0


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    return run(argv[1], argv[2], argv[3:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
