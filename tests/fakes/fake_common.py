"""What the fake engine and the fake aria2c share: the call log and the scenario player.

A scenario is a JSON list of steps, played in order:
  {"out": "line"} / {"err": "line"}   print a line ("{dir}" becomes the download folder)
  {"sleep": 0.2}                       wait
  {"write_file": "name", "bytes": 1000}  write a file of that size into the download folder
  {"spawn_child_sleep": 30}            start a child of our own that sleeps (its pid is logged)
  {"ignore": "SIGTERM"}                take no notice of that signal from now on, as a program slow to end
                                       (logged once it holds)
  {"wait_file": "/path", "timeout": 60}  wait until that file exists (a test's go-ahead)
  {"exit": 3}                          end with that code
Without an "exit" step the program ends with code 0. In lines and file names, "\udc80".."\udcff" stand
for those raw bytes (a name that is not valid UTF-8).

A scenario file may also hold an object that picks the steps by link (the program's last
argument): {"by_link": {"<part of the link>": [steps], ...}, "default": [steps]}.
"""
import json
import os
import signal
import subprocess
import sys
import time


def value_after(args, flag):
    """The argument after `flag` in `args`, or None."""
    for i, arg in enumerate(args[:-1]):
        if arg == flag:
            return args[i + 1]
    return None


def log(entry):
    """Appends one JSON line to the file named by KIVO_FAKE_LOG, if set."""
    path = os.environ.get("KIVO_FAKE_LOG")
    if not path:
        return
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def log_call(program):
    log({"program": program, "pid": os.getpid(), "argv": sys.argv[1:],
         "env": {k: os.environ.get(k) for k in ("PATH", "PYTHONIOENCODING")}})


def load_scenario(variable, link=""):
    path = os.environ.get(variable)
    if not path:
        return []
    with open(path, encoding="utf-8") as f:
        scenario = json.load(f)
    if isinstance(scenario, dict):
        for part, steps in scenario.get("by_link", {}).items():
            if part in link:
                return steps
        return scenario.get("default", [])
    return scenario


def say(stream, text):
    """Prints a line; "\udc80".."\udcff" in a scenario stand for those raw bytes, as in file names."""
    stream.flush()
    stream.buffer.write(text.encode("utf-8", "surrogateescape") + b"\n")
    stream.buffer.flush()


def play(steps, folder):
    for step in steps:
        if "out" in step:
            say(sys.stdout, step["out"].replace("{dir}", folder))
        elif "err" in step:
            say(sys.stderr, step["err"].replace("{dir}", folder))
        elif "sleep" in step:
            time.sleep(step["sleep"])
        elif "write_file" in step:
            target = os.path.join(folder, step["write_file"].replace("{dir}", folder))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(b"\0" * int(step.get("bytes", 0)))
        elif "wait_file" in step:
            deadline = time.monotonic() + float(step.get("timeout", 60))
            while not os.path.exists(step["wait_file"]) and time.monotonic() < deadline:
                time.sleep(0.05)
        elif "ignore" in step:
            signal.signal(getattr(signal, step["ignore"]), signal.SIG_IGN)
            log({"ignoring": step["ignore"]})
        elif "spawn_child_sleep" in step:
            child = subprocess.Popen(["sleep", str(step["spawn_child_sleep"])])
            log({"child_pid": child.pid})
        elif "exit" in step:
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(int(step["exit"]))
    sys.stdout.flush()
    return 0
