"""Headless Chromium on the administration pages: what an administrator does
in the browser (load, fill, click, follow), each step waiting for the page the
server answers with, and the browser's console checked on every page."""
import os
import shutil
import unittest

from ixta import IXTA_INI, LOOPBACK, wait_until
from programs import needs
from webtools import DEMO, demo_messages

try:
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
except ImportError:  # the tests report a skip
    webdriver = None

ADMIN_DLL = os.environ.get("ADMIN_DLL", "")
CHROMEDRIVER = shutil.which("chromedriver")
# Decorates the browser tests: the driver and Selenium come from Debian
# packages, the administration library and ixta-ini from the build.
def needs_browser(item):
    item = needs(webdriver and CHROMEDRIVER, "chromium-driver, python3-selenium")(item)
    return unittest.skipUnless(ADMIN_DLL and IXTA_INI, "the administration library is not built")(item)

# Generous: two busy cores may take long for a page and its script.
PAGE_SECONDS = 30


def demo_admin_files():
    """The demo's administration templates and access files, by relative path."""
    files = {}
    root = os.path.join(DEMO, "admin")
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, DEMO)] = f.read()
    return files


def admin_library_files():
    """The demo's message pages, administration templates and access files,
    and the built administration library, as files for a Daemon."""
    files = {**demo_messages(), **demo_admin_files()}
    with open(ADMIN_DLL, "rb") as f:
        files["admin/admin.dll"] = f.read()
    return files


def parse_ini(text):
    sections, current = {}, None
    for line in text.splitlines():
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], {})
        elif current is not None and "=" in line:
            key, value = line.split("=", 1)
            current[key] = value
    return sections


def start_browser():
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1200,1600", "--no-first-run", "--password-store=basic"):
        options.add_argument(argument)
    # A look at the page while an alert stands fails and leaves the alert
    # for the test to see; the default would dismiss it.
    options.set_capability("unhandledPromptBehavior", "ignore")
    # Every console message, so a script error on any page fails the test.
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    browser = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    browser.set_page_load_timeout(PAGE_SECONDS)
    return browser


class BrowserPages(unittest.TestCase):
    """Steps in the browser for the test classes; `browser`, `origin` and
    `daemon` are set up by each class."""

    browser = None
    origin = ""
    daemon = None

    @classmethod
    def start_session(cls, daemon, config_port):
        """Starts the daemon and a browser logged in to its pages as the
        demo's administrator."""
        cls.daemon = daemon
        daemon.start()
        try:
            cls.browser = start_browser()
        except Exception:
            daemon.close()
            raise
        cls.origin = f"http://{LOOPBACK}:{config_port}"
        cls.browser.get(f"http://demo:demo@{LOOPBACK}:{config_port}/ixta-admin/admin.dll?load=admin/index")

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.daemon.close()

    def ini(self):
        return parse_ini(self.daemon.ini_text())

    def value(self, section, key):
        return self.ini().get(section, {}).get(key)

    def file(self, name):
        return os.path.join(self.daemon.folder, name)

    def load(self, page, extra=""):
        self.browser.get(f"{self.origin}/ixta-admin/admin.dll?load={page}{extra}")
        self.assert_no_script_errors()
        return self.browser.page_source

    def fill(self, fields):
        for name, value in fields.items():
            elements = self.browser.find_elements(By.NAME, name)
            self.assertTrue(elements, f"no field {name}")
            element = elements[0]
            kind = element.get_attribute("type")
            if kind == "checkbox":
                if element.is_selected() != value:
                    element.click()
            elif kind == "radio":
                next(e for e in elements if e.get_attribute("value") == value).click()
            elif element.tag_name == "select":
                Select(element).select_by_value(value)
            else:
                element.clear()
                element.send_keys(value)

    def click(self, element):
        """Clicks what leads to another page and waits for it (or an alert)."""
        # A click does not wait for the server's answer. The old document
        # carries a mark the answer's lacks, so the wait looks at what the
        # browser shows: a new, loaded document (or an alert in its stead).
        self.browser.execute_script("document.documentElement.dataset.submitted = '1'")
        element.click()
        shown = wait_until(lambda: self._alert_open() or self._answer_shown(), timeout=PAGE_SECONDS)
        if not self._alert_open():
            self.assert_no_script_errors()  # first: a script error says why nothing followed
        self.assertTrue(shown, "no page followed the click")
        return self.browser.page_source

    def submit(self, fields):
        self.fill(fields)
        return self.click(self.browser.find_element(By.NAME, "B1"))

    def _answer_shown(self):
        try:
            return self.browser.execute_script(
                "return document.readyState === 'complete' && !document.documentElement.dataset.submitted")
        except WebDriverException:
            # Whatever the driver says of a page caught between two documents
            # (stale, detached node, alert open), the next look tells.
            return False

    def accept_alert(self):
        wait_until(lambda: self._alert_open(), timeout=PAGE_SECONDS)
        self.browser.switch_to.alert.accept()

    def _alert_open(self):
        try:
            self.browser.switch_to.alert
            return True
        except WebDriverException:  # no alert, or none yet to be seen
            return False

    def assert_no_script_errors(self):
        """Fails on any script error the browser reported since the last look.
        Resources the server refuses (a favicon, a forged link) are the
        network's messages, not the page's script."""
        errors = [entry["message"] for entry in self.browser.get_log("browser")
                  if entry["level"] == "SEVERE" and entry.get("source") != "network"]
        self.assertEqual(errors, [], f"script errors on {self.browser.current_url}")
