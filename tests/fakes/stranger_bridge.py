#!/usr/bin/env python3
"""Another program on a bridge port: it answers /ping as the program would (without the key), takes
every /add, and prints each request it gets as one JSON line on stdout:
{"method", "target", "headers": {lower-case name: value}, "body": text}.

Usage: stranger_bridge.py PORT    (prints "listening" once it listens)
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    def _answer(self, body):
        length = int(self.headers.get("Content-Length") or 0)
        received = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        print(json.dumps({"method": self.command, "target": self.path,
                          "headers": {k.lower(): v for k, v in self.headers.items()}, "body": received}), flush=True)
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        # A listener that read the protocol but holds no key: whatever proof it makes up fails.
        self._answer({"app": "kivo-video-downloader", "ok": True, "proof": "0" * 64, "version": "1.0.18"})

    def do_POST(self):
        self._answer({"ok": True})

    def log_message(self, *args):
        pass


def main():
    server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    print("listening", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
