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
# apt downloads as its own user, which must be able to write there.
chmod 755 "$tmp"
chown _apt "$tmp" 2>/dev/null || true
# Another apt run (a parallel fetch, another build) may hold the lists' lock.
update() {
    for _ in 1 2 3 4 5 6; do
        apt-get "$@" update -q >/dev/null 2>&1 && return 0
        sleep 5
    done
    return 1
}
restore() {
    update || true
    rm -rf "$tmp"
}
trap restore EXIT
update "${arches[@]}"
(cd "$tmp" && apt-get "${arches[@]}" download -q systemd-boot-efi:i386 >/dev/null)
mkdir -p "$dest"
dpkg-deb -x "$tmp"/systemd-boot-efi_*_i386.deb "$tmp/x"
mkdir -p "$(dirname "$efi")"
cp "$tmp/x/usr/lib/systemd/boot/efi/systemd-bootia32.efi" "$efi"
[ -f "$efi" ]
