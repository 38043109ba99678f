#!/usr/bin/env bash
# Builds everything and runs the example host's default pipeline; extra arguments go to it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
if [ -x build/release/examples/velun_host ]; then
  exec build/release/examples/velun_host "$@"
fi
echo "Libraries built:"
ls -1 "$PWD"/build/release/lib/*.so
