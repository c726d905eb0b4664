#!/usr/bin/env bash
# File throughput through the relay in both directions and the video frame rate while a file
# moves, beside the rate without one. Prints figures; asserts nothing.
#   Benchmarks/Transfer/run-transfer.sh <build directory> [size in MiB]
# The stack uses the agent's fixed ports: as root it runs in a private network namespace of its
# own, otherwise it holds the machine's shared port lock.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
shift || true
if [ ! -d "$here/../../Tests/EndToEnd/node_modules/playwright-core" ]; then
  echo "run-transfer: Tests/EndToEnd/node_modules is missing: run scripts/setup first" >&2
  exit 1
fi
if [ "$(id -u)" -eq 0 ] && [ -z "${VORLAN_HOST_NETNS:-}" ]; then
  exec "$here/../../Tests/Support/in-netns" node "$here/transfer.mjs" "$build" "$@"
fi
exec flock /tmp/vorlan-ports.lock node "$here/transfer.mjs" "$build" "$@"
