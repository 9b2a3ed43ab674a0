"""Fails when two tests of a build share a name.

ctest orders fixtures and dependencies by name, so of two tests with one name
only one is ordered: the other may run after the cleanup of what it needs.

    python unique_test_names.py <ctest> <build folder>
"""
import collections
import json
import subprocess
import sys


def main(ctest, build):
    listing = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"],
                             check=True, capture_output=True, text=True).stdout
    names = [test["name"] for test in json.loads(listing)["tests"]]
    if len(names) < 2:
        sys.exit(f"ctest listed {len(names)} tests in {build}")
    repeated = [name for name, count in collections.Counter(names).items() if count > 1]
    if repeated:
        sys.exit("test names used more than once (give each case its own name):\n  " + "\n  ".join(repeated))
    print(f"{len(names)} tests, every name used once")


if __name__ == "__main__":
    main(*sys.argv[1:])
