"""Helpers shared by the end-to-end tests of the POP3 server."""
import os

from ixta import Daemon, free_port
from webtools import self_signed

USERS = {"User1": ("demo", "demo"), "User2": ("fetch", "fetchpw"), "User3": ("guard", "guardpw"),
         "User4": ("other", "otherpw"), "User5": ("apop", "apoppw"), "User6": ("curl", "curlpw"),
         "User7": ("nul", "nulpw")}


def pop3_daemon(test, extra_ini="", mail=None):
    """A daemon with POP3 and POP3S on free ports and the users above; answers
    (daemon, pop3 port, pop3s port, certificate file). `mail` maps a mailbox
    folder to its message texts, stored as the mail store names them."""
    pop, pops = free_port(), free_port()
    users = "\n".join(f"{key}={login}@ixta.test,{login},{password},,1,0,,0,0,0,0"
                      for key, (login, password) in USERS.items())
    ini = f"""[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=4

[PORTNUMBERS]
PopServerPort={pop}
PopsServerPort={pops}

[127.0.0.1]
PopServer=1
PopsServer=1

[MAILPARAMETER]
MailBaseDir=mail
{extra_ini}

[MAILUSER]
{users}
"""
    daemon = Daemon(ini.encode("latin-1"))
    test.addClassCleanup(daemon.close) if isinstance(test, type) else test.addCleanup(daemon.close)
    certificate, pem = self_signed(daemon.folder)
    daemon.write("cert.pem", pem)
    for key in USERS:
        os.makedirs(os.path.join(daemon.folder, "mail", key), exist_ok=True)
    for key, messages in (mail or {}).items():
        for number, text in enumerate(messages, 1):
            store(daemon, key, number, text)
    daemon.start()
    if not daemon.wait_for_log("SSL-Modul geladen."):
        raise AssertionError("TLS did not load:\n" + daemon.log())
    return daemon, pop, pops, certificate


def store(daemon, mailbox, number, text):
    """A stored message, as delivery leaves it: the index follows at the next login."""
    data = text if isinstance(text, bytes) else text.encode("latin-1")
    daemon.write(os.path.join("mail", mailbox, "In_%05d.mai" % number), data)


def mailbox_files(daemon, mailbox):
    return sorted(name for name in os.listdir(os.path.join(daemon.folder, "mail", mailbox))
                  if name.startswith("In_"))
