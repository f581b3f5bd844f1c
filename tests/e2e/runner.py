"""Runs the end-to-end tests like `python -m unittest`, and when not one test
of the run passed because every one was skipped, says so in a line of its own:
CTest reports such a file as skipped (SKIP_REGULAR_EXPRESSION), where the
summary "OK (skipped=N)" alone would not tell it from a file that also passed
some tests."""
import sys
import unittest

ALL_SKIPPED = "Every test of this run was skipped."


def all_skipped(result):
    # A class skipped in setUpClass counts one skip but no test run, and a
    # skipped subtest leaves the rest of its test to pass.
    skipped_tests = [test for test, _ in result.skipped
                     if isinstance(test, unittest.TestCase) and not isinstance(test, unittest.case._SubTest)]
    return result.wasSuccessful() and bool(result.skipped) and result.testsRun == len(skipped_tests)


if __name__ == "__main__":
    program = unittest.main(module=None, exit=False)
    if all_skipped(program.result):
        print(ALL_SKIPPED, file=sys.stderr, flush=True)
    sys.exit(not program.result.wasSuccessful())
