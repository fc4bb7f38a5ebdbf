#!/usr/bin/env bash
# Builds the native modules with AddressSanitizer and UndefinedBehaviorSanitizer into a
# staging copy of the package (build/asan/pkg) and runs the test suite against it.
# The modules of a development build in src/velmora_types are left alone.
# Any sanitizer report stops the interpreter and makes this script exit non-zero.
#
# Usage: tools/sanitize.sh [python] [pytest arguments...]
#   python defaults to $PYTHON, then .venv/bin/python, then python3.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

python=${PYTHON:-}
if [[ $# -gt 0 && $1 != -* ]]; then
    python=$1
    shift
fi
if [[ -z $python ]]; then
    if [[ -x .venv/bin/python ]]; then python=.venv/bin/python; else python=python3; fi
fi
python=$(command -v "$python")

# The build needs nanobind, CMake and Ninja next to the interpreter (an installed package does not).
if ! "$python" -c 'import nanobind' 2>/dev/null || ! "$python" -m cmake --version >/dev/null 2>&1 \
        || ! "$python" -m ninja --version >/dev/null 2>&1; then
    "$python" -m pip install -q nanobind cmake ninja
fi
bin_dir=$(dirname "$python")
export PATH="$bin_dir:$PATH"

build=build/asan
staging=$build/pkg
# SKBUILD selects the install rules, so the modules are installed into the staging copy
# instead of being written beside the Python sources.
cmake -S . -B "$build" -G Ninja -DPython_EXECUTABLE="$python" -DVELMORA_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKBUILD=ON -DCMAKE_INSTALL_PREFIX="$root/$staging" >/dev/null
cmake --build "$build"
rm -rf "$staging"
mkdir -p "$staging/velmora_types"
cp src/velmora_types/*.py src/velmora_types/*.pyi src/velmora_types/py.typed "$staging/velmora_types/"
cmake --install "$build" >/dev/null

# The interpreter itself is not instrumented: the runtimes are preloaded. Leak checking is
# off because the interpreter keeps its own objects alive at exit (tests/test_leaks.py
# covers the modules' leaks); every other report halts the process.
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
asan_lib=$("$cxx" -print-file-name=libasan.so)
ubsan_lib=$("$cxx" -print-file-name=libubsan.so)
export LD_PRELOAD="$asan_lib $ubsan_lib"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
export PYTHONPATH="$root/$staging"
export PYTHONMALLOC=malloc  # the interpreter's objects too go through the sanitizer's allocator

# The runtime must be live: a double free has to stop the interpreter.
if "$python" -c 'import ctypes
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.free.argtypes = [ctypes.c_void_p]
p = libc.malloc(16)
libc.free(p)
libc.free(p)' 2>/dev/null; then
    echo "sanitize.sh: the sanitizer runtime is not active" >&2
    exit 1
fi
"$python" - <<'PY'
import pathlib, sys
import velmora_types, velmora_types.sound_signal as s
where = pathlib.Path(s.__file__).resolve()
if "build/asan/pkg" not in where.as_posix():
    sys.exit(f"sanitized modules not picked up: {where}")
PY
"$python" -m pytest -p no:cacheprovider "$@" tests
