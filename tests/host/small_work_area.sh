#!/usr/bin/env bash
# Runs a command on the virtual display it is started on, with a work area smaller than the
# screen: a panel along the top (32 px) and a dock along the left edge (80 px), as a desktop's
# root window announces them in _NET_WORKAREA. Wine reads it when its desktop starts, so it is
# set before the command. The display must keep the root window's properties once this setter
# disconnects (Xvfb -noreset).
# Usage: small_work_area.sh COMMAND [ARGUMENT...]
set -euo pipefail
xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA 80,32,1200,688
exec "$@"
