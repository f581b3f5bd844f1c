"""The administration library end to end: the real daemon loads it on its
configuration port; curl, http.client and Python's html.parser drive it."""
import base64
import concurrent.futures
import html
import http.client
import os
import shutil
import unittest
from html.parser import HTMLParser

from ixta import IXTA_INI, LOOPBACK, Daemon, files_below, free_port
from webtools import DEMO, SECRET_DIGEST, curl, demo_messages, raw_request

FIXTURES = os.environ.get("ISAPI_FIXTURES", "")
ADMIN_DLL = os.environ.get("ADMIN_DLL", "")
TEST_DLL = os.path.join(FIXTURES, "admintest", "admin.dll")

PAGE = """<html><body><form method="post" action="/ixta-admin/admin.dll">
<input name="T1" value="PORTNUMBERS/ConfigPort">
<input name="T2" value="TESTSECTION/Text">
<input name="T3" value="Speichern">
<input type="checkbox" name="C1"<!--checked = ALLGEMEIN/Flag-->>
<p id="item"><!--NAME--></p>
</form></body></html>
"""

ACCESS = 'AuthName "Admin"\r\nAuthType basic\r\nAuthUserFile admin/admin/.htpasswd\r\nrequire valid-user\r\n'


class Fields(HTMLParser):
    """The value of every input element and the text of the element with id "item"."""

    def __init__(self):
        super().__init__()
        self.values, self.checked, self.item, self._in_item = {}, set(), "", False

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "input":
            self.values[attrs.get("name")] = attrs.get("value")
            if "checked" in attrs:
                self.checked.add(attrs.get("name"))
        self._in_item = attrs.get("id") == "item"

    def handle_endtag(self, tag):
        self._in_item = False

    def handle_data(self, data):
        if self._in_item:
            self.item += data


def parse(body):
    fields = Fields()
    fields.feed(body.decode("latin-1"))
    return fields


def ini_for(config_port, extra=""):
    return f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[PORTNUMBERS]
ConfigPort={config_port}

[ALLGEMEIN]
Flag=1

[TESTSECTION]
Text=a <b> & "c"
{extra}"""


def admin_files(library):
    files = demo_messages()
    files.update({
        "admin/admin/index.htm": PAGE,
        "admin/admin/settings.htm": "settings saved: <!--NAME-->",
        "admin/admin/load_after_submit.htm": "after submit",
        "admin/admin/error/fileerror.htm": "file error",
        "admin/admin/.htaccess": ACCESS,
        "admin/admin/.htpasswd": f"admin:{SECRET_DIGEST}\r\n",
        "admin/email/logon.htm": "logon",
    })
    with open(library, "rb") as f:
        files["admin/admin.dll"] = f.read()
    return files


@unittest.skipUnless(os.path.exists(TEST_DLL) and IXTA_INI, "the test build of the library is not built")
class AdminTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.daemon = Daemon(ini_for(cls.port), admin_files(TEST_DLL))
        cls.daemon.start()
        cls.base = f"http://{LOOPBACK}:{cls.port}/ixta-admin/admin.dll"
        cls.origin = f"http://{LOOPBACK}:{cls.port}"

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()

    def saved(self):
        return self.daemon.ini_text()

    def post(self, body, origin=None, user=("admin", "secret"), referer=None):
        connection = http.client.HTTPConnection(LOOPBACK, self.port, timeout=10)
        headers = {"Content-Type": "application/x-www-form-urlencoded",
                   "Authorization": "Basic " + base64.b64encode(":".join(user).encode()).decode()}
        if origin:
            headers["Origin"] = origin
        if referer:
            headers["Referer"] = referer
        connection.request("POST", "/ixta-admin/admin.dll", body=body, headers=headers)
        response = connection.getresponse()
        answer = (response.status, response.read())
        connection.close()
        return answer

    def test_filled_template_after_login(self):
        url = self.base + "?load=admin/index&Item=%3Cscript%3E"
        self.assertIn(b"401", curl("-o", "/dev/null", "-w", "%{http_code}", url))
        body = curl("-u", "admin:secret", url)
        fields = parse(body)
        self.assertEqual(fields.values["T1"], str(self.port))
        self.assertEqual(fields.values["T2"], 'a <b> & "c"')
        self.assertEqual(fields.values["T3"], "Speichern")
        self.assertIn("C1", fields.checked)
        self.assertEqual(fields.item, "<script>")
        self.assertNotIn(b"<script>", body)
        # A folder without an access file needs no login.
        self.assertEqual(curl(self.base + "?load=email/logon"), b"logon")

    def test_submit_from_foreign_page_or_without_origin_changes_nothing(self):
        before = self.saved()
        for origin, referer in ((None, None), ("http://evil.example", None), (None, "http://evil.example/x"),
                                (f"http://localhost:{self.port + 1}", None)):
            # Refused with a page that says why (and a line in "Server.log").
            status, body = self.post("form=admin/settings&T1=9&T2=changed", origin=origin, referer=referer)
            self.assertEqual(status, 403, (origin, referer))
            self.assertIn(b"wurde nicht gespeichert", body)
        self.assertEqual(self.saved(), before)
        status, body = self.post("form=admin/settings&T1=+7+&T2=line%0D%0Atwo&edit=1&Item=x%22y", origin=self.origin)
        self.assertEqual((status, body), (200, b"settings saved: x&quot;y"))
        saved = self.saved()
        self.assertIn("MinPassLenght=7\r\n", saved)
        self.assertIn("Text=line\xae\xbftwo\r\n", saved)
        # The same origin through the Referer, as a delete link sends it.
        status, body = self.post("form=admin/settings&T1=8&T2=x",
                                 referer=f"{self.origin}/ixta-admin/admin.dll?load=admin/index")
        self.assertEqual((status, body), (200, b"after submit"))
        self.assertIn("MinPassLenght=8\r\n", self.saved())

    def test_page_names_that_leave_their_folder_are_refused(self):
        self.assertIn(b"401", curl("-o", "/dev/null", "-w", "%{http_code}", self.base + "?form=ADMIN/settings&T1=1"))
        self.assertIn(b"401", curl("-o", "/dev/null", "-w", "%{http_code}", self.base + "?load=Admin/index"))
        for query in ("load=email/../admin/index", "load=..%2Fadmin%2Fadmin%2Findex", "load=%2Fetc%2Fpasswd",
                      "load=email%5C..%5Cadmin%5Cindex"):
            body = curl(self.base + "?" + query)
            self.assertIn(b"Seite nicht gefunden", body, query)
            self.assertNotIn(b"form", body, query)

    def test_huge_body_is_refused_before_it_is_read(self):
        head = (f"POST /ixta-admin/admin.dll HTTP/1.1\r\nHost: {LOOPBACK}:{self.port}\r\n"
                f"Authorization: Basic {base64.b64encode(b'admin:secret').decode()}\r\n"
                "Content-Length: 2000000\r\n\r\nform=admin/settings&T1=5").encode()
        answer = raw_request(self.port, head)
        self.assertTrue(answer.startswith(b"HTTP/1.1 400 Bad request"), answer[:80])
        self.assertIn(b"<body>Error</body>", answer)

    def test_parallel_submits_leave_a_whole_file(self):
        def submit(n):
            return self.post(f"form=admin/list_edit&T1=entry{n}&T2=pw,{n}", origin=self.origin)[0]

        with concurrent.futures.ThreadPoolExecutor(20) as pool:
            self.assertEqual(list(pool.map(submit, range(20))), [200] * 20)
        saved = self.saved()
        self.assertTrue(saved.count("\r\n[") >= 4, saved)
        entries = sorted(line for line in saved.split("\r\n") if line.startswith("Entry"))
        self.assertEqual(len(entries), 20)
        self.assertEqual({line.split("=", 1)[1] for line in entries},
                         {f"entry{n},pw\xb6{n}" for n in range(20)})
        self.assertEqual(len({line.split("=", 1)[0] for line in entries}), 20)
        # A stored password is shown as twenty '*' by a page of that form.
        self.daemon.write("admin/admin/list_edit.htm", '<input value="TESTLIST/Entry1/2">')
        self.assertEqual(curl("-u", "admin:secret", self.base + "?load=admin/list_edit&Item=Entry1"),
                         b"<input value='" + b"*" * 20 + b"'>")
        # A delete link of the list page.
        status, _ = self.post("delete=Entry1&form=admin/list", referer=self.origin + "/ixta-admin/admin.dll")
        self.assertEqual(status, 200)
        self.assertNotIn("Entry1=", self.saved())


@unittest.skipUnless(os.path.exists(TEST_DLL), "the test build of the library is not built")
class AdminLoginGuardTest(unittest.TestCase):
    def test_three_failed_logins_block_the_client(self):
        port = free_port()
        daemon = Daemon(ini_for(port), admin_files(TEST_DLL))
        try:
            daemon.start()
            url = f"http://{LOOPBACK}:{port}/ixta-admin/admin.dll?load=admin/index"
            code = lambda *auth: curl("-o", "/dev/null", "-w", "%{http_code}", *auth, url)
            self.assertEqual(code("-u", "admin:secret"), b"200")
            for _ in range(3):
                self.assertEqual(code("-u", "admin:wrong"), b"401")
            self.assertEqual(code("-u", "admin:secret"), b"401")
        finally:
            daemon.close()


@unittest.skipUnless(ADMIN_DLL, "the administration library is not built")
class DemoAdminTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        files = demo_messages()
        files.update(files_below(os.path.join(DEMO, "admin"), DEMO))
        with open(ADMIN_DLL, "rb") as f:
            files["admin/admin.dll"] = f.read()
        cls.daemon = Daemon(ini_for(cls.port, "[HTTPSERVER]\nHttpBaseDir=www\nUseStdDokumente=1\n"), files)
        cls.addClassCleanup(cls.daemon.close)
        cls.daemon.start()

    def page(self, name):
        return curl("-u", "demo:demo", f"http://{LOOPBACK}:{self.port}/ixta-admin/admin.dll?load={name}")

    def test_demo_start_page_renders_through_the_real_library(self):
        url = f"http://{LOOPBACK}:{self.port}/ixta-admin/admin.dll?load=admin/index"
        self.assertIn(b"401", curl("-o", "/dev/null", "-w", "%{http_code}", url))
        fields = parse(self.page("admin/index"))
        self.assertEqual(fields.values["T2"], str(self.port))
        self.assertIn("C1", fields.checked)
        self.assertIn(b"admin.dll?load=admin/index", curl(f"http://{LOOPBACK}:{self.port}/ixta-admin/index.htm"))

    def test_the_dhcp_page_without_an_adapter_to_offer_stores_nothing_and_says_why(self):
        # ServerIp is 127.0.0.1 alone: the page's address list is empty, so the form posts no "Item".
        before = self.daemon.ini_text()
        connection = http.client.HTTPConnection(LOOPBACK, self.port, timeout=10)
        connection.request("POST", "/ixta-admin/admin.dll",
                           body="form=admin/dhcp_server&aftersubmit=admin/index&T1=600&B1=Speichern",
                           headers={"Content-Type": "application/x-www-form-urlencoded",
                                    "Authorization": "Basic " + base64.b64encode(b"demo:demo").decode(),
                                    "Origin": f"http://{LOOPBACK}:{self.port}"})
        text = html.unescape(connection.getresponse().read().decode("latin-1"))
        connection.close()
        self.assertIn("Nicht gespeichert", text)
        self.assertIn("Der Server hat keine Adresse, f\u00fcr die dies gilt: 0.0.0.0 und 127.0.0.1 geben keine "
                      "Adressen aus.", text)
        self.assertEqual(self.daemon.ini_text(), before)

    def test_a_new_rights_entry_says_what_its_url_list_refuses_and_when_a_change_applies(self):
        text = html.unescape(self.page("admin/user_rights_edit").decode("latin-1"))
        # "nur diese erlauben" stands first, as the entry's default; the page says what it means when empty.
        self.assertLess(text.index("nur diese erlauben"), text.index("diese sperren"))
        self.assertIn('"nur diese erlauben" mit leerer Liste sperrt jede URL', text)
        self.assertIn("Eine \u00c4nderung gilt sofort", text)
        text = html.unescape(self.page("admin/user_rights").decode("latin-1"))
        self.assertIn("leer: 300; eine \u00c4nderung an einem Eintrag gilt dennoch sofort", text)


if __name__ == "__main__":
    unittest.main()
