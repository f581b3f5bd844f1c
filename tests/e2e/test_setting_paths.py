"""A web folder whose name holds a letter beyond ASCII, named in the settings
every way an administrator names it: `ixta-ini set` under a UTF-8 locale,
under C and on a Latin-1 terminal (all stored as typed there), a page save
(which posts Latin-1), and a line edited into the file in a UTF-8 editor.
Each time the running demo serves that folder, and `ixta-ini dump` shows the
name as it was typed."""
import base64
import http.client
import os
import unittest
import urllib.parse

from ixta import IXTA_INI, LOOPBACK, ixta_ini, wait_until
from test_ixta_ini import UTF8_TERMINAL, LATIN1_TERMINAL, demo_daemon, dump_on_terminal
from webtools import DEMO, curl
from browsertools import ADMIN_DLL

FOLDER = "wwwü"
MARKER = b"served from the folder with the umlaut"


@unittest.skipUnless(ADMIN_DLL and IXTA_INI, "the administration library is not built")
class NonAsciiWebFolderTest(unittest.TestCase):
    def setUp(self):
        self.daemon = demo_daemon()
        self.addCleanup(self.daemon.close)
        # Made as anyone makes it on this system: its name in UTF-8.
        self.daemon.write(os.path.join(FOLDER, "index.htm"), MARKER)
        self.daemon.start()

    def page(self):
        return curl(f"http://{LOOPBACK}:8080/")

    def serves(self, marker):
        return wait_until(lambda: marker in self.page(), 10)

    def set(self, value, env):
        result = ixta_ini(self.daemon.folder, "set", "HTTPSERVER", "HttpBaseDir", value,
                          env={"IXTA_LOCK_DIR": self.daemon.folder, **env})
        self.assertEqual(result.returncode, 0, result.stderr)

    def save_page(self):
        """The page "HTTP-Server" as a browser of the page's Latin-1 posts it."""
        fields = {"form": "admin/httpserver", "T1": FOLDER, "T2": "www", "T3": "30", "C1": "ON", "C2": "ON",
                  "T4": "index.htm,index.html"}
        connection = http.client.HTTPConnection(LOOPBACK, 2506, timeout=60)
        try:
            connection.request("POST", "/ixta-admin/admin.dll", body=urllib.parse.urlencode(fields, encoding="latin-1"),
                               headers={"Content-Type": "application/x-www-form-urlencoded",
                                        "Origin": f"http://{LOOPBACK}:2506",
                                        "Authorization": "Basic " + base64.b64encode(b"demo:demo").decode()})
            response = connection.getresponse()
            self.assertEqual(response.status, 200)
            response.read()
        finally:
            connection.close()

    def edit_by_hand(self):
        """The demo's plain file with the line changed in a UTF-8 editor."""
        with open(os.path.join(DEMO, "Ixta.ini"), "rb") as f:
            text = f.read()
        self.assertIn(b"\nHttpBaseDir=www\n", text)
        self.daemon.write("Ixta.ini", text.replace(b"\nHttpBaseDir=www\n", f"\nHttpBaseDir={FOLDER}\n".encode()))

    def test_the_folder_named_every_way_is_served_and_dumped_as_typed(self):
        ways = (
            ("ixta-ini under C.UTF-8", lambda: self.set(FOLDER.encode(), {"LC_ALL": "C.UTF-8"})),
            # The terminal sends UTF-8 while the locale names no character set.
            ("ixta-ini under C", lambda: self.set(FOLDER.encode(), {"LC_ALL": "C"})),
            ("ixta-ini on a Latin-1 terminal", lambda: self.set(FOLDER.encode("latin-1"), LATIN1_TERMINAL)),
            ("a page save", self.save_page),
            ("a file edited in UTF-8", self.edit_by_hand),
        )
        demo_page = self.page()
        self.assertTrue(demo_page)
        self.assertNotIn(MARKER, demo_page)
        for name, name_the_folder in ways:
            with self.subTest(way=name):
                self.set(b"www", {})
                self.assertTrue(self.serves(demo_page[:200]), "the demo's own page is served again")
                name_the_folder()
                self.assertTrue(self.serves(MARKER), self.daemon.log())
                self.assertIn(f"HttpBaseDir={FOLDER}\n".encode(), dump_on_terminal(self.daemon.folder, UTF8_TERMINAL))
                if name == "ixta-ini on a Latin-1 terminal":  # shown as stored there, CR LF and all
                    self.assertIn(f"HttpBaseDir={FOLDER}\r\n".encode("latin-1"),
                                  dump_on_terminal(self.daemon.folder, LATIN1_TERMINAL))

    def test_a_folder_alias_of_latin_1_letters_is_found_by_its_utf8_url(self):
        result = ixta_ini(self.daemon.folder, "set", "HTTPSERVER", "Dir9", f"bücher,{FOLDER}".encode(),
                          env={"IXTA_LOCK_DIR": self.daemon.folder, "LC_ALL": "C.UTF-8"})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(wait_until(lambda: MARKER in curl(f"http://{LOOPBACK}:8080/b%C3%BCcher/"), 10))


if __name__ == "__main__":
    unittest.main()
