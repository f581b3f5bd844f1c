"""Helpers shared by the end-to-end tests of the SMTP server."""
import glob
import os
import ssl

from ixta import Daemon, free_port, wait_until
from ftptools import Control
from webtools import self_signed_pem

USERS = """User1=demo@ixta.test,demo,demo,smtp.upstream.example,1,0,,0,0,0,0
User2=other@ixta.test,other,pw2,smtp.upstream.example,1,0,,0,0,0,0
User3=local@ixta.test,local,pw3,,1,0,,0,0,0,0
"""


def smtp_daemon(test, mail_parameters="", more="", port=None, users=USERS, extra_files=None):
    """A daemon with SMTP (on `port` when given) and SMTPS on free ports; answers (daemon, smtp port, smtps port)."""
    port, tls_port = port or free_port(), free_port()
    ini = f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[PORTNUMBERS]
SmtpServerPort={port}
SmtpsServerPort={tls_port}

[127.0.0.1]
SmtpServer=1
SmtpsServer=1

[MAILPARAMETER]
MailBaseDir=mail
{mail_parameters}

[MAILUSER]
{users}
[MAILUSERGROUP]
team=User1,User3
nobody=User9
{more}
"""
    files = {"cert.pem": self_signed_pem(), "mail/User1/.keep": "", "mail/User2/.keep": "", "mail/User3/.keep": ""}
    files.update(extra_files or {})
    daemon = Daemon(ini.encode("latin-1"), files)
    test.addClassCleanup(daemon.close) if isinstance(test, type) else test.addCleanup(daemon.close)
    daemon.start()
    if not daemon.wait_for_log("SSL-Modul geladen."):
        raise AssertionError("TLS did not load:\n" + daemon.log())
    return daemon, port, tls_port


def insecure_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def stored(daemon, mailbox):
    """The messages of a mailbox folder, oldest first."""
    paths = sorted(glob.glob(os.path.join(daemon.folder, "mail", mailbox, "In_*.mai")))
    result = []
    for path in paths:
        with open(path, "rb") as f:
            result.append(f.read())
    return result


def queued(daemon):
    """The queue files waiting for the outgoing mail job."""
    paths = sorted(glob.glob(os.path.join(daemon.folder, "mail", "Out_*")))
    result = []
    for path in paths:
        with open(path, "rb") as f:
            result.append((os.path.basename(path), f.read()))
    return result


def wait_stored(daemon, mailbox, count):
    return wait_until(lambda: len(stored(daemon, mailbox)) >= count)


class Session(Control):
    """A raw SMTP connection that reads whole replies."""

    def __init__(self, port, source="127.0.0.1", greet=True):
        super().__init__(port, source)
        if greet:
            greeting = self.reply()
            assert greeting == "220 Ixta-Server ESMTP Service ready", greeting

    def starttls(self):
        self.sock = insecure_context().wrap_socket(self.sock, server_hostname="localhost")
