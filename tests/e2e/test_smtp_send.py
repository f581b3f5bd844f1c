"""The send job: queued mail goes to each sender's upstream SMTP server (a fake smarthost on loopback, or this
server's own SMTP), with its logins, TLS, SIZE, greylisting, bounces, notices and "Smtp.log" lines."""
import glob
import os
import smtplib
import tempfile
import unittest

from ixta import Daemon, free_port, wait_until
from smtptools import stored
from smtpupstream import FakeSmtp
from webtools import self_signed


def send_job_daemon(test, servers, users, more="", env=None, files=None, mail=""):
    """A daemon whose SMTP server sends every accepted message on at once; answers (daemon, smtp port)."""
    port, pop_port = free_port(), free_port()
    ini = f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[PORTNUMBERS]
SmtpServerPort={port}
PopServerPort={pop_port}

[127.0.0.1]
SmtpServer=1
PopServer=1

[MAILPARAMETER]
MailBaseDir=mail
RootUser=root@ixta.test
SendByEachMail=1
{mail}

[MAILUSER]
{users}Root=root@ixta.test,root,rootpw,,1,0,,0,0,0,0

[SMTPSERVER]
{servers}
{more}
"""
    folders = {f"mail/{key}/.keep": "" for key in ("User1", "User2", "User3", "Root")}
    folders.update(files or {})
    daemon = Daemon(ini.replace("{pop_port}", str(pop_port)).encode("latin-1"), folders)
    test.addCleanup(daemon.close)
    saved = dict(os.environ)
    os.environ.update(env or {})
    try:
        daemon.start()
    finally:
        os.environ.clear()
        os.environ.update(saved)
    daemon.pop_port = pop_port
    return daemon, port


def queued(daemon):
    """The queue files and their bytes; a file the send job renames meanwhile is left out."""
    result = []
    for path in sorted(glob.glob(os.path.join(daemon.folder, "mail", "Out_*"))):
        try:
            with open(path, "rb") as f:
                result.append((os.path.basename(path), f.read()))
        except FileNotFoundError:
            pass
    return result


def submit(port, sender, recipients, body):
    with smtplib.SMTP("127.0.0.1", port, timeout=10) as client:
        client.sendmail(sender, recipients, body)


def log_codes(daemon):
    return [line.split(" ")[-3:] for line in daemon.log("Smtp.log").splitlines() if not line.endswith(" local")]


class SendJobTest(unittest.TestCase):
    def upstream(self, **options):
        server = FakeSmtp(**options)
        self.addCleanup(server.close)
        return server

    def test_cram_md5_multi_line_replies_and_dot_lines(self):
        up = self.upstream(capabilities=("SIZE 1000000", "AUTH LOGIN CRAM-MD5 PLAIN"), user="me", password="s3cret")
        daemon, port = send_job_daemon(self, f"Up=127.0.0.1:{up.port},2,me,s3cret",
                                       "User1=demo@ixta.test,demo,demo,Up,1,0,,0,0,0,0\n")
        body = b"Subject: dots\r\n\r\n.\r\n..two\r\nend\r\n"
        submit(port, "demo@ixta.test", ["far@remote.example"], body)
        self.assertTrue(up.wait_messages(1), daemon.log())
        sender, recipients, data = up.messages()[0]
        self.assertEqual((sender, recipients), ("demo@ixta.test", ["far@remote.example"]))
        # The message goes on as received, behind this server's trace line.
        self.assertRegex(data, rb"^Received: from \S+ \(\[127\.0\.0\.1\]\) by \S+ with ESMTPA?; [^\r\n]+\r\n")
        self.assertEqual(data[data.index(b"\r\n") + 2:], body)
        self.assertNotIn(b"X-MailTo-Ixta-Server", data)
        session = up.sessions[0]
        self.assertEqual(session["mechanism"], "CRAM-MD5")
        # The machine names itself: a full name, or its address as a literal.
        self.assertRegex(session["commands"][0], r"^EHLO (\[127\.0\.0\.1\]|\S+\.\S+)$")
        self.assertTrue(wait_until(lambda: ["demo@ixta.test", "far@remote.example", "250"] in log_codes(daemon)))
        self.assertTrue(wait_until(lambda: queued(daemon) == []))

    def test_login_and_plain_for_two_senders(self):
        login = self.upstream(capabilities=("AUTH LOGIN CRAM-MD5",), user="u1", password="p1")
        plain = self.upstream(capabilities=("AUTH PLAIN",), user="u2", password="p 2")
        daemon, port = send_job_daemon(
            self, f"A=127.0.0.1:{login.port},2,u1,p1,1,0\nB=127.0.0.1:{plain.port},2,u2,p 2",
            "User1=demo@ixta.test,demo,demo,A,1,0,,0,0,0,0\nUser2=other@ixta.test,other,pw,B,1,0,,0,0,0,0\n")
        submit(port, "demo@ixta.test", ["x@remote.example"], b"Subject: 1\r\n\r\none\r\n")
        submit(port, "other@ixta.test", ["y@remote.example"], b"Subject: 2\r\n\r\ntwo\r\n")
        self.assertTrue(login.wait_messages(1) and plain.wait_messages(1), daemon.log())
        self.assertEqual(login.sessions[0]["mechanism"], "LOGIN")
        self.assertEqual(plain.sessions[-1]["mechanism"], "PLAIN")

    def test_size_limit_and_refused_recipient_bounce_to_the_sender(self):
        up = self.upstream(capabilities=("SIZE 400",),
                           rcpt={"b@remote.example": ["550 5.1.1 no such user"]})
        daemon, port = send_job_daemon(self, f"Up=127.0.0.1:{up.port},0",
                                       "User1=demo@ixta.test,demo,demo,Up,1,0,,0,0,0,0\n")
        submit(port, "demo@ixta.test", ["a@remote.example", "b@remote.example", "c@remote.example"],
               b"Subject: three\r\n\r\nsmall\r\n")
        self.assertTrue(up.wait_messages(1), daemon.log())
        self.assertEqual(up.messages()[0][1], ["a@remote.example", "c@remote.example"])
        self.assertTrue(wait_until(lambda: len(stored(daemon, "User1")) == 1))
        bounce = stored(daemon, "User1")[0]
        self.assertIn(b"Sie an:\r\nb@remote.example\r\ngesendet", bounce)
        self.assertIn(b"550 5.1.1 no such user", bounce)
        self.assertTrue(wait_until(lambda: [c[2] for c in log_codes(daemon)] == ["250", "998", "250"]),
                        daemon.log("Smtp.log"))
        # The run has ended once its files are settled; the next message starts a new one.
        self.assertTrue(wait_until(lambda: queued(daemon) == []))
        submit(port, "demo@ixta.test", ["big@remote.example"], b"Subject: big\r\n\r\n" + b"x" * 1000 + b"\r\n")
        self.assertTrue(wait_until(lambda: len(stored(daemon, "User1")) == 2))
        self.assertIn(b"Email zu gro\xdf / Email to large", stored(daemon, "User1")[1])
        self.assertEqual(len(up.messages()), 1)
        self.assertTrue(wait_until(lambda: queued(daemon) == []))

    def test_greylisted_recipient_is_sent_by_the_next_run(self):
        up = self.upstream(rcpt={"grey@remote.example": ["451 4.7.1 greylisted, try later"]})
        daemon, port = send_job_daemon(self, f"Up=127.0.0.1:{up.port},0",
                                       "User1=demo@ixta.test,demo,demo,Up,1,0,,0,0,0,0\n")
        submit(port, "demo@ixta.test", ["ok@remote.example", "grey@remote.example"], b"Subject: grey\r\n\r\nhi\r\n")
        self.assertTrue(up.wait_messages(1), daemon.log())
        self.assertEqual(up.messages()[0][1], ["ok@remote.example"])
        # Only the deferred recipient waits, in a queue file of its own.
        self.assertTrue(wait_until(lambda: len(queued(daemon)) == 1 and queued(daemon)[0][0].endswith(".mai")))
        self.assertRegex(queued(daemon)[0][1],
                         rb"X-MailTo-Ixta-Server: grey@remote.example\r\nReceived: from [^\r\n]+\r\nSubject: grey")
        self.assertNotIn(b"ok@remote.example", queued(daemon)[0][1])
        self.assertEqual(stored(daemon, "User1"), [])
        # The next run (here: the next message) delivers it.
        submit(port, "demo@ixta.test", ["later@remote.example"], b"Subject: next\r\n\r\nhi\r\n")
        self.assertTrue(up.wait_messages(3), up.messages())
        self.assertIn((["grey@remote.example"]), [m[1] for m in up.messages()])
        self.assertTrue(wait_until(lambda: queued(daemon) == []))
        self.assertIn(["demo@ixta.test", "grey@remote.example", "451"], log_codes(daemon))

    def test_mail_from_451_keeps_and_550_bounces(self):
        up = self.upstream(mail_reply="451 try again")
        daemon, port = send_job_daemon(self, f"Up=127.0.0.1:{up.port},0",
                                       "User1=demo@ixta.test,demo,demo,Up,1,0,,0,0,0,0\n")
        submit(port, "demo@ixta.test", ["a@remote.example"], b"Subject: keep\r\n\r\nhi\r\n")
        self.assertTrue(wait_until(lambda: ["demo@ixta.test", "a@remote.example", "451"] in log_codes(daemon)))
        self.assertTrue(wait_until(lambda: [q[0][-4:] for q in queued(daemon)] == [".mai"]))
        up.mail_reply = "550 not you"
        submit(port, "demo@ixta.test", ["b@remote.example"], b"Subject: bounce\r\n\r\nhi\r\n")
        self.assertTrue(wait_until(lambda: len(stored(daemon, "User1")) == 2), daemon.log("Smtp.log"))
        self.assertTrue(wait_until(lambda: queued(daemon) == []))

    def send_queued(self, queue_file):
        """Sends a queue file put in place by hand, and a message submitted
        after it that starts the job; answers the upstream."""
        up = self.upstream()
        daemon, port = send_job_daemon(self, f"Up=127.0.0.1:{up.port},0",
                                       "User1=demo@ixta.test,demo,demo,Up,1,0,,0,0,0,0\n",
                                       files={"mail/Out_00050.mai": queue_file})
        submit(port, "demo@ixta.test", ["b@remote.example"], b"Subject: trigger\r\n\r\nhi\r\n")
        self.assertTrue(up.wait_messages(2), daemon.log())
        return up

    def test_envelope_line_inside_the_message_does_not_relay(self):
        up = self.send_queued(b"X-MailFr-Ixta-Server: demo@ixta.test\r\nX-MailTo-Ixta-Server: a@remote.example\r\n"
                              b"Subject: forged\r\nX-MailTo-Ixta-Server: victim@evil.example\r\n\r\nbody\r\n")
        recipients = [r for m in up.messages() for r in m[1]]
        self.assertEqual(sorted(recipients), ["a@remote.example", "b@remote.example"])
        self.assertNotIn("RCPT TO:<victim@evil.example>", [c for s in up.sessions for c in s["commands"]])

    def test_bare_line_ends_of_a_stored_message_go_out_as_cr_lf(self):
        # A message that came by another way than this SMTP server (fetched
        # and forwarded) may hold them; a server behind this one could read
        # an end of data at "\n.\n" or "\r.\r", and one that drops NULs at
        # "\r\n\0.\r\n": NULs are left out.
        up = self.send_queued(b"X-MailFr-Ixta-Server: demo@ixta.test\r\nX-MailTo-Ixta-Server: a@remote.example\r\n"
                              b"Subject: bare\r\n\r\na\n.\nMAIL FROM:<evil@x.test>\rb\r.\rc\r\n\0.\r\nd\0e\r\n")
        raw = [data for s in up.sessions for data in s["raw"] if b"Subject: bare" in data]
        self.assertEqual(raw, [b"Subject: bare\r\n\r\na\r\n..\r\nMAIL FROM:<evil@x.test>\r\nb\r\n..\r\nc\r\n..\r\n"
                               b"de\r\n.\r\n"])

    def test_unreachable_server_gives_back_with_notice(self):
        closed = free_port()
        daemon, port = send_job_daemon(self, f"Up=127.0.0.1:{closed},0",
                                       "User1=demo@ixta.test,demo,demo,Up,1,0,,0,0,0,0\n")
        submit(port, "demo@ixta.test", ["a@remote.example"], b"Subject: nowhere\r\n\r\nhi\r\n")
        self.assertTrue(wait_until(lambda: len(stored(daemon, "Root")) == 1), daemon.log())
        self.assertIn(b"Can't connect to the smtp server", stored(daemon, "Root")[0])
        self.assertTrue(wait_until(lambda: ["demo@ixta.test", "a@remote.example", "997"] in log_codes(daemon)))
        self.assertTrue(wait_until(lambda: [q[0][-4:] for q in queued(daemon)] == [".mai"]))
        self.assertIn("Kann Verbindung zum Server", daemon.log("Smtp_Prot.log"))


class SendJobTlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="ixta-ca-")
        cls.ca, cls.pem = self_signed(cls.folder)
        cls.pem_file = os.path.join(cls.folder, "server.pem")
        with open(cls.pem_file, "w") as f:
            f.write(cls.pem)

    def test_starttls_then_login_over_tls(self):
        up = FakeSmtp(capabilities=("AUTH LOGIN PLAIN",), user="u", password="p", tls_pem=self.pem_file)
        self.addCleanup(up.close)
        daemon, port = send_job_daemon(self, f"Up=127.0.0.1:{up.port},2,u,p,0,2",
                                       "User1=demo@ixta.test,demo,demo,Up,1,0,,0,0,0,0\n",
                                       env={"SSL_CERT_FILE": self.ca},
                                       files={"cert.pem": self.pem})
        self.assertTrue(daemon.wait_for_log("SSL-Modul geladen."))
        submit(port, "demo@ixta.test", ["a@remote.example"], b"Subject: tls\r\n\r\nsecret\r\n")
        self.assertTrue(up.wait_messages(1), daemon.log() + daemon.log("Smtp_Prot.log"))
        session = up.sessions[-1]
        self.assertTrue(session["tls"])
        self.assertEqual(session["mechanism"], "LOGIN")
        self.assertEqual([c.split(" ")[0] for c in session["commands"][:3]], ["EHLO", "STARTTLS", "EHLO"])

    def test_untrusted_certificate_gives_the_message_back(self):
        up = FakeSmtp(capabilities=("AUTH LOGIN",), user="u", password="p", tls_pem=self.pem_file)
        self.addCleanup(up.close)
        daemon, port = send_job_daemon(self, f"Up=127.0.0.1:{up.port},2,u,p,0,2",
                                       "User1=demo@ixta.test,demo,demo,Up,1,0,,0,0,0,0\n",
                                       env={"SSL_CERT_FILE": os.devnull}, files={"cert.pem": self.pem})
        self.assertTrue(daemon.wait_for_log("SSL-Modul geladen."))
        submit(port, "demo@ixta.test", ["a@remote.example"], b"Subject: tls\r\n\r\nsecret\r\n")
        self.assertTrue(wait_until(lambda: len(stored(daemon, "Root")) == 1), daemon.log())
        self.assertEqual(up.messages(), [])
        self.assertNotIn("AUTH LOGIN", [c for s in up.sessions for c in s["commands"]])
        self.assertTrue(wait_until(lambda: [q[0][-4:] for q in queued(daemon)] == [".mai"]))

    def test_no_starttls_offered_sends_no_password_in_the_clear(self):
        up = FakeSmtp(capabilities=("AUTH LOGIN PLAIN",), user="u", password="p")
        self.addCleanup(up.close)
        daemon, port = send_job_daemon(self, f"Up=127.0.0.1:{up.port},2,u,p,0,2",
                                       "User1=demo@ixta.test,demo,demo,Up,1,0,,0,0,0,0\n")
        submit(port, "demo@ixta.test", ["a@remote.example"], b"Subject: plain\r\n\r\nhi\r\n")
        self.assertTrue(wait_until(lambda: len(stored(daemon, "Root")) == 1), daemon.log())
        self.assertIn(b"Authentication fehlgeschlagen", stored(daemon, "Root")[0])
        self.assertFalse(any(c.startswith("AUTH") for s in up.sessions for c in s["commands"]))
        self.assertTrue(wait_until(lambda: [q[0][-4:] for q in queued(daemon)] == [".mai"]))


class OwnServersAsUpstreamTest(unittest.TestCase):
    def test_own_smtp_server_takes_the_message_with_cram_md5(self):
        # The receiving daemon: its SMTP server wants a login and stores for its local user.
        upstream, up_port = send_job_daemon(self, "", "User3=local@ixta.test,local,pw3,,1,0,,0,0,0,0\n",
                                            mail="SmtpAuthentifizierung=1")
        sender, port = send_job_daemon(self, f"Up=127.0.0.1:{up_port},2,local,pw3",
                                       "User1=demo@ixta.test,demo,demo,Up,1,0,,0,0,0,0\n")
        # The receiver refuses to relay the first address: bounced here; the second is its own user's.
        submit(port, "demo@ixta.test", ["local@ixta.test.remote", "local@ixta.test"],
               b"Subject: hop\r\n\r\nacross\r\n")
        self.assertTrue(wait_until(lambda: len(stored(sender, "User1")) == 1), sender.log("Smtp_Prot.log"))
        self.assertIn(b"local@ixta.test.remote", stored(sender, "User1")[0])
        self.assertTrue(wait_until(lambda: len(stored(upstream, "User3")) == 1), sender.log("Smtp_Prot.log"))
        self.assertIn(b"across", stored(upstream, "User3")[0])
        self.assertTrue(wait_until(lambda: ["demo@ixta.test", "local@ixta.test", "250"] in log_codes(sender)))

    def test_pop_before_smtp_logs_in_to_the_own_pop3_server_first(self):
        up = FakeSmtp()
        self.addCleanup(up.close)
        daemon, port = send_job_daemon(
            self, f"Up=127.0.0.1:{up.port},1,Box,0", "User1=demo@ixta.test,demo,demo,Up,1,0,,0,0,0,0\n",
            more="[POP3SERVERS]\nBox=127.0.0.1:{pop_port},demo,demo,0,User1,0,0,0,0\n")
        submit(port, "demo@ixta.test", ["a@remote.example"], b"Subject: pop first\r\n\r\nhi\r\n")
        if daemon.wait_for_log("this server has no mail fetch job", timeout=5):
            self.fail("POP before SMTP needs the POP3 fetch job, which this build does not register")
        self.assertTrue(up.wait_messages(1), daemon.log())
