#!/usr/bin/env python3
"""Unlocks the default collection of the session's gnome-keyring with its
password, as the desktop does at login, without a prompt (gnome-keyring's
own interface for it). Usage: keyring_unlock.py PASSWORD"""
import sys

from gi.repository import Gio, GLib

SERVICE = "org.freedesktop.secrets"
ROOT = "/org/freedesktop/secrets"

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(iface, method, args, reply):
    return bus.call_sync(SERVICE, ROOT, iface, method, args, GLib.VariantType(reply),
                         Gio.DBusCallFlags.NONE, 10000, None).unpack()


# A plain session on this connection carries the password.
session = call("org.freedesktop.Secret.Service", "OpenSession",
               GLib.Variant("(sv)", ("plain", GLib.Variant("s", ""))), "(vo)")[1]
collection = call("org.freedesktop.Secret.Service", "ReadAlias", GLib.Variant("(s)", ("default",)),
                  "(o)")[0]
call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
     GLib.Variant("(o(oayays))", (collection, (session, b"", sys.argv[1].encode(), "text/plain"))),
     "()")
