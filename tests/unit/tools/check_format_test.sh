#!/usr/bin/env bash
# scripts/check_format.sh in a scratch repository with the tree's
# .clang-format: a formatted tree passes; a file that differs fails the check
# and is named, and only it.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/src"
cp "$top/scripts/check_format.sh" "$work/scripts/"
cp "$top/.clang-format" "$work/"
printf 'int twice(int x)\n{\n    int y = 2 * x;\n    return y;\n}\n' >"$work/src/good.cpp"
printf 'struct pair {\n    int a, b;\n};\n' >"$work/src/good.h"
cd "$work"
git init -q . && git add -A
if ! scripts/check_format.sh >out 2>&1; then
  cat out; echo "FAIL: a formatted tree was refused" >&2; exit 1
fi
printf 'int  twice(int x) { if (x) return 2*x; return 0; }\n' >src/bad.cpp
git add src/bad.cpp
if scripts/check_format.sh >out 2>&1; then
  cat out; echo "FAIL: a misformatted file passed" >&2; exit 1
fi
cat out
grep -qx '  src/bad.cpp' out || { echo "FAIL: the file that differs is not listed" >&2; exit 1; }
if grep -q 'good' out; then echo "FAIL: a formatted file is listed" >&2; exit 1; fi
echo PASS
