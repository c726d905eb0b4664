#!/usr/bin/env bash
# File throughput through the relay in both directions and the video frame rate while a file
# moves, beside the rate without one. Prints figures; asserts nothing.
#   Benchmarks/Transfer/run-transfer.sh <build directory>
# The stack uses the agent's fixed ports, so the run holds the machine's shared port lock.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
if [ ! -d "$here/../../Tests/EndToEnd/node_modules/playwright-core" ]; then
  echo "run-transfer: Tests/EndToEnd/node_modules is missing: run scripts/setup first" >&2
  exit 1
fi
exec flock /tmp/vorlan-ports.lock node "$here/transfer.mjs" "$build"
