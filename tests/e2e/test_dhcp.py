"""The DHCP server over a veth pair to a child network namespace, against
busybox udhcpc and a raw Python client (addresses from 198.18.0.0/15; the
traffic never leaves the test's namespaces)."""
import os
import socket
import stat
import subprocess
import struct
import tempfile
import time
import unittest

from dhcptools import SERVER, ChildNetwork, packet
from ixta import Daemon, wait_until

MAC = bytes.fromhex("020000000001")
OTHER = bytes.fromhex("020000000002")

INI = f"""[SERVERADAPTER]
ServerIp=127.0.0.1,{SERVER}
NumberThreads=4

[{SERVER}]
DhcpServer=1
DHCPSubnetmask=255.255.255.0
DHCPGateway=198.18.0.10
DHCPDnsServer=198.18.0.53
DHCPDomainname=lan.test
DHCPBroadcastadresse=198.18.0.255
DHCPLeaseTime=600
DHCPMaxLeaseTime=3600
DHCPRange=2|printer|198.18.0.99,3|{OTHER.hex(":")}|198.18.0.98,1|198.18.0.9|198.18.0.20
"""

SCRIPT = """#!/bin/sh
echo "$1 ip=$ip subnet=$subnet router=$router dns=$dns domain=$domain lease=$lease serverid=$serverid" >> {out}
case "$1" in
  bound|renew) ip addr flush dev "$interface"; ip addr add "$ip/24" dev "$interface" ;;
  deconfig) ip addr flush dev "$interface" ;;
esac
"""


def option(code, value):
    return (code, value)


class ChildNetworkTest(unittest.TestCase):
    """A class of tests with the child namespace and its veth pair."""

    @classmethod
    def setUpClass(cls):
        cls.network = ChildNetwork.made_or_skipped()

    @classmethod
    def tearDownClass(cls):
        cls.network.close()


class DhcpTest(ChildNetworkTest):
    def setUp(self):
        self.daemon = Daemon(INI)
        self.daemon.start()
        self.out = tempfile.mktemp(prefix="udhcpc-")
        self.script = tempfile.mktemp(prefix="udhcpc-script-")
        with open(self.script, "w") as f:
            f.write(SCRIPT.format(out=self.out))
        os.chmod(self.script, stat.S_IRWXU)

    def tearDown(self):
        self.daemon.close()
        for name in (self.out, self.script):
            if os.path.exists(name):
                os.unlink(name)

    def leases(self):
        try:
            with open(os.path.join(self.daemon.folder, "Dhcp.adb"), "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def settings(self):
        """What the udhcpc script recorded."""
        try:
            with open(self.out) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def udhcpc(self):
        result = self.network.run("busybox udhcpc -i dh1 -q -n -f -t 3 -T 1 -s " + self.script)
        return self.settings() or "udhcpc: " + result.stdout + result.stderr

    def test_udhcpc_gets_a_lease_renews_releases_and_it_survives_a_restart(self):
        settings = self.udhcpc()
        self.assertIn("bound ip=198.18.0.9 subnet=255.255.255.0 router=198.18.0.10 dns=198.18.0.53 "
                      "domain=lan.test lease=600 serverid=198.18.0.1", settings)
        link = self.network.run("ip -o link show dh1").stdout.split()
        mac = link[link.index("link/ether") + 1].upper().replace(":", ".")
        line = self.leases()
        self.assertRegex(line, r"^198\.18\.0\.9 %s \S* (\d+) (\d+)\(\w\w\w, \d\d \w\w\w \d{4} \d\d:\d\d:\d\d\)\r\n$"
                         % mac.replace(".", r"\."))
        expiry = int(line.split(" ")[3])

        # The expiry counts whole seconds: renewed in the next one, it is later.
        granted = time.time()
        self.assertTrue(wait_until(lambda: int(time.time()) > int(granted), 5))
        self.udhcpc()  # the same client again: the same address, renewed
        renewed = self.leases().splitlines()[-1]  # each change is a line appended
        self.assertTrue(renewed.startswith("198.18.0.9 "))
        self.assertGreater(int(renewed.split(" ")[3]), expiry)

        self.daemon.stop()
        self.daemon.start()
        restored = self.leases()  # written anew at loading: the renewed lease alone
        self.assertEqual(restored.splitlines(), [renewed])
        # Another client gets the next address: the restored lease is known.
        replies = self.network.exchange([packet(b"\x02\0\0\0\0\x07", 1)])
        self.assertEqual([r["yiaddr"] for r in replies], ["198.18.0.11"])  # .10 is the gateway

        # A bound client that ends with -R releases its lease (with -q it ends
        # before it counts as bound and sends nothing).
        os.unlink(self.out)
        client = subprocess.Popen(self.network.command("busybox", "udhcpc", "-i", "dh1", "-f", "-R", "-t", "3",
                                                       "-T", "1", "-s", self.script),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_until(lambda: "bound" in self.settings()))
        finally:
            client.terminate()
            client.wait(10)
        self.assertTrue(wait_until(lambda: self.leases().endswith("- %s\r\n" % mac), timeout=30))
        self.daemon.stop()
        self.daemon.start()
        self.assertEqual(self.leases(), "")

    def test_offer_ack_and_options(self):
        requested = bytes(range(1, 256))  # every code once, 255 of them
        offer, = self.network.exchange([packet(MAC, 1, xid=77, options=[option(55, requested),
                                                                        option(12, b"my host\r\nx")])])
        self.assertEqual((offer["op"], offer["xid"], offer["yiaddr"], offer["siaddr"]), (2, 77, "198.18.0.9", SERVER))
        self.assertEqual(offer["options"][53], b"\x02")
        self.assertEqual(offer["options"][54], socket.inet_aton(SERVER))
        self.assertEqual(offer["options"][51], struct.pack("!I", 600))
        self.assertEqual(offer["options"][15], b"lan.test")
        self.assertEqual(offer["order"].count(54), 1)
        self.assertLessEqual(offer["length"], 548)
        self.assertEqual(offer["giaddr"], "198.18.0.10")
        self.assertEqual(self.leases(), "")  # an offer reserves nothing

        ack, = self.network.exchange([packet(MAC, 3, options=[option(50, socket.inet_aton("198.18.0.9")),
                                                             option(54, socket.inet_aton(SERVER)),
                                                             option(12, b"my host\r\nx")])])
        self.assertEqual(ack["options"][53], b"\x05")
        self.assertEqual(ack["yiaddr"], "198.18.0.9")
        self.assertEqual(ack["length"], 300)  # padded
        self.assertRegex(self.leases(), r"^198\.18\.0\.9 02\.00\.00\.00\.00\.01 my_host__x \d+ \d+\(")

        inform, = self.network.exchange([packet(MAC, 8, ciaddr="198.18.0.9", options=[option(55, b"\x01\x03")])])
        self.assertEqual((inform["yiaddr"], inform["options"][53]), ("0.0.0.0", b"\x05"))
        self.assertNotIn(51, inform["options"])
        self.assertEqual(inform["order"][:2], [1, 3])

        self.network.exchange([packet(MAC, 7)], wait=0.3)
        # The release is a line of its own: the lease is gone for a restart too.
        self.assertTrue(wait_until(lambda: self.leases().endswith("- 02.00.00.00.00.01\r\n"), timeout=30))

    def test_fixed_addresses_and_ras_clients(self):
        by_name, = self.network.exchange([packet(MAC, 1, options=[option(12, b"printer")])])
        self.assertEqual(by_name["yiaddr"], "198.18.0.99")
        by_mac, = self.network.exchange([packet(OTHER, 1)])
        self.assertEqual(by_mac["yiaddr"], "198.18.0.98")
        self.assertEqual(self.network.exchange([packet(b"RAS\0\0\1", 1)], wait=1.0), [])

    def test_a_fixed_address_entered_for_a_leased_client_reaches_it_at_its_next_renewal(self):
        def request(ciaddr="0.0.0.0", wanted=None, xid=9):
            options = [option(50, socket.inet_aton(wanted))] if wanted else []
            reply, = self.network.exchange([packet(MAC, 3, xid=xid, ciaddr=ciaddr, options=options)])
            return reply["options"][53], reply["yiaddr"]

        self.assertEqual(request(wanted="198.18.0.9"), (b"\x05", "198.18.0.9"))
        # The printer was on the network with a lease; now it gets its own address.
        with open(os.path.join(self.daemon.folder, "Ixta.ini")) as f:
            text = f.read()
        self.daemon.write("Ixta.ini", text.replace("DHCPRange=", f"DHCPRange=3|{MAC.hex(':')}|198.18.0.50,"))
        # Renewing (its address in ciaddr): a NAK, and the lease of .9 is gone.
        self.assertTrue(wait_until(lambda: request(ciaddr="198.18.0.9")[0] == b"\x06", 5))
        offer, = self.network.exchange([packet(MAC, 1, xid=10)])
        self.assertEqual(offer["yiaddr"], "198.18.0.50")
        self.assertEqual(request(wanted="198.18.0.50", xid=11), (b"\x05", "198.18.0.50"))
        self.assertTrue(self.leases().splitlines()[-1].startswith("198.18.0.50 "))
        # Another client gets .9 now: the old lease is free.
        other, = self.network.exchange([packet(bytes.fromhex("020000000003"), 1, xid=12)])
        self.assertEqual(other["yiaddr"], "198.18.0.9")
        # A client holding another client's fixed address gives it up the same way.
        self.daemon.write("Ixta.ini", text.replace("DHCPRange=", "DHCPRange=3|02:00:00:00:00:03|198.18.0.50,"))
        self.assertTrue(wait_until(lambda: request(ciaddr="198.18.0.50", xid=13)[0] == b"\x06", 5))

    def test_malformed_and_foreign_requests_get_no_answer(self):
        cases = [
            packet(MAC, 1)[:200],                                          # too short
            packet(MAC, 1, op=2),                                          # a reply
            packet(MAC, 4),                                                # DECLINE
            packet(MAC, 1, options=[option(12, b"x" * 10)], end=False)[:252],  # option past the end
            packet(MAC, 3, options=[option(50, socket.inet_aton("198.18.0.9")),
                                    option(54, socket.inet_aton("198.18.0.200"))]),  # another server's
        ]
        self.assertEqual(self.network.exchange(cases, wait=1.0), [])
        self.assertEqual(self.leases(), "")

    def test_overload_and_long_hardware_address(self):
        # The message type and host name sit in the file field (overload 1).
        file_options = bytes([53, 1, 1, 12, 7]) + b"printer" + b"\xff"
        reply, = self.network.exchange([packet(MAC, 0, options=[option(52, b"\x01")], file=file_options)])
        self.assertEqual((reply["options"][53], reply["yiaddr"]), (b"\x02", "198.18.0.99"))
        # hlen 200 counts as 16 bytes.
        long_mac = bytes(range(1, 17))
        reply, = self.network.exchange([packet(long_mac, 1, hlen=200)])
        self.assertEqual(reply["chaddr"], long_mac)

    def test_racing_clients_second_request_gets_a_nak(self):
        first, second = bytes.fromhex("020000000011"), bytes.fromhex("020000000012")
        offers = self.network.exchange([packet(first, 1, xid=1), packet(second, 1, xid=2)])
        self.assertEqual({o["yiaddr"] for o in offers}, {"198.18.0.9"})
        wanted = [option(50, socket.inet_aton("198.18.0.9"))]
        replies = self.network.exchange([packet(first, 3, xid=1, options=wanted),
                                         packet(second, 3, xid=2, options=wanted)])
        # The workers take the two in either order: one gets the address, the
        # other, finding it taken, a NAK.
        by_xid = {r["xid"]: r["options"][53] for r in replies}
        self.assertEqual(sorted(by_xid.values()), [b"\x05", b"\x06"])
        winner = first if by_xid[1] == b"\x05" else second
        self.assertIn("198.18.0.9 " + winner.hex(".").upper() + " ", self.leases())

    def test_requests_arriving_together_are_all_on_disk_for_a_restart_after_a_crash(self):
        # The workers take them side by side and share their syncs; every
        # ACK's lease is in the file, and a daemon killed right after the
        # ACKs knows them all again.
        clients = [bytes.fromhex("0200000001%02x" % n) for n in range(8)]
        acks = self.network.exchange([packet(mac, 3, xid=n) for n, mac in enumerate(clients)])
        self.assertEqual(sorted(r["xid"] for r in acks), list(range(8)))
        self.assertEqual({r["options"][53] for r in acks}, {b"\x05"})
        given = {clients[r["xid"]]: r["yiaddr"] for r in acks}
        self.assertEqual(len(set(given.values())), 8)
        for mac, address in given.items():
            self.assertIn("%s %s " % (address, mac.hex(".").upper()), self.leases())

        self.daemon.process.kill()
        self.daemon.process.wait()
        self.daemon.start()
        self.assertEqual(len(self.leases().splitlines()), 8)
        offers = self.network.exchange([packet(mac, 1, xid=n) for n, mac in enumerate(clients)])
        self.assertEqual({clients[r["xid"]]: r["yiaddr"] for r in offers}, given)


SHORT_INI = f"""[SERVERADAPTER]
ServerIp=127.0.0.1,{SERVER}
NumberThreads=4

[{SERVER}]
DhcpServer=1
DHCPSubnetmask=255.255.255.0
DHCPRange={{range}}
"""


class DhcpWithoutAddressesTest(ChildNetworkTest):
    """A DHCP server with nothing to give, or with its range used up, says
    why in "Server.log", once, while its clients get no lease."""

    def start(self, dhcp_range):
        daemon = Daemon(SHORT_INI.format(range=dhcp_range))
        self.addCleanup(daemon.close)
        daemon.start()
        return daemon

    def udhcpc_fails(self):
        result = self.network.run("busybox udhcpc -i dh1 -q -n -f -t 2 -T 1 -s /bin/true")
        self.assertIn("no lease", result.stdout + result.stderr)

    def lines_after_stop(self, daemon, text):
        daemon.stop()  # the log is written out
        return daemon.log().count(text)

    def test_a_range_that_gives_nothing_is_named_at_start(self):
        network, broadcast = SERVER.rsplit(".", 1)[0] + ".0", SERVER.rsplit(".", 1)[0] + ".255"
        for dhcp_range in ("", f"1|{broadcast}|{broadcast}", f"1|{SERVER}|{SERVER}", f"1|{network}|{network}"):
            with self.subTest(range=dhcp_range):
                daemon = self.start(dhcp_range)
                self.assertTrue(
                    daemon.wait_for_log(f"DhcpServer {SERVER}: DHCPRange in [{SERVER}] gibt keine Adresse"),
                    daemon.log())
                self.udhcpc_fails()
                self.assertEqual(self.lines_after_stop(daemon, f"DhcpServer {SERVER}: "), 1)

    def test_a_used_up_range_is_named_once_at_the_first_client_left_without_an_address(self):
        daemon = self.start("1|198.18.0.9|198.18.0.9")
        ack, = self.network.exchange([packet(MAC, 3)])
        self.assertEqual((ack["yiaddr"], ack["options"][53]), ("198.18.0.9", b"\x05"))
        self.assertNotIn(f"DhcpServer {SERVER}: ", daemon.log())
        newcomers = [packet(bytes.fromhex("0200000000%02x" % n), 1, xid=n) for n in range(2, 6)]
        self.assertEqual(self.network.exchange(newcomers, wait=1.0), [])
        self.udhcpc_fails()
        used_up = f"DhcpServer {SERVER}: jede Adresse von DHCPRange in [{SERVER}] ist vergeben oder zur\xfcckgehalten: 02:00:00:00:00:0"
        self.assertEqual(self.lines_after_stop(daemon, f"DhcpServer {SERVER}: "), 1, daemon.log())
        self.assertIn(used_up, daemon.log())


if __name__ == "__main__":
    unittest.main()
