"""Real FTP clients (curl, ftplib, lftp) against the FTP server, plain and over both kinds of TLS."""
import ftplib
import io
import os
import subprocess
import unittest

from ftptools import curl, ftp_daemon, insecure_context, work_folders
from ixta import LOOPBACK, files_below


class FtpClientsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work, cls.home, cls.pub, _ = work_folders(cls, "home", "pub", "home/docs")
        with open(os.path.join(cls.home, "docs", "readme.txt"), "wb") as f:
            f.write(b"read me\r\n")
        with open(os.path.join(cls.pub, "shared.bin"), "wb") as f:
            f.write(bytes(range(256)) * 4096)
        users = (f"demo=secret,1,1,1,{cls.home},pub={cls.pub}\n"
                 f"reader=pw,0,0,0,{cls.home}\n")
        cls.daemon, cls.port, cls.tls_port = ftp_daemon(cls, users)

    def url(self, path="", user="demo:secret", scheme="ftp", port=None):
        return f"{scheme}://{user}@{LOOPBACK}:{port or self.port}/{path}"

    def home_file(self, *parts):
        return os.path.join(self.home, *parts)

    def write_temp(self, data):
        path = os.path.join(self.work, "upload-%d" % len(os.listdir(self.work)))
        with open(path, "wb") as f:
            f.write(data)
        return path

    # ---- curl -------------------------------------------------------------

    def test_curl_lists_downloads_and_uploads_over_every_kind_of_connection(self):
        # Active FTPS is left to ftplib: Debian's curl 7.88 never starts TLS on
        # an active data connection (curl/curl#10666).
        kinds = [
            ("plain passive", "ftp", self.port, []),
            ("plain active", "ftp", self.port, ["-P", "-"]),
            ("implicit TLS", "ftps", self.tls_port, []),
            ("AUTH TLS", "ftp", self.port, ["--ssl-reqd"]),
        ]
        for number, (name, scheme, port, options) in enumerate(kinds):
            with self.subTest(name):
                code, listing, error = curl(*options, self.url("", scheme=scheme, port=port))
                self.assertEqual(code, 0, error)
                self.assertRegex(listing.decode(), r"(?m)^dr-xr-xr-x   1 ftp      ftp  +0 \w{3} \d\d .* docs\r?$")
                self.assertRegex(listing.decode(), r"(?m)^lrwxr-xr-x .* pub -> ")
                code, body, error = curl(*options, self.url("docs/readme.txt", scheme=scheme, port=port))
                self.assertEqual((code, body), (0, b"read me\r\n"), error)
                data = os.urandom(300000) + b"%d" % number
                code, _, error = curl(*options, "-T", self.write_temp(data),
                                      self.url(f"up{number}.bin", scheme=scheme, port=port))
                self.assertEqual(code, 0, error)
                with open(self.home_file(f"up{number}.bin"), "rb") as f:
                    self.assertEqual(f.read(), data)
                code, body, error = curl(*options, self.url("pub/shared.bin", scheme=scheme, port=port))
                self.assertEqual(body, bytes(range(256)) * 4096, error)

    def test_curl_resumes_deletes_creates_folders_and_asks_for_headers(self):
        data = os.urandom(100000)
        with open(self.home_file("resume.bin"), "wb") as f:
            f.write(data[:40000])
        code, _, error = curl("-C", "-", "-T", self.write_temp(data), self.url("resume.bin"))
        self.assertEqual(code, 0, error)
        with open(self.home_file("resume.bin"), "rb") as f:
            self.assertEqual(f.read(), data)

        target = os.path.join(self.work, "partial.bin")
        with open(target, "wb") as f:
            f.write(data[:70000])
        code, _, error = curl("-C", "-", "-o", target, self.url("resume.bin"))
        self.assertEqual(code, 0, error)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), data)

        code, _, error = curl("-Q", "DELE resume.bin", self.url(""))
        self.assertEqual(code, 0, error)
        self.assertFalse(os.path.exists(self.home_file("resume.bin")))

        code, _, error = curl("--ftp-create-dirs", "-T", self.write_temp(b"deep"), self.url("new/deeper/file.txt"))
        self.assertEqual(code, 0, error)
        with open(self.home_file("new", "deeper", "file.txt"), "rb") as f:
            self.assertEqual(f.read(), b"deep")

        code, head, error = curl("-I", self.url("docs/readme.txt"))
        self.assertEqual(code, 0, error)
        self.assertIn(b"Content-Length: 9", head)
        self.assertIn(b"Last-Modified:", head)

    def test_curl_without_rights_is_refused(self):
        code, _, _ = curl("-T", self.write_temp(b"x"), self.url("nope.txt", user="reader:pw"))
        self.assertNotEqual(code, 0)
        self.assertFalse(os.path.exists(self.home_file("nope.txt")))
        code, _, _ = curl("-Q", "DELE docs/readme.txt", self.url("", user="reader:pw"))
        self.assertNotEqual(code, 0)
        self.assertTrue(os.path.exists(self.home_file("docs", "readme.txt")))

    # ---- ftplib -----------------------------------------------------------

    def ftplib_sessions(self):
        plain = ftplib.FTP()
        plain.connect(LOOPBACK, self.port, timeout=10)
        plain.login("demo", "secret")
        secure = ftplib.FTP_TLS(context=insecure_context())
        secure.connect(LOOPBACK, self.port, timeout=10)
        secure.login("demo", "secret")
        secure.prot_p()
        return [("FTP", plain), ("FTP_TLS", secure)]

    def test_ftplib_renames_makes_folders_lists_names_and_appends(self):
        for name, ftp in self.ftplib_sessions():
            with self.subTest(name), ftp:
                folder = "work-" + name
                self.assertEqual(ftp.mkd(folder), f"/{folder}")
                ftp.cwd(folder)
                self.assertEqual(ftp.pwd(), f"/{folder}")
                ftp.storbinary("STOR a.txt", io.BytesIO(b"first,"))
                ftp.storbinary("APPE a.txt", io.BytesIO(b"second"))
                ftp.rename("a.txt", "b.txt")
                self.assertEqual(ftp.nlst(), ["..", "b.txt"])
                with self.assertRaises(ftplib.error_perm):
                    ftp.rename("missing.txt", "c.txt")
                got = io.BytesIO()
                ftp.retrbinary("RETR b.txt", got.write)
                self.assertEqual(got.getvalue(), b"first,second")
                self.assertEqual(ftp.size("b.txt"), 12)
                self.assertRegex(ftp.sendcmd("MDTM b.txt"), r"^213 \d{14}$")
                ftp.set_pasv(False)
                got = io.BytesIO()
                ftp.retrbinary("RETR b.txt", got.write)
                self.assertEqual(got.getvalue(), b"first,second")
                ftp.set_pasv(True)
                ftp.delete("b.txt")
                ftp.cwd("..")
                ftp.rmd(folder)
                self.assertFalse(os.path.exists(self.home_file(folder)))
                ftp.cwd("/pub")
                self.assertEqual(ftp.pwd(), "/pub")
                self.assertIn("shared.bin", ftp.nlst())
                ftp.cwd("..")
                self.assertEqual(ftp.pwd(), "/")
                ftp.quit()

    # ---- lftp -------------------------------------------------------------

    def test_lftp_mirrors_a_folder_both_ways(self):
        source = os.path.join(self.work, "mirror-src")
        os.makedirs(os.path.join(source, "inner", "most"))
        files = {"one.txt": b"1" * 10, os.path.join("inner", "two.bin"): os.urandom(200000),
                 os.path.join("inner", "most", "three.txt"): b"three"}
        for path, data in files.items():
            with open(os.path.join(source, path), "wb") as f:
                f.write(data)
        back = os.path.join(self.work, "mirror-back")
        script = (f"set ssl:verify-certificate no; set net:max-retries 1; set net:timeout 10; "
                  f"mirror -R {source} mirrored; mirror mirrored {back}; quit")
        result = subprocess.run(["lftp", "-u", "demo,secret", "-p", str(self.port), "-e", script, LOOPBACK],
                                capture_output=True, timeout=60, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(files_below(self.home_file("mirrored")), files)
        self.assertEqual(files_below(back), files)

    # ---- logs -------------------------------------------------------------

    def test_transfers_and_logins_are_logged(self):
        code, _, error = curl(self.url("docs/readme.txt"))
        self.assertEqual(code, 0, error)
        self.assertTrue(self.daemon.wait_for_log(f"{self.home}/docs/readme.txt", "Ftp.log"))
        line = [l for l in self.daemon.log("Ftp.log").splitlines() if "docs/readme.txt" in l][-1]
        self.assertRegex(line, r"^\w{3} \w{3} \d\d \d\d:\d\d:\d\d \d{4} \d+ 127\.0\.0\.1 9 \S+ b - o r FTP 0 demo c$")
        access = self.daemon.log("Ftp_Access.log")
        self.assertRegex(access, r"127\.0\.0\.1 demo logged in \r\n")
        self.assertTrue(self.daemon.wait_for_log("demo logged out \r\n", "Ftp_Access.log"))


if __name__ == "__main__":
    unittest.main()
