#!/usr/bin/env python3
"""Stands in for journald in a rehearsal: listens on the journal's native socket
and writes every datagram as one JSON object of its fields per line.

usage: journal-listener.py SOCKET OUTPUT.jsonl MARKS.jsonl

Every datagram gets the next number of one sequence, in the order the socket
queued them, as journald's __SEQNUM: a datagram sent before another was sent
has the smaller number, whichever process sent it and however late it is read.
The board server sends a mark "_BOARD_ACTION=N" as it records its N-th sysfs
action (bind, unbind, probe, rescan); the logind stand-in marks "_INHIBITOR=..."
as it hands out or sees the end of a lock. A field with a leading underscore is
the journal's own, never taken from a client, so no record of the tool is one.
Marks go to MARKS.jsonl, every other datagram to OUTPUT.jsonl.

The native protocol: fields "KEY=value\n", or, for values holding a newline,
"KEY\n" + 64-bit little-endian length + value + "\n". A message too large for
a datagram comes as a memory file descriptor (SCM_RIGHTS) holding the same.
Runs until it gets SIGTERM and has read what was queued.
"""
import array
import json
import os
import signal
import socket
import struct
import sys

MARK_KEYS = {"_BOARD_ACTION", "_INHIBITOR"}


def parse(data):
    fields = {}
    at = 0
    while at < len(data):
        end = data.find(b"\n", at)
        if end < 0:
            end = len(data)
        line = data[at:end]
        if b"=" in line:
            key, value = line.split(b"=", 1)
            at = end + 1
        else:
            key = line
            size = struct.unpack_from("<Q", data, end + 1)[0]
            start = end + 9
            value = data[start:start + size]
            at = start + size + 1
        fields[key.decode("ascii", "replace")] = value.decode("utf-8", "replace")
    return fields


def main():
    path, output, marks_output = sys.argv[1], sys.argv[2], sys.argv[3]
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    # At SIGTERM what is queued is still read, then the listener ends: a
    # record sent just before the end is not lost.
    signal.signal(signal.SIGTERM, lambda *_: listener.setblocking(False))
    listener.bind(path)
    os.chmod(path, 0o666)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
    sequence = 0
    with open(output, "a", encoding="utf-8") as out, open(marks_output, "a", encoding="utf-8") as marks:
        while True:
            fds = array.array("i")
            try:
                data, ancillary, _, _ = listener.recvmsg(1 << 20, socket.CMSG_SPACE(16 * fds.itemsize) + 64)
            except BlockingIOError:
                return
            for level, kind, payload in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    fds.frombytes(payload[: len(payload) - len(payload) % fds.itemsize])
            for fd in fds:
                with os.fdopen(fd, "rb") as memory:
                    data = memory.read()
            sequence += 1
            record = parse(data)
            record["__SEQNUM"] = str(sequence)
            target = marks if MARK_KEYS.intersection(record) else out
            target.write(json.dumps(record, ensure_ascii=False) + "\n")
            target.flush()


if __name__ == "__main__":
    main()
