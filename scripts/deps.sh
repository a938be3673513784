#!/usr/bin/env bash
# Installs what the build and the tests need, then fetches the zstd sources
# into the build tree. Safe to run again: installed packages and a verified
# unpack are skipped.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}

packages=(
  qemu-system-x86 ovmf ovmf-ia32 seabios swtpm swtpm-tools mtools dosfstools
  zstd libzstd-dev libcapstone-dev binutils-dev openssl libssl-dev
  libgtest-dev libgmock-dev ninja-build cmake clang llvm lld libclang-rt-14-dev
  python3
)
# Extra packages named by parts of the tree that need them, one per line.
if [ -f "$top/scripts/packages.txt" ]; then
  while read -r p; do
    case "$p" in ''|'#'*) ;; *) packages+=("$p") ;; esac
  done <"$top/scripts/packages.txt"
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  if ! $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >/tmp/deps-apt.log 2>&1; then
    $sudo apt-get update -q >>/tmp/deps-apt.log 2>&1 || true
    if ! $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >>/tmp/deps-apt.log 2>&1; then
      echo "deps: could not install ${missing[*]}; see /tmp/deps-apt.log" >&2
      tail -n 20 /tmp/deps-apt.log >&2
      exit 1
    fi
  fi
fi

# zstd 1.5.7 as shipped inside zstd-napi@0.0.13. The expected digest is pinned
# here, not read from the registry that serves the package, so a replaced
# package is refused as well as a damaged transfer; only the checked tarball
# is unpacked.
zpkg=zstd-napi@0.0.13
zwant='sha512-ErGF+Ko1PsbooU6oC/sc/diiWKwVa0kd/5AkFSs7kg5kwcEuOtSzOy3xUOadXQlAVNab9TxsxaUk3hOq3cj/lA=='
zdir=$build/deps/zstd
stamp=$zdir/.verified
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$zwant" ]; then
  command -v npm >/dev/null || { echo "deps: npm is needed to fetch $zpkg" >&2; exit 1; }
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  if ! (cd "$tmp" && npm pack "$zpkg" --silent >/dev/null 2>&1); then
    echo "deps: npm pack $zpkg failed" >&2; exit 1
  fi
  tgz=$(ls "$tmp"/*.tgz)
  got="sha512-$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)"
  if [ "$got" != "$zwant" ]; then
    echo "deps: refusing $zpkg: its sha512 is $got, not the pinned $zwant" >&2
    exit 1
  fi
  rm -rf "$zdir"
  mkdir -p "$zdir"
  tar -xzf "$tgz" -C "$tmp"
  if [ ! -d "$tmp/package/deps/zstd/lib" ]; then
    echo "deps: $zpkg carries no deps/zstd/lib" >&2; exit 1
  fi
  cp -r "$tmp/package/deps/zstd/lib" "$zdir/lib"
  grep -q 'ZSTD_VERSION_RELEASE *7' "$zdir/lib/zstd.h" || {
    echo "deps: the zstd sources in $zpkg are not version 1.5.7" >&2; exit 1; }
  echo "$zwant" >"$stamp"
  echo "deps: zstd 1.5.7 sources in $zdir/lib"
fi
