#!/bin/sh
# A stand-in browser: appends its arguments, joined by spaces, as one line to <its own path>.log
# and ends. Tests copy it to where a browser's program would be installed.
printf '%s\n' "$*" >> "$0.log"
