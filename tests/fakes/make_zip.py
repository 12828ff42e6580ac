"""Writes a ZIP archive for the page tests' tool packages.

Usage: python3 make_zip.py OUT.zip '[{"name": "bin/ffmpeg", "text": "...", "mode": 493},
                                     {"name": "blob", "size": 100000, "mode": 420}]'
An entry holds "text" (its bytes as UTF-8) or "size" (that many bytes that do not compress);
"mode" is its Unix permission bits (none: no Unix attributes).
"""
import json
import random
import sys
import zipfile


def main():
    out, entries = sys.argv[1], json.loads(sys.argv[2])
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for entry in entries:
            info = zipfile.ZipInfo(entry["name"], date_time=(2025, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            if "mode" in entry:
                info.create_system = 3  # Unix
                info.external_attr = (0o100000 | entry["mode"]) << 16
            if "size" in entry:
                data = random.Random(entry["name"]).randbytes(entry["size"])
            else:
                data = entry.get("text", "").encode("utf-8")
            archive.writestr(info, data)


if __name__ == "__main__":
    main()
