"""Stands in for logind in a rehearsal: a python-dbusmock template with
logind's manager, whose Inhibit hands out a lock as logind does (the write end
of a pipe; the lock ends when every copy of it is closed).

usage: python3 -m dbusmock --template logind_stand_in.py \
           -p '{"journal": SOCKET, "flashes": [FILE, ...]}'

Its start, each lock taken, each lock seen ended and its end (SIGTERM)
is sent as a mark to the journal listener at SOCKET, so it is numbered in the
one sequence of journal records and board actions:
  _INHIBITOR=start|take|release|end, INHIBIT_WHAT, INHIBIT_MODE,
  FLASH_<n>=<sha256 of FILE n at that moment>.
A lock is marked as taken before the caller gets it, so the flash of that mark
is the flash before the caller could write under it. An end is seen some time
after the caller closed the lock, never before: a flash that changed between
an end and the next take was written without a lock.
"""
import hashlib
import os
import select
import signal
import socket

import dbus
from gi.repository import GLib

from dbusmock.templates import logind as _logind
from dbusmock.templates.logind import *  # noqa: F401,F403 (the manager's other methods)

BUS_NAME = _logind.BUS_NAME
MAIN_OBJ = _logind.MAIN_OBJ
MAIN_IFACE = _logind.MAIN_IFACE
SYSTEM_BUS = True

_settings = {"journal": "", "flashes": []}
_held = {}  # read end of a lock's pipe -> what it inhibits


def _flash_fields():
    fields = []
    for index, path in enumerate(_settings["flashes"]):
        with open(path, "rb") as flash:
            fields.append("FLASH_%d=%s" % (index, hashlib.sha256(flash.read()).hexdigest()))
    return fields


def _mark(event, lock=("", "")):
    lines = ["_INHIBITOR=" + event, "INHIBIT_WHAT=" + lock[0], "INHIBIT_MODE=" + lock[1]] + _flash_fields()
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as journal:
        journal.sendto(("\n".join(lines) + "\n").encode(), _settings["journal"])


def _ended(fd, _condition):
    _mark("release", _held.pop(fd))
    os.close(fd)
    return False


def _end():
    # Locks whose every copy is closed but whose end is not handled yet.
    poller = select.poll()
    for fd in _held:
        poller.register(fd, select.POLLHUP)
    for fd, _events in poller.poll(0):
        _ended(fd, None)
    _mark("end")
    os._exit(0)


def load(mock, parameters):
    # The manager's properties come last: once they answer, all is ready.
    _settings.update(parameters)
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, _end)
    _mark("start")
    _logind.load(mock, parameters)


@dbus.service.method(MAIN_IFACE, in_signature="ssss", out_signature="h")
def Inhibit(_, what, who, why, mode):  # noqa: N802 (logind's name)
    del who, why
    _mark("take", (what, mode))
    read_end, write_end = os.pipe2(os.O_CLOEXEC)
    _held[read_end] = (what, mode)
    GLib.unix_fd_add_full(GLib.PRIORITY_HIGH, read_end, GLib.IO_HUP, _ended)
    # The reply holds its own copy; this one goes once the reply is out.
    GLib.idle_add(os.close, write_end)
    return write_end
