#!/usr/bin/env bash
# Checks the include order and the formatting, then builds everything and runs every test: a
# normal build, then the same tests under AddressSanitizer + UndefinedBehaviorSanitizer, then the
# concurrency tests under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
jobs=$(nproc)
status=0

run_suite() { # name, extra cmake args..., then "--" and ctest args
  local name=$1; shift
  local cmake_args=() ctest_args=()
  while (($#)); do
    if [[ $1 == -- ]]; then shift; ctest_args=("$@"); break; fi
    cmake_args+=("$1"); shift
  done
  local dir="build/$name"
  echo "=== [$name] configure and build"
  cmake -S . -B "$dir" -G Ninja -DKESTROVA_WERROR=ON "${cmake_args[@]}" >/dev/null
  if [[ -n ${BUILD_TARGETS:-} ]]; then
    # shellcheck disable=SC2086
    cmake --build "$dir" -j "$jobs" --target $BUILD_TARGETS
  else
    cmake --build "$dir" -j "$jobs"
  fi
  echo "=== [$name] test"
  if ! (cd "$dir" && ctest --output-on-failure -j "$jobs" "${ctest_args[@]}"); then
    status=1
  fi
}

# The cheap checks first: includes that cross the library order, and files that differ from
# .clang-format, fail the run before anything is built.
echo "=== [checks] layers and format"
bash scripts/check_layers.sh
bash scripts/check_format.sh

run_suite release -DCMAKE_BUILD_TYPE=RelWithDebInfo -- 
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/scripts/ubsan.supp" \
  run_suite asan -DCMAKE_BUILD_TYPE=Debug -DKESTROVA_SANITIZE=address -DKESTROVA_BENCH=OFF -- -LE no_asan
# Only the binaries that hold concurrency tests are built under ThreadSanitizer.
tsan_targets=$(grep -Ev '^\s*(#|$)' scripts/tsan-targets.txt | tr '\n' ' ')
if [[ -n $tsan_targets ]]; then
  BUILD_TARGETS=$tsan_targets TSAN_OPTIONS="halt_on_error=1 suppressions=$root/scripts/tsan.supp" \
    run_suite tsan -DCMAKE_BUILD_TYPE=Debug -DKESTROVA_SANITIZE=thread -DKESTROVA_BENCH=OFF -- -L concurrency
fi

exit $status
