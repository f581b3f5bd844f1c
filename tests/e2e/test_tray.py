"""The tray program IxtaAdmin on a desktop: under Xvfb, with a status-notifier
watcher on the session bus that reads its icon and menu and clicks through
the menu, against a scripted remote control and against the real daemon."""
import os
import shutil
import unittest

from desktop import FakeDaemon, TrayProgram, Watcher, Xvfb
from ixta import STOP_TIMEOUT, Daemon, wait_until

INI = """[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=3

[PORTNUMBERS]
ConfigPort=2506

[127.0.0.1]
"""


class DesktopTest(unittest.TestCase):
    """An X server, a watcher and a tray per test."""

    def setUp(self):
        # An X server of each test's own: Xvfb now and then leaves a client
        # that connects just after another one left unserved for good, and a
        # tray stuck in XOpenDisplay never shows its icon.
        xvfb = Xvfb()
        self.addCleanup(xvfb.close)
        self.watcher = Watcher()
        self.addCleanup(lambda: self.watcher.close())
        self.daemon = None
        self.trays = []

    def fake_daemon(self, **settings):
        self.daemon = FakeDaemon(**settings)
        self.addCleanup(self.daemon.close)
        return self.daemon

    def tray(self, *args, fake_daemon=False):
        tray = TrayProgram(fake_daemon=fake_daemon)
        self.addCleanup(tray.close)
        tray.start(*args)
        self.trays.append(tray)
        return tray

    def trays_described(self):
        return "\n".join(tray.describe() for tray in self.trays)

    # A tray program under the sanitizers on a busy machine may take longer
    # than ten seconds to register its first icon.
    def wait_for_icon(self, name, timeout=30.0):
        if not wait_until(lambda: self.watcher.shown(self.watcher.icon_name) == name, timeout):
            self.fail(f"icon: {self.watcher.describe(self.watcher.icon_name)}, expected {name!r}\n"
                      f"{self.trays_described()}")

    def wait_for_menu(self, text, timeout=10.0):
        if not wait_until(lambda: self.watcher.shown(self.watcher.labels) == text, timeout):
            self.fail(f"menu: {self.watcher.describe(self.watcher.labels)}, expected {text!r}\n"
                      f"{self.trays_described()}")


class IconTest(DesktopTest):
    def test_icon_follows_the_daemon_state(self):
        tray = self.tray()
        self.wait_for_icon("ixta-nodaemon")
        theme = self.watcher.icon_theme_path()
        self.assertEqual(theme, os.path.join(tray.folder, "icons"))
        self.assertTrue(os.path.isfile(os.path.join(theme, "ixta-nodaemon.png")))
        daemon = self.fake_daemon(state=0)
        self.wait_for_icon("ixta-idle")
        for state, name in ((1, "ixta-online"), (2, "ixta-dialfailed"), (3, "ixta-dialling"), (4, "ixta-diallock")):
            daemon.state = state
            self.wait_for_icon(name)
        # One unanswered status poll and the daemon counts as gone.
        daemon.silent = True
        self.wait_for_icon("ixta-nodaemon", timeout=5)

    def test_restarted_watcher_gets_the_icon_again_in_the_no_daemon_state(self):
        daemon = self.fake_daemon(state=1)
        self.tray()
        self.wait_for_icon("ixta-online")
        # Status polls go on being answered; only a new discovery would not be.
        daemon.ignored.add(1)
        self.watcher.close()
        discoveries = daemon.count(1)
        self.watcher = Watcher()
        item = self.watcher.item()
        self.assertTrue(item[1].startswith("/org/ayatana/NotificationItem/"))
        self.assertTrue(wait_until(lambda: daemon.count(1) > discoveries, 10), "no new discovery")
        self.wait_for_icon("ixta-nodaemon")
        daemon.ignored.clear()
        self.wait_for_icon("ixta-online")

    def test_second_copy_ends_at_once(self):
        first = self.tray()
        self.wait_for_icon("ixta-nodaemon")
        second = TrayProgram()
        self.addCleanup(second.close)
        # The same user's runtime folder, so the same lock.
        process = second.start(runtime_dir=first.folder)
        process.wait(10)
        self.assertNotEqual(process.returncode, 0)
        self.assertEqual(len(self.watcher.items), 1)
        self.assertIsNone(first.process.poll())


class MenuTest(DesktopTest):
    def test_privileged_menu_and_its_commands(self):
        daemon = self.fake_daemon(privileged=1, dial_lock=1)
        tray = self.tray(fake_daemon=True)
        self.wait_for_menu("Einstellungen | Emails Holen | DFÜ Sperren* DFÜ Beenden | "
                           "Linux[Ixta Beenden | Autostart einrichten | Ixta Starten(-)] | Beenden")
        self.watcher.click("Einstellungen")
        self.assertTrue(tray.wait_for_record("xdg-open http://127.0.0.1:2506/ixta-admin/index.htm"), tray.records())
        for label, command in (("Emails Holen", 4), ("DFÜ Sperren", 6), ("DFÜ Beenden", 5), ("Ixta Beenden", 99)):
            self.watcher.click(label)
            self.assertTrue(wait_until(lambda: daemon.count(command) == 1, 5), label)
        daemon.dial_lock = 0
        self.wait_for_menu("Einstellungen | Emails Holen | DFÜ Sperren DFÜ Beenden | "
                           "Linux[Ixta Beenden | Autostart einrichten | Ixta Starten(-)] | Beenden")

    def test_settings_over_https_on_the_configured_port(self):
        self.fake_daemon(admin_port=8443, https=1)
        tray = self.tray()
        self.wait_for_icon("ixta-idle")
        self.watcher.click("Einstellungen")
        self.assertTrue(tray.wait_for_record("xdg-open https://127.0.0.1:8443/ixta-admin/index.htm"), tray.records())

    def test_unprivileged_menu_has_no_daemon_commands(self):
        self.fake_daemon(privileged=0)
        self.tray(fake_daemon=True)
        self.wait_for_icon("ixta-idle")
        self.wait_for_menu("Einstellungen | Emails Holen | Beenden")

    def test_without_daemon_it_starts_and_installs_the_daemon(self):
        tray = self.tray(fake_daemon=True)
        self.wait_for_menu("Einstellungen(-) | Emails Holen(-) | "
                           "Linux[Ixta Beenden(-) | Autostart einrichten | Ixta Starten] | Beenden")
        self.watcher.click("Ixta Starten")
        self.assertTrue(tray.wait_for_record("Ixtad -f"), tray.records())
        self.watcher.click("Autostart einrichten")
        self.assertTrue(tray.wait_for_record("Ixtad -i"), tray.records())
        self.wait_for_menu("Einstellungen(-) | Emails Holen(-) | "
                           "Linux[Ixta Beenden(-) | Autostart entfernen | Ixta Starten] | Beenden")
        self.watcher.click("Ixta Starten")
        self.assertTrue(tray.wait_for_record("Ixtad -s"), tray.records())
        self.watcher.click("Autostart entfernen")
        self.assertTrue(tray.wait_for_record("Ixtad -u"), tray.records())
        self.wait_for_menu("Einstellungen(-) | Emails Holen(-) | "
                           "Linux[Ixta Beenden(-) | Autostart einrichten | Ixta Starten] | Beenden")


class RealDaemonTest(DesktopTest):
    def test_tray_beside_the_daemon_opens_the_pages_and_stops_it(self):
        daemon = Daemon(INI)
        self.addCleanup(daemon.close)
        daemon.start()
        tray = TrayProgram()
        self.addCleanup(tray.close)
        # The tray lies beside the daemon, as an installation has it.
        for name in ("IxtaAdmin", "icons"):
            target = os.path.join(daemon.folder, name)
            source = os.path.join(tray.folder, name)
            (shutil.copytree if os.path.isdir(source) else shutil.copy)(source, target)
        tray.start(program=os.path.join(daemon.folder, "IxtaAdmin"))
        self.trays.append(tray)
        self.wait_for_icon("ixta-idle")
        self.wait_for_menu("Einstellungen | Emails Holen | DFÜ Sperren DFÜ Beenden | "
                           "Linux[Ixta Beenden | Autostart einrichten | Ixta Starten(-)] | Beenden")
        self.watcher.click("Einstellungen")
        self.assertTrue(tray.wait_for_record("xdg-open http://127.0.0.1:2506/ixta-admin/index.htm"), tray.records())
        self.watcher.click("Ixta Beenden")
        self.assertTrue(wait_until(lambda: daemon.process.poll() is not None, STOP_TIMEOUT), "daemon still runs")
        self.wait_for_icon("ixta-nodaemon")


if __name__ == "__main__":
    unittest.main()
