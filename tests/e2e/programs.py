"""What the tests need from Debian packages. tools/setup.sh installs all of
them, so under CI (CI=true) a missing one is a fault of the machine and fails
the tests that need it; elsewhere those tests report a skip."""
import os
import shutil
import unittest

IN_CI = os.environ.get("CI") == "true"


def _reason(what):
    reason = "not installed: " + what
    return reason + " (tools/setup.sh installs it)" if IN_CI else reason


def _failing(item, reason):
    """`item`, a test or a test class, made to fail with `reason`."""
    if isinstance(item, type):
        def setUpClass(cls):
            raise AssertionError(reason)
        item.setUpClass = classmethod(setUpClass)
        return item

    def test(self, *args, **kwargs):
        self.fail(reason)
    test.__name__, test.__doc__ = item.__name__, item.__doc__
    return test


def needs(available, what):
    """Decorates a test or test class that needs `what`, a package that is
    there when `available` is true."""
    if available:
        return lambda item: item
    reason = _reason(what)
    if IN_CI:
        return lambda item: _failing(item, reason)
    return unittest.skip(reason)


def missing(*programs):
    return [program for program in programs if shutil.which(program) is None]


def needs_programs(*programs):
    """Decorates a test or test class that runs the given programs."""
    absent = missing(*programs)
    return needs(not absent, ", ".join(absent))


def require_programs(test, *programs):
    """Inside a test: skips it, or under CI fails it, when a program is missing."""
    absent = missing(*programs)
    if absent:
        reason = _reason(", ".join(absent))
        if IN_CI:
            test.fail(reason)
        test.skipTest(reason)
