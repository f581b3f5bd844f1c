"""The SMTP server with Python's smtplib and raw sockets: commands, AUTH, relaying, message data and size."""
import base64
import hmac
import os
import re
import smtplib
import socket
import time
import unittest

from ixta import wait_until
from proxytools import lend_own_address
from smtptools import Session, insecure_context, queued, smtp_daemon, stored, wait_stored

FOREIGN = "203.0.113.5"
CLOSING = "221 Ixta-Server Service closing transmission channel"


def without_trace(content):
    """A queue file without the trace line the server puts in front of the message."""
    cut = re.sub(rb"(?m)^Received: from [^\r\n]* by [^\r\n]*\r\n", b"", content, count=1)
    assert cut != content, content
    return cut


def b64(text):
    return base64.b64encode(text.encode("latin-1")).decode("ascii")


class SmtpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon, cls.port, cls.tls_port = smtp_daemon(
            cls, "SmtpAuthentifizierung=1\nMaximalMailSize=20000\nNoAuthIp=127.0.0.7\nNoAuthDomain=partner.example")
        # An address of this machine that is on none of its adapters' networks.
        cls.foreign = lend_own_address(cls, FOREIGN)

    def session(self, source="127.0.0.1"):
        session = Session(self.port, source)
        self.addCleanup(session.close)
        return session

    def login(self, session, user="demo", password="demo"):
        self.assertEqual(session.cmd("AUTH PLAIN " + b64(f"\0{user}\0{password}")), "235 Authentication successful.")

    def send_message(self, session, body):
        self.assertEqual(session.cmd("DATA"), "354 start mail input")
        session.send(body)
        return session.reply()

    # ---- commands -----------------------------------------------------------

    def test_ehlo_names_size_auth_pipelining_and_starttls(self):
        session = self.session()
        self.assertEqual(session.cmd("EHLO client"),
                         "250-Ixta-Server\r\n250-SIZE 20000\r\n250-AUTH LOGIN CRAM-MD5 PLAIN\r\n"
                         "250-AUTH=LOGIN CRAM-MD5 PLAIN\r\n250-PIPELINING\r\n250-STARTTLS\r\n250 HELP")

    def test_command_replies(self):
        session = self.session()
        for command, reply in [
            ("helo x", "250 Ixta-Server"),
            ("NOOP", "250 Ok"),
            ("VRFY demo", "502 Command not implemented"),
            ("XYZZY", "500 Syntax error, command unrecognized"),
            ("RCPT TO:<demo@ixta.test>", "503 Bad sequence of commands"),
            ("MAIL FROM:demo@ixta.test", "501 Syntax error in parameter or arguments"),
            ("MAIL FROM:<a@b.example> SIZE=20000", "552 Channel size limit exceeded"),
            ("MAIL FROM:<a@b.example> SIZE=19999", "250 user accepted"),
            ("MAIL FROM:<a@b.example> size=20000", "552 Channel size limit exceeded"),
            ("MAIL FROM:<a@b.example> Size=19999", "250 user accepted"),
            ("MAIL FROM:<size=1@b.example>", "250 user accepted"),
            ("DATA", "503 Bad sequence of commands"),
            ("RCPT TO:<nobody>", "550 mailbox not found"),
            ("RCPT TO:<team>", "250 user found"),
            ("RSET", "250 OK"),
            ("DATA", "503 Bad sequence of commands"),
        ]:
            self.assertEqual(session.cmd(command), reply, command)
        self.assertTrue(session.cmd("HELP").startswith("214- Ixta Server 2.x"))
        self.assertEqual(session.cmd("QUIT"), CLOSING)
        self.assertTrue(session.closed())

    def test_line_limit_and_pipelined_commands(self):
        session = self.session()
        # 512 bytes with CR LF are a line; 513 are not, and what follows still counts.
        session.send(b"NOOP " + b"x" * 505 + b"\r\n")
        self.assertEqual(session.reply(), "250 Ok")
        session.send(b"NOOP " + b"x" * 506 + b"\r\nNOOP\r\n")
        self.assertEqual(session.reply(), "500 Synax error, command unrecognized (line to long)")
        self.assertEqual(session.reply(), "250 Ok")
        # Pipelined, each command is answered in its turn, the refused one too.
        session.send(b"NOOP\r\nNOOP " + b"x" * 506 + b"\r\nNOOP\r\n")
        self.assertEqual([session.reply() for _ in range(3)],
                         ["250 Ok", "500 Synax error, command unrecognized (line to long)", "250 Ok"])
        # A NUL ends the line's text; the next line still counts.
        session.send(b"NOOP\0junk\r\nNOOP\r\n")
        self.assertEqual([session.reply() for _ in range(2)], ["250 Ok", "250 Ok"])
        # Without a line end the excess is dropped up to the next one.
        session.send(b"x" * 600)
        self.assertEqual(session.reply(), "500 Synax error, command unrecognized (line to long)")
        session.send(b"y" * 100 + b"\r\nMAIL FROM:<a@b.example>\r\nRCPT TO:<demo@ixta.test>\r\nDATA\r\n")
        self.assertEqual([session.reply() for _ in range(3)],
                         ["250 user accepted", "250 user found", "354 start mail input"])
        session.send(b"Subject: piped\r\n\r\nbody\r\n.\r\nNOOP\r\n")
        self.assertEqual(session.reply(), "250 Mail accepted")
        self.assertEqual(session.reply(), "250 Ok")

    # ---- AUTH ---------------------------------------------------------------

    def test_auth_mechanisms_and_their_failures(self):
        session = self.session()
        self.assertEqual(session.cmd("AUTH PLAIN"), "535 Authentication failed.")
        self.assertEqual(session.cmd("AUTH PLAIN " + b64("\0demo\0wrong")), "535 Authentication failed.")
        self.assertEqual(session.cmd("AUTH LOGIN"), "334 " + b64("Username:"))
        self.assertEqual(session.cmd("*"), "501 Authentication canceld.")
        self.assertEqual(session.cmd("AUTH XOAUTH"), "504 Unrecognized authentication type.")
        self.assertEqual(session.cmd("AUTH LOGIN " + b64("demo")), "334 " + b64("Password:"))
        self.assertEqual(session.cmd(b64("demo")), "235 Authentication successful.")

        cram = self.session()
        challenge = cram.cmd("AUTH CRAM-MD5")[4:]
        other = self.session().cmd("AUTH CRAM-MD5")[4:]
        self.assertNotEqual(challenge, other)
        digest = hmac.new(b"demo", base64.b64decode(challenge), "md5").hexdigest()
        self.assertEqual(cram.cmd(b64("demo " + digest)), "235 Authentication successful.")

        failed = self.session()
        failed.cmd("AUTH LOGIN")
        failed.cmd(b64("demo"))
        self.assertEqual(failed.cmd(b64("wrong")), "535 Authentication failed.")
        self.assertEqual(failed.reply(), CLOSING)
        self.assertTrue(failed.closed())

    def test_three_failures_block_the_address_and_user(self):
        source = "127.0.0.3"
        for _ in range(3):
            session = self.session(source)
            self.assertEqual(session.cmd("AUTH PLAIN " + b64("\0other\0wrong")), "535 Authentication failed.")
        session = self.session(source)
        self.assertEqual(session.cmd("AUTH PLAIN " + b64("\0other\0pw2")), "535 Authentication failed.")
        # Another address is not blocked.
        self.login(self.session("127.0.0.4"), "other", "pw2")

    def test_smtplib_logs_in_with_each_mechanism_and_sends(self):
        for mechanism in ("CRAM-MD5", "LOGIN", "PLAIN"):
            with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as client:
                client.ehlo()
                client.user, client.password = "demo", "demo"
                code, _ = client.auth(mechanism, getattr(client, "auth_" + mechanism.lower().replace("-", "_")))
                self.assertEqual(code, 235, mechanism)
        before = len(stored(self.daemon, "User3"))
        with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as client:
            client.login("demo", "demo")
            client.sendmail("demo@ixta.test", ["local@ixta.test"], b"Subject: smtplib\r\n\r\nhello\r\n")
        self.assertTrue(wait_stored(self.daemon, "User3", before + 1))
        self.assertIn(b"hello", stored(self.daemon, "User3")[-1])
        self.assertTrue(wait_until(lambda: "demo@ixta.test local@ixta.test local" in self.daemon.log("Smtp.log")))

    # ---- TLS ----------------------------------------------------------------

    def test_starttls_drops_what_came_behind_it_and_resets_the_session(self):
        session = self.session()
        self.login(session)
        session.cmd("MAIL FROM:<demo@ixta.test>")
        session.send(b"STARTTLS\r\nMAIL FROM:<evil@x.example>\r\n")
        self.assertEqual(session.reply(), "220 Ready to start TLS.")
        session.starttls()
        ehlo = session.cmd("EHLO client")
        self.assertNotIn("STARTTLS", ehlo)
        self.assertEqual(session.cmd("STARTTLS"), "454 TLS not available")
        # Neither the sender from before nor the injected one survived, and the login is gone.
        self.assertEqual(session.cmd("RCPT TO:<demo@ixta.test>"), "503 Bad sequence of commands")
        session.cmd("MAIL FROM:<demo@ixta.test>")
        self.assertEqual(session.cmd("RCPT TO:<x@far.example>"), "550 need to authenticate first")

    def test_smtplib_starttls_and_smtps(self):
        before = len(stored(self.daemon, "User1"))
        with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as client:
            client.starttls(context=insecure_context())
            client.login("demo", "demo")
            client.sendmail("demo@ixta.test", ["demo@ixta.test"], b"Subject: starttls\r\n\r\nvia starttls\r\n")
        with smtplib.SMTP_SSL("127.0.0.1", self.tls_port, timeout=10, context=insecure_context()) as client:
            self.assertNotIn("starttls", client.ehlo()[1].decode().lower())
            client.sendmail("a@b.example", ["demo@ixta.test"], b"Subject: smtps\r\n\r\nvia smtps\r\n")
        self.assertTrue(wait_stored(self.daemon, "User1", before + 2))
        bodies = b"".join(stored(self.daemon, "User1"))
        self.assertIn(b"via starttls", bodies)
        self.assertIn(b"via smtps", bodies)

    # ---- relaying -----------------------------------------------------------

    def test_relay_matrix(self):
        # (client address, login, sender, recipient, reply)
        cases = [
            ("127.0.0.1", None, "demo@ixta.test", "x@far.example", "550 need to authenticate first"),
            ("127.0.0.1", "demo", "demo@ixta.test", "x@far.example", "250 user not local, will forward"),
            ("127.0.0.1", "demo", "other@ixta.test", "x@far.example", "550 relaying denied"),
            ("127.0.0.1", "local", "local@ixta.test", "x@far.example", "550 relaying denied"),
            ("127.0.0.1", None, "stranger@far.example", "x@partner.example", "550 mailbox not found"),
            ("127.0.0.1", None, "demo@ixta.test", "x@mail.partner.example", "250 user not local, will forward"),
            ("127.0.0.1", None, "demo@ixta.test", "x@partner.example.evil.example", "550 need to authenticate first"),
            ("127.0.0.1", None, "demo@ixta.test", "x@notpartner.example", "550 need to authenticate first"),
            ("127.0.0.7", None, "demo@ixta.test", "x@far.example", "250 user not local, will forward"),
            (FOREIGN, None, "demo@ixta.test", "x@far.example", "550 relaying denied"),
            (FOREIGN, None, "demo@ixta.test", "x@partner.example", "550 relaying denied"),
            (FOREIGN, "demo", "demo@ixta.test", "x@far.example", "250 user not local, will forward"),
            (FOREIGN, None, "stranger@far.example", "demo@ixta.test", "250 user found"),
        ]
        for source, user, sender, recipient, reply in cases:
            with self.subTest(source=source, user=user, sender=sender, recipient=recipient):
                if source == FOREIGN and not self.foreign:
                    self.skipTest("needs a network namespace of its own to add test addresses")
                session = self.session(source)
                if user:
                    self.login(session, user, {"demo": "demo", "local": "pw3"}[user])
                self.assertEqual(session.cmd(f"MAIL FROM:<{sender}>"), "250 user accepted")
                self.assertEqual(session.cmd(f"RCPT TO:<{recipient}>"), reply)
                # A refusal ends neither the session nor the envelope.
                self.assertEqual(session.cmd("RCPT TO:<demo@ixta.test>"), "250 user found")
                session.close()

    def test_relayed_message_is_queued_with_its_envelope_only(self):
        session = self.session()
        self.login(session)
        session.cmd("MAIL FROM:<demo@ixta.test>")
        session.cmd("RCPT TO:<x@far.example>")
        session.cmd("RCPT TO:<x@far.example>")
        self.assertEqual(session.cmd("RCPT TO:<demo@ixta.test>"), "250 user found")
        before = len(stored(self.daemon, "User1"))
        reply = self.send_message(session, b"X-MailTo-Ixta-Server: victim@else.example\r\n"
                                           b"Subject: relay\r\n\r\nrelayed\r\n.\r\n")
        self.assertEqual(reply, "250 Mail accepted")
        files = [content for name, content in queued(self.daemon) if b"relayed" in content]
        self.assertEqual(len(files), 1, queued(self.daemon))
        self.assertEqual(without_trace(files[0]),
                         b"X-MailFr-Ixta-Server: demo@ixta.test\r\nX-MailTo-Ixta-Server: x@far.example\r\n"
                         b"Subject: relay\r\n\r\nrelayed\r\n")
        self.assertTrue(all(name.endswith(".mai") for name, _ in queued(self.daemon)))
        self.assertTrue(wait_stored(self.daemon, "User1", before + 1))
        self.assertNotIn(b"victim", stored(self.daemon, "User1")[-1])
        # The envelope is gone after the message.
        self.assertEqual(session.cmd("DATA"), "503 Bad sequence of commands")

    # ---- message data -------------------------------------------------------

    def test_message_data_cases(self):
        # (what the client sends after 354, in separate writes; the stored body)
        cases = [
            ([b"Subject: d\r\n\r\n..\r\nb\r\n.\r\n"], b"Subject: d\r\n\r\n.\r\nb\r\n"),
            ([b"Subject: d\r\n\r\na\r\n.", b".x\r\n.\r\n"], b"Subject: d\r\n\r\na\r\n.x\r\n"),
            ([b"Subject: d\r\n\r\nsplit\r\n", b".", b"\r\n"], b"Subject: d\r\n\r\nsplit\r\n"),
        ]
        envelope = b"X-MailFr-Ixta-Server: demo@ixta.test\r\nX-MailTo-Ixta-Server: x@far.example\r\n"
        for writes, body in cases:
            with self.subTest(body=body):
                before = {name for name, _ in queued(self.daemon)}
                session = self.session()
                session.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                self.login(session)
                session.cmd("MAIL FROM:<demo@ixta.test>")
                session.cmd("RCPT TO:<x@far.example>")
                self.assertEqual(session.cmd("DATA"), "354 start mail input")
                for write in writes:
                    session.send(write)
                    time.sleep(0.05)
                self.assertEqual(session.reply(), "250 Mail accepted")
                new = [content for name, content in queued(self.daemon) if name not in before]
                self.assertEqual([without_trace(content) for content in new], [envelope + body])
                session.close()

    def test_no_line_but_cr_lf_dot_cr_lf_ends_the_data(self):
        # Each end line some server reads where this one must not, then a
        # second transaction with a forged sender: the carrier is refused,
        # the session closes, and nothing of either is stored.
        ends = [b"\r\n\0.\r\n", b"\r\n.\0\r\n", b"\r\n.\r\0\n", b"\r\0\n.\r\n", b"\n.\n", b"\r\n.\n", b"\n.\r\n",
                b"\r.\r"]
        second = (b"MAIL FROM:<evil@x.test>\r\nRCPT TO:<local@ixta.test>\r\nDATA\r\n"
                  b"Subject: forged\r\n\r\nevil\r\n.\r\nQUIT\r\n")
        refused = "554 Transaction failed, NUL or bare CR or LF in message data"
        before = len(stored(self.daemon, "User3"))
        for end in ends:
            with self.subTest(end=end):
                session = Session(self.port)
                self.addCleanup(session.close)
                session.cmd("MAIL FROM:<sender@far.example>")
                self.assertEqual(session.cmd("RCPT TO:<local@ixta.test>"), "250 user found")
                self.assertEqual(session.cmd("DATA"), "354 start mail input")
                session.send(b"Subject: carrier\r\n\r\nbody" + end + second)
                self.assertEqual(session.reply(), refused)
                self.assertEqual(session.reply(), CLOSING)
                self.assertTrue(session.closed())
        # A bare LF inside a message that ends as it should: refused, and the
        # session goes on in step.
        session = Session(self.port)
        self.addCleanup(session.close)
        session.cmd("MAIL FROM:<sender@far.example>")
        session.cmd("RCPT TO:<local@ixta.test>")
        self.assertEqual(self.send_message(session, b"Subject: s\r\n\r\na\nb\r\n.\r\n"), refused)
        self.assertEqual(session.cmd("NOOP"), "250 Ok")
        self.assertEqual(len(stored(self.daemon, "User3")), before)

    def test_null_sender_and_group_recipient(self):
        session = self.session()
        self.assertEqual(session.cmd("MAIL FROM: <>"), "250 user accepted")
        self.assertEqual(session.cmd("RCPT TO:<team>"), "250 user found")
        before = (len(stored(self.daemon, "User1")), len(stored(self.daemon, "User3")))
        self.assertEqual(self.send_message(session, b"Subject: bounce\r\n\r\nbounce\r\n.\r\n"), "250 Mail accepted")
        self.assertTrue(wait_stored(self.daemon, "User1", before[0] + 1))
        self.assertTrue(wait_stored(self.daemon, "User3", before[1] + 1))
        self.assertTrue(wait_until(lambda: "<> local@ixta.test local" in self.daemon.log("Smtp.log")))

    # ---- size ---------------------------------------------------------------

    def test_size_limit_holds_for_relayed_mail_only_and_before_any_delivery(self):
        big = b"Subject: big\r\n\r\n" + (b"x" * 998 + b"\r\n") * 30 + b".\r\n"
        session = self.session()
        self.login(session)
        session.cmd("MAIL FROM:<demo@ixta.test>")
        session.cmd("RCPT TO:<local@ixta.test>")
        session.cmd("RCPT TO:<x@far.example>")
        before = len(stored(self.daemon, "User3"))
        queue = len(queued(self.daemon))
        self.assertEqual(self.send_message(session, big), "552 exceeded storage allocation")
        self.assertEqual(len(queued(self.daemon)), queue)
        self.assertEqual(len(stored(self.daemon, "User3")), before)
        # The same message for the local recipient alone is taken.
        session.cmd("MAIL FROM:<demo@ixta.test>")
        session.cmd("RCPT TO:<local@ixta.test>")
        self.assertEqual(self.send_message(session, big), "250 Mail accepted")
        self.assertTrue(wait_stored(self.daemon, "User3", before + 1))


    def test_smtplib_declares_its_size_in_lower_case_and_is_refused_before_the_data(self):
        client = smtplib.SMTP("127.0.0.1", self.port, timeout=20)
        self.addCleanup(client.close)
        client.ehlo("client.example")
        with self.assertRaises(smtplib.SMTPSenderRefused) as caught:
            client.sendmail("demo@ixta.test", ["local@ixta.test"], b"Subject: big\r\n\r\n" + b"x" * 30000)
        self.assertEqual(caught.exception.smtp_code, 552)

    # ---- trace line ---------------------------------------------------------

    def test_stored_mail_carries_a_received_line_behind_its_id_line(self):
        for tls, login, protocol in ((False, False, "ESMTP"), (True, True, "ESMTPSA")):
            with self.subTest(protocol=protocol):
                before = len(stored(self.daemon, "User3"))
                client = smtplib.SMTP("127.0.0.1", self.port, timeout=20)
                self.addCleanup(client.close)
                client.ehlo("client.example")
                if tls:
                    client.starttls(context=insecure_context())
                    client.ehlo("client.example")
                if login:
                    client.login("demo", "demo")
                client.sendmail("demo@ixta.test", ["local@ixta.test"], b"Subject: trace\r\n\r\ntrace\r\n")
                self.assertTrue(wait_stored(self.daemon, "User3", before + 1))
                lines = stored(self.daemon, "User3")[-1].split(b"\r\n")
                self.assertTrue(lines[0].startswith(b"X-UIDL-IXTA-SERVER: "), lines[:2])
                self.assertRegex(lines[1].decode(),
                                 r"^Received: from client\.example \(\[127\.0\.0\.1\]\) by \S+ with " + protocol +
                                 r"; (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4}$")
                self.assertEqual(lines[2], b"Subject: trace")
        # A client that said HELO speaks plain SMTP.
        session = self.session()
        session.cmd("HELO old.example")
        session.cmd("MAIL FROM:<a@b.example>")
        self.assertEqual(session.cmd("RCPT TO:<local@ixta.test>"), "250 user found")
        before = len(stored(self.daemon, "User3"))
        self.assertEqual(self.send_message(session, b"Subject: old\r\n\r\nold\r\n.\r\n"), "250 Mail accepted")
        self.assertTrue(wait_stored(self.daemon, "User3", before + 1))
        self.assertRegex(stored(self.daemon, "User3")[-1].split(b"\r\n")[1].decode(),
                         r"^Received: from old\.example \(\[127\.0\.0\.1\]\) by \S+ with SMTP; ")


class SmtpDurabilityTest(unittest.TestCase):
    def test_killed_in_data_leaves_nothing_and_after_250_keeps_the_message(self):
        daemon, port, _ = smtp_daemon(self)
        session = Session(port)
        self.addCleanup(session.close)
        session.cmd("MAIL FROM:<a@b.example>")
        session.cmd("RCPT TO:<demo@ixta.test>")
        self.assertEqual(session.cmd("DATA"), "354 start mail input")
        session.send(b"Subject: half\r\n\r\nhalf a mess")
        self.assertTrue(wait_until(lambda: queued(daemon)))
        daemon.process.kill()
        daemon.process.wait()
        daemon.start()
        self.assertTrue(wait_until(lambda: not queued(daemon)), queued(daemon))
        self.assertEqual(stored(daemon, "User1"), [])

        session = Session(port)
        self.addCleanup(session.close)
        session.cmd("MAIL FROM:<a@b.example>")
        session.cmd("RCPT TO:<demo@ixta.test>")
        session.cmd("DATA")
        session.send(b"Subject: whole\r\n\r\nwhole\r\n.\r\n")
        self.assertEqual(session.reply(), "250 Mail accepted")
        daemon.process.kill()
        daemon.process.wait()
        self.assertEqual(len(stored(daemon, "User1")), 1)
        self.assertIn(b"whole", stored(daemon, "User1")[0])


if __name__ == "__main__":
    unittest.main()
