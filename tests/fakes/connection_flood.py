#!/usr/bin/env python3
"""Holds many idle connections to loopback ports, as another program (or another account) might.

Usage: connection_flood.py READY_FILE SECONDS PORT COUNT [PORT COUNT ...]
Opens COUNT connections to each 127.0.0.1:PORT, sends nothing, writes READY_FILE once all are
connected, keeps them until the server has closed them all or SECONDS have passed, then prints one
JSON line: {"opened": n, "closed": m}, where m counts the connections the server closed while they
were held.
"""
import json
import select
import socket
import sys
import time


def main():
    ready, seconds = sys.argv[1], float(sys.argv[2])
    pairs = sys.argv[3:]
    held = []
    for port, count in zip(pairs[0::2], pairs[1::2]):
        for _ in range(int(count)):
            try:
                held.append(socket.create_connection(("127.0.0.1", int(port)), timeout=5))
            except OSError:
                pass
    with open(ready, "w") as out:
        out.write(str(len(held)))
    closed = set()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and len(closed) < len(held):
        open_ones = [s for s in held if s.fileno() not in closed]
        if not open_ones:
            time.sleep(0.05)
            continue
        readable, _, _ = select.select(open_ones, [], [], 0.1)
        for s in readable:
            try:
                if s.recv(4096) == b"":
                    closed.add(s.fileno())
            except OSError:
                closed.add(s.fileno())
    print(json.dumps({"opened": len(held), "closed": len(closed)}), flush=True)


if __name__ == "__main__":
    main()
