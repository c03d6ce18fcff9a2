#!/usr/bin/env bash
# Incremental developer build: compiles into build/dev (ccache when present) and stages an
# importable package in build/dev/stage, whose path it prints for PYTHONPATH.
#   PYTHONPATH=$(tools/devbuild.sh) python -m pytest -q
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bd="${DEV_BUILD_DIR:-$root/build/dev}"
if [ ! -f "$bd/build.ninja" ]; then
  cmake -S "$root" -B "$bd" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
    -Dpybind11_DIR="$(python3 -m pybind11 --cmakedir)" >/dev/null
fi
cmake --build "$bd" >&2
rm -rf "$bd/stage"
cmake --install "$bd" --prefix "$bd/stage" >/dev/null
echo "$bd/stage"
