#!/usr/bin/env bash
# Fails when a tracked C or C++ file differs from .clang-format. Sample sources that are parser
# inputs carry their own .clang-format that turns formatting off, since their exact lines are
# what the tests expect. With --fix, formats the files instead of checking them.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files '*.h' '*.hpp' '*.cpp' '*.cc' '*.c')
if [[ ${1:-} == --fix ]]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 clang-format -i
  exit 0
fi
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 50 clang-format --dry-run -Werror; then
  echo "[format] files differ from .clang-format: run scripts/check_format.sh --fix"
  exit 1
fi
echo "[format] every file matches .clang-format"
