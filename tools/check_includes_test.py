#!/usr/bin/env python3
"""Checks the include-rule checker on small trees: each case is a file and the
include it holds, and whether the checker must refuse it."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_includes  # noqa: E402

CASES = [
    # (file, included header, refused)
    ("base/a.cc", "slogger/logger.h", True),
    ("base/a.cc", "base/b.h", False),
    ("inspector/pkgaudit/r.cc", "rpc/rpc.h", True),
    ("inspector/pkgaudit/r.cc", "slogger/logger.h", True),
    ("inspector/pkgaudit/r.cc", "supervisor/options.h", True),
    ("inspector/pkgaudit/r.cc", "base/process.h", False),
    # The inspector's layers: down is allowed, beside and up are not.
    ("inspector/pkgaudit/runner.h", "inspector/config/config.h", True),
    ("inspector/pkgaudit/r.cc", "inspector/pkgaudit/location.h", False),
    ("inspector/config/config.h", "inspector/pkgaudit/run_as.h", False),
    ("inspector/models/environment.h", "inspector/config/config.h", True),
    ("inspector/utils/symlink.cc", "inspector/pet/client.h", True),
    ("inspector/pet/client.cc", "inspector/config/config.h", False),
    ("inspector/pet/client.cc", "inspector/discovery/inspection.h", True),
    ("inspector/discovery/packages.cc", "inspector/pet/client.h", False),
    ("inspector/discovery/inspection.cc", "supervisor/options.h", True),
    ("inspector/pkgaudit/r.cc", "inspector/shared.h", True),
    ("inspector/parsers_fuzz_test.cc", "inspector/discovery/r_inspection.h", False),
    # Tests keep the layers too.
    ("inspector/pet/client_test.cc", "inspector/pkgaudit/fake_runner_test_util.h", False),
    ("inspector/pkgaudit/r_test.cc", "inspector/discovery/fake_interpreters_test_util.h", True),
    # A folder on no layer is refused even before it includes anything.
    ("inspector/extra/a.cc", "base/error.h", True),
    ("supervisor/packagescan/package_scan.cc", "inspector/discovery/inspection.h", False),
    ("supervisor/launch_profile.h", "inspector/pkgaudit/run_as.h", False),
    ("rpc/rpc.cc", "slogger/logger.h", True),
    ("slogger/x.cc", "rpc/rpc.h", True),
    ("supervisor/job/a.cc", "supervisor/packagescan/b.h", True),
    ("supervisor/packagescan/a.cc", "supervisor/job/b.h", True),
    ("supervisor/job/a.cc", "supervisor/child_runner.h", False),
    ("supervisor/session/launcher.cc", "supervisor/packagescan/package_scan.h", False),
    ("supervisor/entry.cc", "supervisor/job/adhoc_job.h", False),
    ("supervisor/job/a.cc", "rpc/testing/test_server.h", True),
    ("supervisor/job/a_test.cc", "rpc/testing/test_server.h", False),
    ("rpc/rpc.cc", "tests/test_util.h", True),
    ("rpc/client_test.cc", "tests/test_util.h", False),
    ("fuzz/options_fuzz.cc", "supervisor/options.h", False),
    ("fuzz/rpc_replies_fuzz.cc", "rpc/rpc.h", False),
    ("fuzz/options_fuzz.cc", "fuzz/fuzz_checks.h", False),
    ("fuzz/options_fuzz.cc", "tests/test_util.h", True),
    ("base/json_test.cc", "fuzz/fuzz_checks.h", True),
    ("supervisor/options.cc", "fuzz/fuzz_checks.h", True),
    ("tests/job_integration_test.cc", "fuzz/fuzz_checks.h", True),
    ("bench/rpc_bench.cc", "fuzz/fuzz_checks.h", True),
    # The benchmarks and the program tests are checked too.
    ("bench/rpc_bench.cc", "rpc/rpc.h", False),
    ("bench/rpc_bench.cc", "tests/test_util.h", True),
    ("bench/rpc_bench.cc", "rpc/testing/test_server.h", True),
    ("tests/run_program.h", "rpc/testing/test_server.h", False),
    ("tests/job_integration_test.cc", "supervisor/job/adhoc_job.h", False),
    # A folder without a row is refused, whatever it includes.
    ("supervisor/extra/a.cc", "base/error.h", True),
    ("newmodule/a.cc", "base/error.h", True),
    ("tools/a.cc", "base/error.h", True),
    ("a.cc", "base/error.h", True),
]


class CheckIncludesTest(unittest.TestCase):
    def test_cases(self):
        for path, header, refused in CASES:
            with self.subTest(path=path, header=header), tempfile.TemporaryDirectory() as root:
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w") as f:
                    f.write(f'#include <string>\n#include "{header}"\n')
                problems = check_includes.check(root)
                self.assertEqual(bool(problems), refused, problems)

    def test_base_includes_run_one_way(self):
        trees = [
            # (files and what each includes, refused)
            ({"base/a.h": ["base/b.h"], "base/b.h": [], "base/b.cc": ["base/b.h"]}, False),
            # A .cc counts with its header: a.h -> b, b.cc -> a closes a cycle.
            ({"base/a.h": ["base/b.h"], "base/b.h": [], "base/b.cc": ["base/b.h", "base/a.h"]}, True),
            ({"base/a.h": ["base/b.h"], "base/b.h": ["base/c.h"], "base/c.h": ["base/a.h"]}, True),
            # Tests are left out: one may include anything of its module.
            ({"base/a.h": ["base/b.h"], "base/b.h": [], "base/b_test.cc": ["base/a.h"]}, False),
        ]
        for files, refused in trees:
            with self.subTest(files=files), tempfile.TemporaryDirectory() as root:
                for path, headers in files.items():
                    full = os.path.join(root, path)
                    os.makedirs(os.path.dirname(full), exist_ok=True)
                    with open(full, "w") as f:
                        f.write("".join(f'#include "{h}"\n' for h in headers))
                problems = check_includes.check(root)
                self.assertEqual(bool(problems), refused, problems)


if __name__ == "__main__":
    unittest.main()
