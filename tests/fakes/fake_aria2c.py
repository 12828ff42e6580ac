#!/usr/bin/python3
"""A stand-in for aria2c (installed as "aria2c" in a test tools folder).

Logs its arguments to KIVO_FAKE_LOG and plays the scenario named by KIVO_FAKE_ARIA2C_SCENARIO,
else by KIVO_FAKE_SCENARIO (see fake_common.py), with "{dir}" standing for the "--dir=" folder; readout lines such as
"[#2089b0 12MiB/140MiB(8%) CN:16 DL:3.2MiB ETA:1m36s]" and ".aria2" control files are just
scenario steps.
"""
import os
import sys

sys.dont_write_bytecode = True  # keep the source folder clean

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

import fake_common  # noqa: E402


def main():
    fake_common.log_call("aria2c")
    folder = os.getcwd()
    for arg in sys.argv[1:]:
        if arg.startswith("--dir="):
            folder = arg[len("--dir="):]
    variable = "KIVO_FAKE_ARIA2C_SCENARIO" if os.environ.get("KIVO_FAKE_ARIA2C_SCENARIO") else "KIVO_FAKE_SCENARIO"
    return fake_common.play(fake_common.load_scenario(variable), folder)


if __name__ == "__main__":
    sys.exit(main())
