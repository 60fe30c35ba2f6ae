"""Linux without PowerShell: the adapters, their DNS servers and the route table come from the
system itself. The tool runs in a network namespace of the test's own, with interfaces,
addresses, a default route and an /etc/resolv.conf that the test sets up, and reaches the
stand-in service across a veth pair; the DNS servers also come from stand-ins of
systemd-resolved and NetworkManager on a private bus.
"""

import ipaddress
import json
import os
import shutil
import socket
import subprocess
import unittest

from harness import ON_WINDOWS, PORT, SUBMIT, Adapter, ToolTestCase
from standin_service import Reply, StandinService

NETNS = f"netcheck-e2e-sys-{os.getpid()}"  # the machine's names are shared by all runs
HOST_LINK = f"nc-host{os.getpid()}"  # the test's end of the pair, where the service listens
HOST_SIDE = "10.77.0.1"
RESOLV_CONF = "# made by the test\nsearch school.test\nnameserver 10.77.0.53\nnameserver fd77::53\n"
HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = "/usr/bin/python3"  # Debian's, with its D-Bus bindings


def ip(*args, netns=True):
    command = ["ip", "netns", "exec", NETNS, "ip", *args] if netns else ["ip", *args]
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


@unittest.skipIf(ON_WINDOWS, "on Windows PowerShell is the only source; nothing stands in for it")
class SystemSourcesTest(ToolTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        subprocess.run(["ip", "netns", "del", NETNS], capture_output=True)
        if subprocess.run(["ip", "netns", "add", NETNS], capture_output=True).returncode != 0:
            raise unittest.SkipTest("network namespaces are not permitted here")
        cls.addClassCleanup(cls._remove_namespace)
        ip("link", "add", HOST_LINK, "type", "veth", "peer", "name", "nc-up0", "netns", NETNS,
           netns=False)
        ip("addr", "add", f"{HOST_SIDE}/24", "dev", HOST_LINK, netns=False)
        ip("link", "set", HOST_LINK, "up", netns=False)
        for args in [("link", "set", "lo", "up"),
                     ("addr", "add", "10.77.0.2/24", "dev", "nc-up0"),
                     ("addr", "add", "10.77.0.3/24", "dev", "nc-up0"),
                     ("addr", "add", "fd77::2/64", "dev", "nc-up0", "nodad"),
                     ("link", "set", "nc-up0", "up"),
                     ("route", "add", "default", "via", HOST_SIDE),
                     # A second interface that is up, and its peer, which stays down.
                     ("link", "add", "nc-up1", "type", "veth", "peer", "name", "nc-down1"),
                     ("addr", "add", "10.88.0.2/24", "dev", "nc-up1"),
                     ("addr", "add", "fd88::2/64", "dev", "nc-up1", "nodad"),
                     ("link", "set", "nc-up1", "up"),
                     ("addr", "add", "10.99.0.2/24", "dev", "nc-down1")]:
            ip(*args)
        # `ip netns exec` puts the files of /etc/netns/NAME over those of /etc.
        os.makedirs(f"/etc/netns/{NETNS}", exist_ok=True)
        with open(f"/etc/netns/{NETNS}/resolv.conf", "w") as f:
            f.write(RESOLV_CONF)
        # The service, where the namespace reaches it.
        cls.loopback_service = cls.workspace.service
        cls.workspace.service = StandinService(PORT, *cls.workspace.server_cert, address=HOST_SIDE)

    @classmethod
    def _remove_namespace(cls):
        if getattr(cls, "loopback_service", None):
            cls.workspace.service.close()
            cls.workspace.service = cls.loopback_service
        subprocess.run(["ip", "netns", "del", NETNS], capture_output=True)
        subprocess.run(["ip", "link", "del", HOST_LINK], capture_output=True)
        shutil.rmtree(f"/etc/netns/{NETNS}", ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.scenario.no_powershell = True
        self.scenario.system_answers = True
        self.scenario.service_address = HOST_SIDE
        self.scenario.routes = ip("-4", "route", "show", "table", "main").encode()
        self.serve({SUBMIT: Reply(200)})
        self.links = json.loads(ip("-j", "addr", "show"))
        self.index = {link["ifname"]: link["ifindex"] for link in self.links}

    def adapters(self, dns):
        """The namespace's interfaces that are up and not loopback, as iproute2 lists them."""
        found = []
        for link in self.links:
            if "UP" not in link["flags"] or "LOOPBACK" in link["flags"]:
                continue
            addresses = [a["local"] for family in ("inet", "inet6")
                         for a in link["addr_info"] if a["family"] == family]
            found.append(Adapter(link["ifname"], addresses, dns.get(link["ifname"]) or None))
        return found

    def start_bus(self):
        address = "unix:path=" + self.workspace.path("bus")
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--address=" + address,
                                "--print-address=1"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (bus.kill(), bus.wait(), bus.stdout.close()))
        bus.stdout.readline()  # printed once it listens
        return address

    def start_standin(self, address, kind, data):
        service = subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "standin_dbus.py"), address,
                                    kind, json.dumps(data)], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (service.kill(), service.wait(), service.stdout.close()))
        self.assertEqual(service.stdout.readline().strip(), "ready")

    def check(self, dns, env):
        self.scenario.adapters = self.adapters(dns)
        out, _ = self.run_tool(env=env, netns=NETNS)
        self.assertEqual(out, self.expected_console(outbound="10.77.0.2"))
        [post] = self.requests(SUBMIT)
        self.assertEqual(post.body, self.expected_record(outbound="10.77.0.2"))
        self.assertIn(b'"interfaces_info":"nc-up0|10.77.0.2,10.77.0.3|', post.body)
        self.assertIn(b"default via 10.77.0.1 dev nc-up0", post.body)
        self.assertNotIn(b"nc-down1", post.body.split(b'"routes"')[0])

    def test_resolv_conf_when_no_bus_answers(self):
        self.check({"nc-up0": ["10.77.0.53", "fd77::53"]},
                   {"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + self.workspace.path("no-bus")})

    def test_systemd_resolved_per_link_servers(self):
        address = self.start_bus()
        v6 = list(ipaddress.ip_address("fd88::54").packed)
        self.start_standin(address, "resolved", [
            [self.index["nc-up0"], socket.AF_INET, [10, 77, 0, 54]],
            [self.index["nc-up1"], socket.AF_INET6, v6],
            [0, socket.AF_INET, [9, 9, 9, 9]],  # a global server, no interface's
            [self.index["nc-up0"], socket.AF_INET, [10, 77, 0, 56]],
        ])
        # NetworkManager answers too, but systemd-resolved comes first.
        self.start_standin(address, "networkmanager",
                           [{"interface": "nc-up0", "nameservers": ["10.77.0.99"]}])
        self.check({"nc-up0": ["10.77.0.54", "10.77.0.56"], "nc-up1": ["fd88::54"]},
                   {"DBUS_SYSTEM_BUS_ADDRESS": address})

    def test_networkmanager_per_device_servers(self):
        address = self.start_bus()
        self.start_standin(address, "networkmanager", [
            {"interface": "nc-up1", "nameservers": ["10.88.0.53"], "priority": 100},
            {"nameservers": ["1.2.3.4"], "vpn": "no"},  # no interface: nobody's
            {"interface": "nc-up0", "nameservers": ["10.77.0.55", "fd77::55"]},
        ])
        self.check({"nc-up0": ["10.77.0.55", "fd77::55"], "nc-up1": ["10.88.0.53"]},
                   {"DBUS_SYSTEM_BUS_ADDRESS": address})


if __name__ == "__main__":
    unittest.main()
