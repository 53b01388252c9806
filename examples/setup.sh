#!/bin/sh
# Writes the example messages into fresh areas. Run in a copy of examples/,
# with the path of naloseed as argument.
set -e
rm -rf mail
mkdir -p mail
"$1" messages.txt
