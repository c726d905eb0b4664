#!/usr/bin/env bash
# The idle agent's memory and threads after each of a series of sessions, and the growth per
# session. Uses the fixed development ports: as root in a private network namespace of its
# own, otherwise holding the ports lock while it runs.
#   Benchmarks/Sessions/run-footprint.sh <build directory>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
if [ ! -d "$here/../../Tests/EndToEnd/node_modules/playwright-core" ]; then
  echo "run-footprint: Tests/EndToEnd/node_modules is missing: run scripts/setup first" >&2
  exit 1
fi
if [ "$(id -u)" -eq 0 ]; then
  exec "$here/../../Tests/Support/in-netns" node "$here/footprint.mjs" "$build"
fi
exec flock /tmp/vorlan-ports.lock node "$here/footprint.mjs" "$build"
