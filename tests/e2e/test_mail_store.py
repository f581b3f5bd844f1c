"""The daemon's start-up on a mail store that a crash interrupted."""
import os
import unittest

from ixta import Daemon, wait_until

INI = """[SERVERADAPTER]
ServerIp=127.0.0.1
NumberThreads=2

[MAILPARAMETER]
MailBaseDir=mail

[MAILUSER]
User1=demo@ixta.test,demo,demo,,1,0,,0,0,0,0
"""


class MailStoreRecoveryTest(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon(INI, {
            "mail/Out_00003.inp": "X-MailFr-Ixta-Server: a@b\r\nX-MailTo-Ixta-Server: c@d\r\n\r\nclaimed\r\n",
            "mail/In_00007.tmp": "half a messa",
            "mail/Out_00008.tmp": "half a queue fi",
            "mail/User1/In_00001.mai": "Subject: kept\r\n\r\nkept\r\n",
        })

    def tearDown(self):
        self.daemon.stop()
        self.daemon.close()

    def path(self, name):
        return os.path.join(self.daemon.folder, "mail", name)

    def test_half_written_files_go_and_claimed_queue_files_return(self):
        self.daemon.start()
        self.assertTrue(wait_until(lambda: os.path.exists(self.path("Out_00003.mai"))), self.daemon.log())
        self.assertFalse(os.path.exists(self.path("Out_00003.inp")))
        self.assertTrue(wait_until(lambda: not os.path.exists(self.path("In_00007.tmp"))))
        self.assertFalse(os.path.exists(self.path("Out_00008.tmp")))
        self.assertTrue(os.path.exists(self.path("User1/In_00001.mai")))


if __name__ == "__main__":
    unittest.main()
