"""A small desktop for end-to-end tests of the tray program: an X server
(Xvfb), a status-notifier watcher on the session bus that records the items
registered with it and reads and clicks their menus over the dbusmenu
interface, and a tray program started in a folder of its own."""
import os
import shutil
import subprocess
import tempfile
import threading
import time

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from ixta import wait_until  # noqa: E402

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


class Xvfb:
    """An X server on a free display; DISPLAY is set while it runs."""

    def __init__(self, attempts=3):
        self.previous = os.environ.get("DISPLAY")
        # Servers that start side by side (the tray's test files run at once,
        # each in its own network namespace) now and then fail to compile
        # their keymap and end; another start then succeeds.
        errors = ""
        for _ in range(attempts):
            display, errors = self._start()
            if display:
                self.display = display
                os.environ["DISPLAY"] = display
                return
        raise AssertionError(f"Xvfb did not start: {errors[-1000:]}")

    def _start(self):
        read_end, write_end = os.pipe()
        with tempfile.TemporaryFile() as errors:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24", "-nolisten", "tcp", "-ac"],
                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=errors)
            os.close(write_end)
            with os.fdopen(read_end) as pipe:
                line = pipe.readline().strip()  # Xvfb writes the number once it is ready
            if line:
                return ":" + line, ""
            self.process.kill()
            self.process.wait()
            errors.seek(0)
            return None, errors.read().decode(errors="replace")

    def close(self):
        self.process.terminate()
        self.process.wait(10)
        if self.previous is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = self.previous


class Watcher:
    """The session bus's status-notifier watcher, serving on a GLib loop of
    its own thread. Items are recorded as (bus name, object path)."""

    def __init__(self):
        self.items = []
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.context = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.context, False)
        self.owned = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        if not self.owned.wait(10):
            raise AssertionError("watcher did not get its bus name")

    def _serve(self):
        self.context.push_thread_default()
        # A connection of its own, so that letting it go drops the name at once.
        address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
        self.connection = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.registration = self.connection.register_object(WATCHER_PATH, info, self._call, self._property, None)
        Gio.bus_own_name_on_connection(self.connection, WATCHER_NAME, Gio.BusNameOwnerFlags.NONE,
                                       lambda *a: self.owned.set(), None)
        self.loop.run()
        self.context.pop_thread_default()

    def _call(self, connection, sender, path, interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            service = parameters.unpack()[0]
            if service.startswith("/"):
                item = (sender, service)
            else:
                item = (service, "/StatusNotifierItem")
            self.items.append(item)
            connection.emit_signal(None, WATCHER_PATH, WATCHER_NAME, "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (item[0] + item[1],)))
        invocation.return_value(None)

    def _property(self, connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [n + p for n, p in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def close(self):
        """Leaves the bus: the watcher is gone for every item."""
        def stop(*_):
            self.connection.close_sync(None)
            self.loop.quit()
            return False
        source = GLib.idle_source_new()
        source.set_callback(stop)
        source.attach(self.context)
        self.thread.join(10)
        # The bus frees the name when it notices the closed connection; the
        # next watcher must not ask for it before then.
        if not wait_until(lambda: not self._name_has_owner(), 10):
            raise AssertionError("the watcher's name stayed taken")

    def _name_has_owner(self):
        reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", GLib.Variant("(s)", (WATCHER_NAME,)), GLib.VariantType("(b)"),
                                   Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    # ---- reading and clicking an item -------------------------------------

    def item(self, timeout=15.0):
        """The last item registered."""
        if not wait_until(lambda: self.items, timeout):
            raise AssertionError("no status-notifier item registered")
        return self.items[-1]

    def _get(self, item, interface, name):
        reply = self.bus.call_sync(item[0], item[1], "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", (interface, name)), GLib.VariantType("(v)"),
                                   Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    def shown(self, read):
        """What `read` (icon_name, labels) answers now, or None while the
        item can't be asked: it may be registering again or busy. A wait
        looks again rather than failing on such a moment. Before any item
        has registered it is None too, so the wait's own bound holds."""
        if not self.items:
            return None
        try:
            return read()
        except GLib.Error:
            return None

    def describe(self, read):
        """The items registered and what `read` answers now, errors included."""
        if not self.items:
            return "no item registered"
        try:
            answer = repr(read())
        except GLib.Error as error:
            answer = f"error {error.message}"
        return f"items {self.items}, the last answers {answer}"

    def icon_name(self, item=None):
        return self._get(item or self.item(), ITEM_INTERFACE, "IconName")

    def icon_theme_path(self, item=None):
        return self._get(item or self.item(), ITEM_INTERFACE, "IconThemePath")

    def menu(self, item=None):
        """The menu as a list of dicts: id, label, enabled, checked, separator, children."""
        item = item or self.item()
        menu_path = self._get(item, ITEM_INTERFACE, "Menu")
        reply = self.bus.call_sync(item[0], menu_path, MENU_INTERFACE, "GetLayout",
                                   GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None)
        _, layout = reply.unpack()
        return [self._entry(child) for child in layout[2]]

    def _entry(self, node):
        ident, props, children = node
        return {
            "id": ident,
            "label": props.get("label", "").replace("_", ""),
            "enabled": props.get("enabled", True),
            "visible": props.get("visible", True),
            "checked": props.get("toggle-state", 0) == 1,
            "separator": props.get("type") == "separator",
            "children": [self._entry(child) for child in children],
        }

    def labels(self, item=None):
        """The menu's visible labels, a submenu as "title[...]"; separators as "|"."""
        def describe(entries):
            out = []
            for entry in entries:
                if not entry["visible"]:
                    continue
                if entry["separator"]:
                    out.append("|")
                elif entry["children"]:
                    out.append(entry["label"] + "[" + " ".join(describe(entry["children"])) + "]")
                else:
                    out.append(entry["label"] + ("" if entry["enabled"] else "(-)") + ("*" if entry["checked"] else ""))
            return out
        return " ".join(describe(self.menu(item)))

    def click(self, label, item=None):
        """Clicks the first enabled item of that label, in submenus too."""
        item = item or self.item()
        menu_path = self._get(item, ITEM_INTERFACE, "Menu")

        def find(entries):
            for entry in entries:
                if entry["label"] == label and entry["visible"] and not entry["children"]:
                    return entry
                found = find(entry["children"])
                if found:
                    return found
            return None
        entry = find(self.menu(item))
        if entry is None:
            raise AssertionError("no menu item " + label + " in " + self.labels(item))
        self.bus.call_sync(item[0], menu_path, MENU_INTERFACE, "Event",
                           GLib.Variant("(isvu)", (entry["id"], "clicked", GLib.Variant("i", 0), 0)),
                           None, Gio.DBusCallFlags.NONE, 5000, None)


class TrayProgram:
    """IxtaAdmin copied with its icons into a folder of its own, with fake
    helper programs (xdg-open, pkexec, systemctl) first on PATH that record
    their arguments in record.txt."""

    FAKE = """#!/bin/sh
printf '%s' "$(basename "$0")" >> "{record}"
for a in "$@"; do printf ' %s' "$a" >> "{record}"; done
echo >> "{record}"
{tail}
"""

    def __init__(self, fake_daemon=False):
        self.folder = tempfile.mkdtemp(prefix="ixta-tray-")
        build = os.path.dirname(os.environ["IXTAADMIN"])
        shutil.copy(os.environ["IXTAADMIN"], os.path.join(self.folder, "IxtaAdmin"))
        shutil.copytree(os.path.join(build, "icons"), os.path.join(self.folder, "icons"))
        self.bin = os.path.join(self.folder, "bin")
        os.mkdir(self.bin)
        self.record_file = os.path.join(self.folder, "record.txt")
        self.unit_dir = os.path.join(self.folder, "units")
        os.mkdir(self.unit_dir)
        self.fake("xdg-open")
        self.fake("systemctl")
        self.fake("pkexec", 'exec "$@"')
        if fake_daemon:
            # -i and -u write and remove the unit as the real daemon would.
            self.fake("Ixtad", 'case "$1" in -i) : > "{units}/Ixtad.service";; -u) rm -f "{units}/Ixtad.service";; esac'
                      .format(units=self.unit_dir), folder=self.folder)
        self.process = None

    def fake(self, name, tail="", folder=None):
        path = os.path.join(folder or self.bin, name)
        with open(path, "w") as f:
            f.write(self.FAKE.format(record=self.record_file, tail=tail))
        os.chmod(path, 0o755)

    def env(self, runtime_dir=None):
        """The program's environment; its lock lies in `runtime_dir`, by default its own folder."""
        return dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"], IXTA_UNIT_DIR=self.unit_dir,
                    XDG_RUNTIME_DIR=runtime_dir or self.folder, NO_AT_BRIDGE="1")

    def start(self, *args, runtime_dir=None, program=None):
        # Its own output is kept so that a failed wait can tell a crash
        # (a sanitizer's report) from a program that is only slow.
        with open(os.path.join(self.folder, "output.txt"), "ab") as output:
            self.process = subprocess.Popen([program or os.path.join(self.folder, "IxtaAdmin"), *args],
                                            env=self.env(runtime_dir), stdout=output, stderr=subprocess.STDOUT)
        return self.process

    def describe(self):
        """Whether the program still runs, and the end of what it printed."""
        state = "running" if self.process and self.process.poll() is None else \
            f"ended with {self.process.returncode if self.process else None}"
        try:
            with open(os.path.join(self.folder, "output.txt"), errors="replace") as f:
                output = f.read()[-4000:]
        except FileNotFoundError:
            output = ""
        return f"IxtaAdmin {state}; its output:\n{output}"

    def records(self):
        try:
            with open(self.record_file) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_for_record(self, line, timeout=10.0):
        return wait_until(lambda: line in self.records(), timeout)

    def close(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


class FakeDaemon:
    """A remote control on UDP 127.0.0.1:4295 that answers commands 1, 2, 7, 8
    and 98 from its settings and records every command it receives."""

    def __init__(self, state=0, privileged=1, dial_lock=0, admin_port=2506, https=0, address="127.0.0.1"):
        import socket
        self.state, self.privileged, self.dial_lock = state, privileged, dial_lock
        self.admin_port, self.https, self.address = admin_port, https, address
        self.commands = []
        self.silent = False
        self.ignored = set()  # commands left unanswered
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 4295))
        self.sock.settimeout(0.1)
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _answer(self, command):
        if command == 1:
            text = self.address.encode()
            return 1, bytes([len(text)]) + text + b"\0"
        if command == 2:
            return 1, bytes([0, self.state])
        if command == 7:
            return 1, bytes([0, self.dial_lock])
        if command == 8:
            return 1, bytes([3]) + self.admin_port.to_bytes(2, "little") + bytes([self.https, 0])
        if command == 98:
            return 1, bytes([0, self.privileged])
        return (1 if command in (4, 5, 6, 99) else 0), bytes([0, 0])

    def _serve(self):
        while self.running:
            try:
                data, sender = self.sock.recvfrom(600)
            except OSError:
                continue
            if len(data) < 3:
                continue
            self.commands.append(data[2])
            if self.silent or data[2] in self.ignored:
                continue
            status, rest = self._answer(data[2])
            self.sock.sendto(data[:2] + bytes([status]) + rest, sender)

    def count(self, command):
        return self.commands.count(command)

    def close(self):
        self.running = False
        self.thread.join(5)
        self.sock.close()


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=10).stdout.split()


class Trayer:
    """An XEmbed system tray (trayer) at the screen's top left corner."""

    def __init__(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            self.process = subprocess.Popen(
                ["trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height", "32",
                 "--transparent", "false", "--tint", "0xffffff", "--SetDockType", "false", "--expand", "false"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_until(lambda: self.process.poll() is not None or xdotool("search", "--class", "Trayer"),
                       max(deadline - time.monotonic(), 1.0))
            if self.process.poll() is None and xdotool("search", "--class", "Trayer"):
                return
            # A trayer that ended at once may have met the tray of the test
            # before still leaving the screen: start it again while time is left.
            if self.process.poll() is None or time.monotonic() >= deadline:
                self.close()
                raise AssertionError("trayer did not start")

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(10)


def docked_icon(timeout=30.0):
    """The window of the tray program's icon once it is docked and shown."""
    found = wait_until(lambda: xdotool("search", "--onlyvisible", "--name", "^Ixta Server$"), timeout)
    return found[0] if found else None


def screenshot(path, window="root"):
    subprocess.run(["import", "-window", window, path], check=True, timeout=20)


def colours(path):
    """The colours of a picture as "#RRGGBB" texts."""
    out = subprocess.run(["convert", path, "-alpha", "off", "-unique-colors", "txt:-"], capture_output=True,
                         text=True, check=True, timeout=20).stdout
    return {word[:7].upper() for word in out.split() if word.startswith("#")}
