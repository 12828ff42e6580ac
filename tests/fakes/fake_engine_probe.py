"""The engine's JSON-dump mode ("-J") for tests: answers from a scenario file.

Environment:
  KIVO_FAKE_SCENARIO  path of a JSON file: {"probe": ANSWER} or
                      {"probe": {"modes": {"<--extractor-args value>": ANSWER, "default": ANSWER}}}
                      where ANSWER is {"stdout": object | "raw text", "stderr": "...", "exit": 0,
                      "sleep": 0.5, "wait_file": "/path"}: "wait_file" holds the answer until that
                      file exists (a test's go-ahead; a minute at most). A run without
                      --extractor-args looks up "" and then "default".
  KIVO_FAKE_LOG       file to which every run appends one JSON line: its arguments, and the cookie
                      file it was given (text and permission bits) while it still existed.
"""
import json
import os
import sys
import time

from fake_common import value_after


def _answer_for(scenario, args):
    probe = scenario.get("probe", {})
    modes = probe.get("modes")
    if modes is None:
        return probe
    mode = value_after(args, "--extractor-args") or ""
    if mode in modes:
        return modes[mode]
    return modes.get("default", {})


def _log(args):
    path = os.environ.get("KIVO_FAKE_LOG")
    if not path:
        return
    entry = {"argv": args}
    cookies = value_after(args, "--cookies")
    if cookies:
        try:
            with open(cookies, encoding="utf-8") as f:
                entry["cookies"] = {"text": f.read(), "mode": oct(os.stat(cookies).st_mode & 0o777)}
        except OSError as e:
            entry["cookies"] = {"error": str(e)}
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def main(argv):
    args = list(argv)
    if args and not args[0].startswith("-"):
        args = args[1:]  # the program's own name
    _log(args)
    scenario = {}
    path = os.environ.get("KIVO_FAKE_SCENARIO")
    if path:
        with open(path, encoding="utf-8") as f:
            scenario = json.load(f)
    answer = _answer_for(scenario, args)
    if answer.get("sleep"):
        time.sleep(float(answer["sleep"]))
    if answer.get("wait_file"):
        deadline = time.monotonic() + 60
        while not os.path.exists(answer["wait_file"]) and time.monotonic() < deadline:
            time.sleep(0.01)
    out = answer.get("stdout", "")
    sys.stdout.write(out if isinstance(out, str) else json.dumps(out))
    sys.stdout.flush()
    sys.stderr.write(answer.get("stderr", ""))
    sys.stderr.flush()
    return int(answer.get("exit", 0))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
