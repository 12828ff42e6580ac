#!/usr/bin/python3
"""A stand-in for ffmpeg and ffprobe (installed under both names in a test tools folder).

Every call is logged to KIVO_FAKE_LOG as {"program", "argv", "pid"}.

As ffprobe it prints the text of the file named by KIVO_FAKE_FFPROBE (key=value lines), or nothing.

As ffmpeg it plays the first rule of KIVO_FAKE_FFMPEG (a JSON list) whose "when" texts all occur
in its arguments; without one it succeeds. A rule may hold:
  "when": ["h264_nvenc"]       texts that must all occur in the joined arguments
  "grandchild": true           start a child of its own that sleeps (its pid is logged)
  "steps": 5, "step_sleep": 0.02   progress lines ("-progress pipe:1") up to the length converted
  "seconds": 5                 the length converted when there is no "-t"
  "noise": true                first a line that is not UTF-8 on stdout and on stderr
  "err": ["line", ...]         lines on stderr
  "hang": true                 then wait until killed
  "exit": 1                    the exit code (0 unless given)
  "bytes": 1000                the size of the output written when the exit code is 0 (0: empty)
The output is the last argument with its "file:" taken off ("-" writes nothing).
"""
import json
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, HERE)

import fake_common  # noqa: E402


def option(args, name):
    for i, arg in enumerate(args[:-1]):
        if arg == name:
            return args[i + 1]
    return None


def pick_rule(args):
    path = os.environ.get("KIVO_FAKE_FFMPEG")
    if not path:
        return {}
    with open(path, encoding="utf-8") as f:
        rules = json.load(f)
    joined = " ".join(args)
    for rule in rules:
        if all(text in joined for text in rule.get("when", [])):
            return rule
    return {}


def ffprobe(args):
    path = os.environ.get("KIVO_FAKE_FFPROBE")
    if path:
        with open(path, encoding="utf-8") as f:
            sys.stdout.write(f.read())
    return 0


def ffmpeg(args):
    rule = pick_rule(args)
    if rule.get("grandchild"):
        child = subprocess.Popen(["sleep", "60"])
        fake_common.log({"child_pid": child.pid})
    if rule.get("noise"):
        sys.stdout.buffer.write(b"\xff\xfe not text\n")
        sys.stderr.buffer.write(b"\xff\xfe not text\n")
    length = float(option(args, "-t") or rule.get("seconds", 5))
    if option(args, "-progress") == "pipe:1":
        steps = int(rule.get("steps", 3))
        for i in range(1, steps + 1):
            print("frame=%d" % i)
            print("out_time_us=%d" % int(length * 1e6 * i / steps))
            print("progress=%s" % ("end" if i == steps else "continue"), flush=True)
            time.sleep(float(rule.get("step_sleep", 0)))
    for line in rule.get("err", []):
        print(line, file=sys.stderr, flush=True)
    if rule.get("hang"):
        while True:
            time.sleep(1)
    code = int(rule.get("exit", 0))
    output = args[-1] if args else "-"
    if code == 0 and output != "-":
        if output.startswith("file:"):
            output = output[5:]
        with open(output, "wb") as f:
            f.write(b"\0" * int(rule.get("bytes", 1000)))
    sys.stdout.flush()
    sys.stderr.flush()
    return code


def main():
    program = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    fake_common.log({"program": program, "argv": args, "pid": os.getpid()})
    if program == "ffprobe":
        return ffprobe(args)
    return ffmpeg(args)


if __name__ == "__main__":
    sys.exit(main())
