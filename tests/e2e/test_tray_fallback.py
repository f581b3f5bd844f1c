"""The tray program where no status-notifier watcher runs: its icon docks in
an XEmbed tray (trayer), a click opens its menu, and a restarted tray gets the
icon again."""
import os
import subprocess
import tempfile
import unittest

from desktop import FakeDaemon, TrayProgram, Trayer, Xvfb, colours, docked_icon, screenshot, xdotool
from ixta import wait_until

IDLE_GREEN = "#2E8B57"
NO_DAEMON_GREY = "#808080"


class FallbackIconTest(unittest.TestCase):
    def setUp(self):
        # An X server of each test's own: Xvfb now and then leaves a client
        # that connects just after another one left unserved for good, and a
        # tray stuck in XOpenDisplay never shows its icon.
        xvfb = Xvfb()
        self.addCleanup(xvfb.close)
        self.trayer = Trayer()
        self.addCleanup(lambda: self.trayer.close())
        self.shots = tempfile.mkdtemp(prefix="ixta-shots-")

    def icon_colours(self, window):
        path = os.path.join(self.shots, "icon.png")
        try:
            screenshot(path, window)
        except subprocess.CalledProcessError:
            return set()  # the window was being docked anew: look again
        return colours(path)

    def wait_for_colour(self, window, colour):
        if not wait_until(lambda: colour in self.icon_colours(window), 10, step=0.2):
            self.fail(f"icon colours {self.icon_colours(window)}, expected {colour}")

    def open_menu(self, icon):
        before = set(xdotool("search", "--onlyvisible", "--class", "IxtaAdmin"))
        # A click that reaches a just-docked icon before it listens is lost
        # (seen with the sanitized tray on a loaded machine): click again.
        menu = set()
        for _ in range(4):
            xdotool("mousemove", "--window", icon, "8", "8", "click", "3")
            menu = wait_until(lambda: set(xdotool("search", "--onlyvisible", "--class", "IxtaAdmin")) - before, 5)
            if menu:
                break
        self.assertTrue(menu, "no menu came up")
        return menu.pop()

    def test_icon_docks_shows_the_state_and_opens_its_menu(self):
        daemon = FakeDaemon()
        self.addCleanup(daemon.close)
        tray = TrayProgram(fake_daemon=True)
        self.addCleanup(tray.close)
        tray.start()
        icon = docked_icon()
        self.assertIsNotNone(icon, "the icon did not dock in the tray")
        self.wait_for_colour(icon, IDLE_GREEN)

        menu = self.open_menu(icon)
        path = os.path.join(self.shots, "menu.png")
        screenshot(path, menu)
        self.assertGreater(len(colours(path)), 2, "the menu looks empty")
        # The first item is "Einstellungen".
        xdotool("key", "--clearmodifiers", "Down", "Return")
        self.assertTrue(tray.wait_for_record("xdg-open http://127.0.0.1:2506/ixta-admin/index.htm"), tray.records())

    def test_restarted_tray_gets_the_icon_again_in_the_no_daemon_state(self):
        daemon = FakeDaemon()
        self.addCleanup(daemon.close)
        tray = TrayProgram()
        self.addCleanup(tray.close)
        tray.start()
        self.wait_for_colour(docked_icon(), IDLE_GREEN)
        # Status polls go on being answered; only a new discovery would not be.
        daemon.ignored.add(1)
        self.trayer.close()
        discoveries = daemon.count(1)
        self.trayer = Trayer()
        icon = docked_icon()
        self.assertIsNotNone(icon, "the icon did not come back")
        self.assertTrue(wait_until(lambda: daemon.count(1) > discoveries, 10), "no new discovery")
        self.wait_for_colour(icon, NO_DAEMON_GREY)
        daemon.ignored.clear()
        self.wait_for_colour(icon, IDLE_GREEN)

    def test_unprivileged_user_installs_through_pkexec(self):
        tray = TrayProgram(fake_daemon=True)
        self.addCleanup(tray.close)
        # An ordinary user: uid 1000 in a user namespace of its own, without
        # a session bus, so the icon goes straight to the tray.
        env = tray.env()
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        tray.process = subprocess.Popen(
            ["unshare", "--user", "--map-user=1000", "--map-group=1000", os.path.join(tray.folder, "IxtaAdmin")],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        icon = docked_icon()
        self.assertIsNotNone(icon, "the icon did not dock in the tray")
        self.wait_for_colour(icon, NO_DAEMON_GREY)
        self.open_menu(icon)
        # Greyed items are skipped: "Linux", its first live item "Autostart einrichten".
        xdotool("key", "--clearmodifiers", "Down", "Right", "Return")
        self.assertTrue(tray.wait_for_record("pkexec " + tray.folder + "/Ixtad -i"), tray.records())
        self.assertTrue(tray.wait_for_record("Ixtad -i"), tray.records())


if __name__ == "__main__":
    unittest.main()
