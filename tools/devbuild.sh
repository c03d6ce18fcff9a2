#!/usr/bin/env bash
# Incremental developer build: compiles into build/dev (ccache when present) and stages an
# importable package in build/dev/stage, whose path it prints for PYTHONPATH.
#   PYTHONPATH=$(tools/devbuild.sh) python -m pytest -q
# It builds for the `python3` on PATH. In a virtual environment it installs the build tools
# that are missing there (pybind11, and cmake and ninja when they are not on PATH); elsewhere
# it says what to install.
# TV_PGO=ON builds with the profile of a training run, as `pip install . -C telvor_revuvar.pgo=true`
# does (about twice the build time, and the training needs opentelemetry-sdk); it is read when the
# build directory is first configured.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bd="${DEV_BUILD_DIR:-$root/build/dev}"
python=$(python3 -c 'import sys; print(sys.executable)')

missing=()
"$python" -c 'import pybind11' 2>/dev/null || missing+=("pybind11>=2.12")
command -v cmake >/dev/null || missing+=("cmake>=3.20")
command -v ninja >/dev/null || missing+=("ninja")
if [ ${#missing[@]} -gt 0 ]; then
  if "$python" -c 'import sys; sys.exit(sys.prefix == sys.base_prefix)'; then
    echo "devbuild: installing the build tools missing from $python: ${missing[*]}" >&2
    "$python" -m pip install -q "${missing[@]}" >&2
  else
    echo "devbuild: missing build tools; install them with:" \
      "$python -m pip install$(printf " '%s'" "${missing[@]}")" >&2
    exit 1
  fi
fi

if [ ! -f "$bd/build.ninja" ]; then
  cmake -S "$root" -B "$bd" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
    -DTV_PGO="${TV_PGO:-OFF}" -DPython_EXECUTABLE="$python" \
    -Dpybind11_DIR="$("$python" -m pybind11 --cmakedir)" >/dev/null
fi
cmake --build "$bd" >&2
rm -rf "$bd/stage"
cmake --install "$bd" --prefix "$bd/stage" >/dev/null
echo "$bd/stage"
