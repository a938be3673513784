#!/usr/bin/env bash
# scripts/deps.sh against a registry that serves a replaced zstd package
# together with that package's own digest (a fake npm first on PATH): the
# fetch must be refused and nothing unpacked.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A package that passes every other check of the script.
mkdir -p "$work/pkg/package/deps/zstd/lib"
echo '#define ZSTD_VERSION_RELEASE  7' >"$work/pkg/package/deps/zstd/lib/zstd.h"
echo 'int injected;' >"$work/pkg/package/deps/zstd/lib/zstd.c"
tar -czf "$work/zstd-napi-0.0.13.tgz" -C "$work/pkg" package
integrity="sha512-$(openssl dgst -sha512 -binary "$work/zstd-napi-0.0.13.tgz" | base64 -w0)"

mkdir -p "$work/bin"
cat >"$work/bin/npm" <<FAKE
#!/usr/bin/env bash
case "\$1" in
  view) echo '$integrity' ;;
  pack) cp '$work/zstd-napi-0.0.13.tgz' . ;;
  *) exit 1 ;;
esac
FAKE
chmod +x "$work/bin/npm"

set +e
PATH="$work/bin:$PATH" BUILD_DIR="$work/build" "$top/scripts/deps.sh" >"$work/out" 2>&1
rc=$?
set -e
cat "$work/out"
if [ $rc -eq 0 ]; then
  echo "FAIL: deps.sh accepted a replaced package" >&2; exit 1
fi
grep -q "refusing zstd-napi@0.0.13: its sha512 is $integrity, not the pinned" "$work/out" || {
  echo "FAIL: the refusal does not name the digests" >&2; exit 1; }
if [ -e "$work/build/deps/zstd/lib" ] || [ -e "$work/build/deps/zstd/.verified" ]; then
  echo "FAIL: the replaced package was unpacked" >&2; exit 1
fi
echo "PASS"
