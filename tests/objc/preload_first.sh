#!/bin/sh
# Runs a command with a library preloaded ahead of whatever is preloaded already.
# Usage: preload_first.sh LIBRARY COMMAND [ARGUMENTS...]
library=$1
shift
LD_PRELOAD="$library${LD_PRELOAD:+ $LD_PRELOAD}" exec "$@"
