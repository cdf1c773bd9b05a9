#!/usr/bin/python3
"""A stand-in tray host for the tray test, on a private session bus.

It owns org.kde.StatusNotifierWatcher, accepts item registrations and prints
what it sees as one JSON object per line on standard output:
  {"event": "ready"}                               the watcher name is ours
  {"event": "registered", "name", "path", "props", "menu": [{"id", "label"}]}
  {"event": "status", "status": ...}               the item's status changed
"""
import json
import sys

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
items = []


def emit(obj):
    print(json.dumps(obj), flush=True)


def call(name, path, iface, method, args, reply):
    return bus.call_sync(name, path, iface, method, args, GLib.VariantType.new(reply),
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()


def item_props(name, path):
    props = call(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                 GLib.Variant("(s)", (ITEM,)), "(a{sv})")[0]
    # Only plain values: the icon pixmaps are not needed here.
    return {k: v for k, v in props.items() if isinstance(v, (str, bool, int))}


def menu_items(name, menu_path):
    _, (_, _, children) = call(name, menu_path, MENU, "GetLayout",
                               GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    return [{"id": cid, "label": props.get("label"), "enabled": props.get("enabled", True),
             "visible": props.get("visible", True), "type": props.get("type", "standard")}
            for cid, props, _ in children]


def inspect(name, path, tries):
    try:
        props = item_props(name, path)
        menu = menu_items(name, props["Menu"]) if props.get("Menu") else []
    except GLib.Error as e:
        props, menu = {"error": e.message}, []
    # The menu may be attached a moment after the item registers.
    if not menu and tries > 0:
        GLib.timeout_add(100, inspect, name, path, tries - 1)
        return False
    emit({"event": "registered", "name": name, "path": path, "props": props, "menu": menu})

    def on_status(_conn, _sender, _path, _iface, _signal, params):
        emit({"event": "status", "status": params.unpack()[0]})

    bus.signal_subscribe(name, ITEM, "NewStatus", path, None, Gio.DBusSignalFlags.NONE, on_status)
    return False


def on_method(conn, sender, _path, _iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        name, path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        items.append(name + path)
        invocation.return_value(None)
        conn.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                         GLib.Variant("(s)", (name + path,)))
        GLib.idle_add(inspect, name, path, 50)
    else:
        invocation.return_value(None)


def on_get(_conn, _sender, _path, _iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def main():
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    bus.register_object("/StatusNotifierWatcher", info, on_method, on_get, None)
    loop = GLib.MainLoop()
    Gio.bus_own_name_on_connection(bus, WATCHER, Gio.BusNameOwnerFlags.NONE,
                                   lambda *_: emit({"event": "ready"}),
                                   lambda *_: (emit({"event": "lost"}), loop.quit()))
    loop.run()
    return 1


if __name__ == "__main__":
    sys.exit(main())
