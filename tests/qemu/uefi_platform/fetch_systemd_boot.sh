#!/usr/bin/env bash
# systemd-boot's x86-64 boot manager, taken alone from Debian's
# systemd-boot-efi package (downloaded and unpacked, never installed: the
# package would pull a systemd upgrade onto the machine).
set -euo pipefail
dest=$1
efi=$dest/usr/lib/systemd/boot/efi/systemd-bootx64.efi
[ -f "$efi" ] && exit 0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && apt-get download -q systemd-boot-efi >/dev/null)
mkdir -p "$dest"
dpkg-deb -x "$tmp"/systemd-boot-efi_*.deb "$dest"
[ -f "$efi" ]
