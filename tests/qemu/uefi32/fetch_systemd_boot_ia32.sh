#!/usr/bin/env bash
# systemd-boot's 32-bit boot manager, taken alone from the i386 build of
# Debian's systemd-boot-efi (downloaded and unpacked, never installed). The
# i386 package lists are read for this one download only; a plain update
# afterwards leaves apt as it was.
set -euo pipefail
dest=$1
efi=$dest/usr/lib/systemd/boot/efi/systemd-bootia32.efi
[ -f "$efi" ] && exit 0
arches=(-o APT::Architectures::=amd64 -o APT::Architectures::=i386)
tmp=$(mktemp -d)
restore() {
    apt-get update -q >/dev/null 2>&1 || true
    rm -rf "$tmp"
}
trap restore EXIT
apt-get "${arches[@]}" update -q >/dev/null
(cd "$tmp" && apt-get "${arches[@]}" download -q systemd-boot-efi:i386 >/dev/null)
mkdir -p "$dest"
dpkg-deb -x "$tmp"/systemd-boot-efi_*_i386.deb "$tmp/x"
mkdir -p "$(dirname "$efi")"
cp "$tmp/x/usr/lib/systemd/boot/efi/systemd-bootia32.efi" "$efi"
[ -f "$efi" ]
