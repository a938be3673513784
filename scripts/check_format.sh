#!/usr/bin/env bash
# Checks that the tree's C and C++ sources are formatted as .clang-format
# says. Lists every file that differs and exits non-zero when there is one;
# `scripts/check_format.sh --fix` rewrites them instead.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
formatter=${CLANG_FORMAT:-clang-format}
command -v "$formatter" >/dev/null || {
  echo "check_format: $formatter not found (Debian package clang-format; scripts/deps.sh installs it)" >&2
  exit 2
}
fix=0
[ "${1:-}" = "--fix" ] && fix=1

mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
if [ $fix -eq 1 ]; then
  [ ${#files[@]} -eq 0 ] || "$formatter" -i --style=file "${files[@]}"
  exit 0
fi
# One run over every file; each difference is reported as file:line:col.
differ=()
if [ ${#files[@]} -gt 0 ]; then
  set +e
  report=$("$formatter" --style=file --dry-run -Werror "${files[@]}" 2>&1)
  rc=$?
  set -e
  mapfile -t differ < <(printf '%s\n' "$report" |
    sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' |
    sed "s|^$top/||" | sort -u)
  if [ $rc -ne 0 ] && [ ${#differ[@]} -eq 0 ]; then
    echo "check_format: $formatter failed:" >&2
    printf '%s\n' "$report" | head -n 20 >&2
    exit 2
  fi
fi
if [ ${#differ[@]} -gt 0 ]; then
  echo "check_format: ${#differ[@]} file(s) differ from .clang-format (scripts/check_format.sh --fix rewrites them):" >&2
  printf '  %s\n' "${differ[@]}" >&2
  exit 1
fi
echo "check_format: ${#files[@]} files formatted as .clang-format says"
