#!/usr/bin/env python3
"""Stands in for journald in a rehearsal: listens on the journal's native socket
and writes every datagram as one JSON object of its fields per line.

usage: journal-listener.py SOCKET OUTPUT.jsonl

The native protocol: fields "KEY=value\n", or, for values holding a newline,
"KEY\n" + 64-bit little-endian length + value + "\n". A message too large for
a datagram comes as a memory file descriptor (SCM_RIGHTS) holding the same.
Runs until it gets SIGTERM.
"""
import array
import json
import os
import signal
import socket
import struct
import sys
import time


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
    path, output = sys.argv[1], sys.argv[2]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    listener.bind(path)
    os.chmod(path, 0o666)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
    with open(output, "a", encoding="utf-8") as out:
        while True:
            fds = array.array("i")
            data, ancillary, _, _ = listener.recvmsg(1 << 20, socket.CMSG_SPACE(16 * fds.itemsize) + 64)
            for level, kind, payload in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    fds.frombytes(payload[: len(payload) - len(payload) % fds.itemsize])
            for fd in fds:
                with os.fdopen(fd, "rb") as memory:
                    data = memory.read()
            record = parse(data)
            # As journald stamps a record: the monotonic clock in microseconds.
            record["__MONOTONIC_TIMESTAMP"] = str(time.monotonic_ns() // 1000)
            out.write(json.dumps(record, ensure_ascii=False) + "\n")
            out.flush()


if __name__ == "__main__":
    main()
