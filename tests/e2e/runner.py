"""Runs the end-to-end tests like `python -m unittest`, and when not one test
of the run passed because every one was skipped, says so in a line of its own:
CTest reports such a file as skipped (SKIP_REGULAR_EXPRESSION), where the
summary "OK (skipped=N)" alone would not tell it from a file that also passed
some tests.

The tests run apart from the user's session: HOME is an empty folder of the
run, so no client reads the user's settings (~/.curlrc, ~/.digrc, ~/.swaksrc,
~/.lftprc, ~/.telnetrc, ~/.netrc, ~/.tmux.conf) or leaves its own files and
profiles there (lftp's history, Chromium's ~/.pki and ~/.cache); and the
user's X display, Wayland display, tmux server and session bus are not
passed on. A test that needs one starts its own (desktop.Xvfb, the tray's
files under dbus-run-session, which say so with IXTA_OWN_SESSION_BUS)."""
import atexit
import os
import shutil
import sys
import tempfile
import unittest

ALL_SKIPPED = "Every test of this run was skipped."
# XDG_RUNTIME_DIR goes too: without a bus address, a program looks for the
# session bus there.
USER_SESSION = ("DISPLAY", "WAYLAND_DISPLAY", "TMUX", "TMUX_PANE", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR")


def leave_the_users_session():
    home = tempfile.mkdtemp(prefix="ixta-e2e-home-")
    atexit.register(shutil.rmtree, home, True)
    os.environ["HOME"] = home
    for name in USER_SESSION:
        os.environ.pop(name, None)
    if not os.environ.pop("IXTA_OWN_SESSION_BUS", None):
        os.environ.pop("DBUS_SESSION_BUS_ADDRESS", None)


def all_skipped(result):
    # A class skipped in setUpClass counts one skip but no test run, and a
    # skipped subtest leaves the rest of its test to pass.
    skipped_tests = [test for test, _ in result.skipped
                     if isinstance(test, unittest.TestCase) and not isinstance(test, unittest.case._SubTest)]
    return result.wasSuccessful() and bool(result.skipped) and result.testsRun == len(skipped_tests)


if __name__ == "__main__":
    leave_the_users_session()
    program = unittest.main(module=None, exit=False)
    if all_skipped(program.result):
        print(ALL_SKIPPED, file=sys.stderr, flush=True)
    sys.exit(not program.result.wasSuccessful())
