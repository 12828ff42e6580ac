#!/usr/bin/env python3
"""A stand-in browser: appends its arguments as one JSON list per line to <its own path>.log and
ends. Tests copy it to where a browser's program would be installed.

Set FAKE_BROWSER_FAIL=1 to end with exit code 3 instead (the start itself still succeeds)."""
import json
import os
import sys

with open(os.path.abspath(sys.argv[0]) + ".log", "a", encoding="utf-8") as log:
    log.write(json.dumps(sys.argv[1:]) + "\n")
sys.exit(3 if os.environ.get("FAKE_BROWSER_FAIL") else 0)
