#!/usr/bin/env bash
# Fails when a tracked C or C++ file differs from .clang-format. Sample sources under testdata/
# are inputs to the parsers (their exact lines are what the tests expect), so they are left as
# they are. With --fix, formats the files instead of checking them.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files '*.h' '*.hpp' '*.cpp' '*.cc' '*.c' | grep -v '/testdata/')
if [[ ${1:-} == --fix ]]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 clang-format -i
  exit 0
fi
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 50 clang-format --dry-run -Werror; then
  echo "[format] files differ from .clang-format: run scripts/check_format.sh --fix"
  exit 1
fi
echo "[format] every file matches .clang-format"
