#!/usr/bin/env bash
# Incremental developer build: compiles into build/dev (ccache when present) and stages an
# importable package in build/dev/stage, whose path it prints for PYTHONPATH.
#   PYTHONPATH=$(tools/devbuild.sh) python -m pytest -q
# TV_PGO=ON builds as pip does, with the profile of a training run (about twice the build time);
# it is read when the build directory is first configured.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bd="${DEV_BUILD_DIR:-$root/build/dev}"
if [ ! -f "$bd/build.ninja" ]; then
  cmake -S "$root" -B "$bd" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
    -DTV_PGO="${TV_PGO:-OFF}" -Dpybind11_DIR="$(python3 -m pybind11 --cmakedir)" >/dev/null
fi
cmake --build "$bd" >&2
rm -rf "$bd/stage"
cmake --install "$bd" --prefix "$bd/stage" >/dev/null
echo "$bd/stage"
