#!/usr/bin/python3
"""A stand-in for the engine (installed as "yt-dlp" in a test tools folder).

Logs its arguments and PATH/PYTHONIOENCODING to KIVO_FAKE_LOG and plays the scenario named by
KIVO_FAKE_SCENARIO (see fake_common.py), with "{dir}" standing for the "-P" folder. With "-J" it
is a link probe: it plays KIVO_FAKE_PROBE_SCENARIO when that is set (steps picked by link as in
fake_common.py), else hands over to fake_engine_probe.main(argv) when that module is beside it,
else prints "{}". "--help" lists a few options (not the script runtime's, as an engine without
it does) at once. A "-J" run with "--playlist-items" on a web link lists a channel through
fake_engine_channel when KIVO_FAKE_CHANNELS is set.
"""
import json
import os
import sys

sys.dont_write_bytecode = True  # keep the source folder clean

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, HERE)

import fake_common  # noqa: E402


HELP = """Usage: yt-dlp [OPTIONS] URL [URL...]

Options:
  General Options:
    -h, --help                      Print this help text and exit
    --version                       Print program version and exit
    -i, --ignore-errors             Ignore download and postprocessing errors
    --ignore-config                 Don't load any more configuration files
"""


def main():
    fake_common.log_call("yt-dlp")
    if sys.argv[-1:] == ["--help"]:  # the program asks which options this engine knows
        print(HELP, end="", flush=True)
        return 0
    folder = fake_common.value_after(sys.argv[1:], "-P") or os.getcwd()
    link = sys.argv[-1] if len(sys.argv) > 1 else ""
    info = fake_common.value_after(sys.argv[1:], "--load-info-json")
    if info:  # a download from a saved probe names its link only there
        try:
            with open(info, encoding="utf-8") as f:
                link = json.load(f).get("webpage_url", link)
        except (OSError, ValueError):
            pass
    if "-J" in sys.argv[1:]:
        # A listing of a web link is a channel; "scsearch40:words" and the like are searches.
        listing = "--playlist-items" in sys.argv[1:] and "://" in link
        if listing and os.environ.get("KIVO_FAKE_CHANNELS"):
            import fake_engine_channel
            return fake_engine_channel.main(sys.argv)
        if os.environ.get("KIVO_FAKE_PROBE_SCENARIO"):
            return fake_common.play(fake_common.load_scenario("KIVO_FAKE_PROBE_SCENARIO", link), folder)
        if os.path.exists(os.path.join(HERE, "fake_engine_probe.py")):
            import fake_engine_probe
            return fake_engine_probe.main(sys.argv)
        print("{}", flush=True)
        return 0
    return fake_common.play(fake_common.load_scenario("KIVO_FAKE_SCENARIO", link), folder)


if __name__ == "__main__":
    sys.exit(main())
