"""A stand-in for systemd-resolved or NetworkManager on a private bus: it owns the service's
name and answers the one property the tool reads.

    standin_dbus.py BUS_ADDRESS resolved|networkmanager DATA_JSON

DATA_JSON for resolved: [[ifindex, family, [bytes...]], ...] (the Manager's DNS property);
for networkmanager: [{"interface": name, "nameservers": [...], ...}, ...] (the DnsManager's
Configuration property). Prints "ready" once the name is owned.
"""

import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICES = {
    "resolved": ("org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                 "org.freedesktop.resolve1.Manager", "DNS"),
    "networkmanager": ("org.freedesktop.NetworkManager",
                       "/org/freedesktop/NetworkManager/DnsManager",
                       "org.freedesktop.NetworkManager.DnsManager", "Configuration"),
}


def value(kind, data):
    if kind == "resolved":
        return dbus.Array([dbus.Struct((dbus.Int32(i), dbus.Int32(f),
                                        dbus.Array([dbus.Byte(b) for b in a], signature="y")))
                           for i, f, a in data], signature="(iiay)")
    configs = []
    for entry in data:
        config = {}
        for key, v in entry.items():
            if isinstance(v, list):
                config[key] = dbus.Array(v, signature="s", variant_level=1)
            elif isinstance(v, int):
                config[key] = dbus.Int32(v, variant_level=1)
            else:
                config[key] = dbus.String(v, variant_level=1)
        configs.append(dbus.Dictionary(config, signature="sv"))
    return dbus.Array(configs, signature="a{sv}")


class Properties(dbus.service.Object):
    def __init__(self, bus, path, interface, name, answer):
        super().__init__(bus, path)
        self.interface, self.name, self.answer = interface, name, answer

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if (interface, name) != (self.interface, self.name):
            raise dbus.exceptions.DBusException("no such property",
                                                name="org.freedesktop.DBus.Error.UnknownProperty")
        return self.answer


def main():
    address, kind, data = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    service, path, interface, name = SERVICES[kind]
    owned = dbus.service.BusName(service, bus)
    Properties(bus, path, interface, name, value(kind, data))
    print("ready", flush=True)
    GLib.MainLoop().run()
    del owned


if __name__ == "__main__":
    main()
