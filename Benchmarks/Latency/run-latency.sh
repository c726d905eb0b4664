#!/usr/bin/env bash
# Latency, frame rate, CPU and memory of Vorlan against x11vnc + noVNC and a plain GStreamer
# webrtcbin pipeline, on one Xvfb and one headless Chromium. Prints figures; asserts nothing.
#   Benchmarks/Latency/run-latency.sh <build directory>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
if [ ! -x "$build/Benchmarks/Latency/latency_painter" ] || [ ! -x "$build/Benchmarks/Latency/latency_gst_sender" ] ||
  [ ! -x "$build/Benchmarks/Latency/latency_wake_baseline" ]; then
  cmake --build "$build" --target latency_painter latency_gst_sender latency_wake_baseline
fi
if [ ! -d "$here/../../Tests/EndToEnd/node_modules/playwright-core" ]; then
  echo "run-latency: Tests/EndToEnd/node_modules is missing: run scripts/setup first" >&2
  exit 1
fi
exec node "$here/latency.mjs" "$build"
