#!/usr/bin/env bash
# Fails when a file includes a library folder that lies above its own in the layer order.
# Product code may include only the folders listed for its own; test code (files named *_test*,
# *test_util*, test_support*, and everything in testing/) may also include testing/.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [platform]="platform"
  [llm_core]="platform llm_core"
  [sdk]="platform llm_core sdk"
  [agents]="platform llm_core sdk agents"
  [languages]="platform languages"
  [core]="platform languages core"
  [agent_tools]="platform languages core agent_tools"
  [relay]="platform llm_core sdk agents languages core relay"
  [tasks]="platform llm_core sdk agents languages core agent_tools tasks"
  [pixels]="platform pixels"
  [desktop]="platform llm_core sdk agents languages core agent_tools relay tasks pixels desktop"
  [testing]="platform llm_core sdk agents languages core agent_tools relay tasks pixels testing"
)
folders=" ${!allowed[*]} bench "

bad=0
while IFS= read -r file; do
  top=${file%%/*}
  [[ -n ${allowed[$top]:-} ]] || continue
  ok=" ${allowed[$top]} "
  name=${file##*/}
  if [[ $top == testing || $name == *_test* || $name == *test_util* || $name == test_support* ]]; then
    ok+="testing "
  fi
  while IFS= read -r inc; do
    dep=${inc%%/*}
    [[ $folders == *" $dep "* ]] || continue
    if [[ $ok != *" $dep "* ]]; then
      echo "[layers] $file includes $inc: $dep lies above $top"
      bad=1
    fi
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1/p' "$file")
done < <(git ls-files '*.h' '*.hpp' '*.cpp' '*.cc' '*.c')

if ((bad)); then
  echo "[layers] include order violated"
  exit 1
fi
echo "[layers] every include respects the layer order"
