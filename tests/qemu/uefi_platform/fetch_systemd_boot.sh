#!/usr/bin/env bash
# systemd-boot's x86-64 boot manager, taken alone from Debian's
# systemd-boot-efi package: downloaded and unpacked in a scratch folder,
# never installed (the package would pull a systemd upgrade onto the
# machine), and only the boot manager kept; the package's other files are
# dropped unread.
set -euo pipefail
dest=$1
efi=$dest/usr/lib/systemd/boot/efi/systemd-bootx64.efi
[ -f "$efi" ] && exit 0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A machine whose package lists were cleared knows no package to download.
if ! (cd "$tmp" && apt-get download -q systemd-boot-efi >/dev/null 2>&1); then
  apt-get update -q >/dev/null
  (cd "$tmp" && apt-get download -q systemd-boot-efi >/dev/null)
fi
dpkg-deb -x "$tmp"/systemd-boot-efi_*.deb "$tmp/root"
mkdir -p "$(dirname "$efi")"
cp "$tmp/root/usr/lib/systemd/boot/efi/systemd-bootx64.efi" "$efi"
