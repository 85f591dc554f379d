#!/usr/bin/env bash
# Runs a test program that opens windows on a virtual display of its own.
set -euo pipefail
export WEBKIT_DISABLE_DMABUF_RENDERER=1
export NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1600x1000x24" "$@"
