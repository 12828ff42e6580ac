"""The engine's channel listing ("-J --flat-playlist --playlist-items A-B <link>") for tests.

KIVO_FAKE_CHANNELS names a JSON file read at every run, so a test can change a channel between
two checks. It maps the link the engine is given (or "*" for any other) to a channel:
  {"name": "Channel",            written as the listing's "channel" member, when given
   "fields": {...},              more members of the listing object ("title", "uploader", ...)
   "entries": [{"id": "v3", "title": "...", "duration": 61.5}, ...],   newest first; an entry
                                 without "url" gets a watch link, one with "url" keeps it as is
   "stdout": "raw text",         printed instead of the listing
   "stderr": "...", "exit": 1,   what else the run does
   "sleep": 30}                  a hang before anything is printed
A link with no channel and no "*" fails as the engine does for a link it cannot read: "null" on
stdout, the reason on stderr, exit 1.
fake_engine.py, which hands these runs over, logs each one (argv, PATH, PYTHONIOENCODING).
"""
import json
import os
import sys
import time

from fake_common import value_after


def _page(entries, items):
    """The entries that "--playlist-items A-B" selects (1-based, both ends included)."""
    if not items:
        return entries
    first, _, last = items.partition("-")
    return entries[int(first) - 1:int(last) if last else None]


def _entry(raw):
    entry = {"_type": "url", "ie_key": "Youtube"}
    entry.update(raw)
    if "url" not in raw and "id" in raw:
        entry["url"] = "https://www.youtube.com/watch?v=" + str(raw["id"])
    return entry


def main(argv):
    args = argv[1:]
    link = args[-1] if args else ""
    with open(os.environ["KIVO_FAKE_CHANNELS"], encoding="utf-8") as f:
        channels = json.load(f)
    channel = channels.get(link, channels.get("*"))
    if channel is None:
        sys.stdout.write("null\n")
        sys.stderr.write("WARNING: [generic] Falling back on generic information extractor\n")
        sys.stderr.write("ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found\n")
        return 1
    if channel.get("sleep"):
        time.sleep(float(channel["sleep"]))
    if "stdout" in channel:
        sys.stdout.write(channel["stdout"])
    else:
        listing = {"_type": "playlist", "id": "UC0000", "webpage_url": link}
        if "name" in channel:
            listing["channel"] = channel["name"]
        listing.update(channel.get("fields", {}))
        entries = [_entry(e) for e in channel.get("entries", [])]
        listing["entries"] = _page(entries, value_after(args, "--playlist-items"))
        sys.stdout.write(json.dumps(listing, ensure_ascii=False))
    sys.stdout.flush()
    sys.stderr.write(channel.get("stderr", ""))
    sys.stderr.flush()
    return int(channel.get("exit", 0))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
