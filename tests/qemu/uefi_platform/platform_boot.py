#!/usr/bin/env python3
"""One boot of bootimage under 64-bit OVMF with real platform parts, judged
by the sample kernel's report on the serial port.

Roads:
  kernel   QEMU's -kernel (-initrd goes through the firmware's LoadFile2).
  shell    the image on a FAT ESP, started by the firmware's shell from
           startup.nsh with the command line as its arguments; --esp-file
           puts files beside it (initrd= files).
  sdboot   systemd-boot's x86-64 boot manager as BOOTX64.EFI with one loader
           entry naming the image, its options and an initrd.

Platform parts: --tpm (swtpm as a TPM 2.0 behind tpm-tis), --secure-boot
(the image signed with sbsign and the snakeoil key Debian's ovmf ships,
under the snakeoil firmware build), --vga std, --qemu-arg for devices.

Checks beyond --expect key=value:
  --initrd-files F...   the initrd the kernel got (SHA-256, size, the
                        configuration table) equals the files joined in order
  --pcr9                the event log's PCR 9 events replayed give the TPM's
                        PCR 9; the tagged initrd event's digest is SHA-256 of
                        the initrd, the load-options event's that of the
                        command line as UTF-16 (with its terminating NUL)
  --rom FILE            one PCI ROM node whose body equals the file
  --bridge-master 0|1   the bus-master bit of every PCI bridge on bus 0
  --fb-pattern          the kernel (told "fb_hold") draws a pattern through
                        display_info and stops; a screendump of the QEMU
                        monitor must show exactly that pattern"""
import argparse
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import boot_rig  # noqa: E402

SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
SNAKEOIL_CODE = "/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd"
SNAKEOIL_VARS = "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd"
INITRD_TAG = 0x8F3B22EC
OPTIONS_TAG = 0x8F3B22ED


def sha256(b):
    return hashlib.sha256(b).hexdigest()


def prepare(a, tmp):
    code, vars_template = a.code, a.vars
    image = a.image
    machine = []
    if a.secure_boot:
        code, vars_template = SNAKEOIL_CODE, SNAKEOIL_VARS
        image = os.path.join(tmp, "signed.efi")
        # The test key's pass phrase is published with it (README.Debian).
        key = os.path.join(tmp, "snakeoil.key")
        subprocess.run(["openssl", "pkey", "-in", SNAKEOIL_KEY, "-passin", "pass:snakeoil", "-out", key],
                       check=True)
        subprocess.run(["sbsign", "--key", key, "--cert", SNAKEOIL_CERT, "--output", image, a.image],
                       check=True, stdout=subprocess.DEVNULL)
        machine = boot_rig.SECURE_MACHINE
    esp, vars_copy = boot_rig.esp_and_vars(tmp, vars_template, a.esp_file)

    extra = []
    if a.road == "kernel":
        extra = boot_rig.kernel_road(image, a.cmdline, a.initrd)
    elif a.road == "shell":
        boot_rig.shell_esp(esp, image, a.cmdline)
    elif a.road == "sdboot":
        boot_rig.sdboot_esp(esp, a.sdboot, "BOOTX64.EFI", image, a.initrd, a.cmdline)
    return machine + boot_rig.firmware_drives(code, vars_copy, esp) + extra


def boot(a, tmp):
    log = os.path.join(tmp, "serial.log")
    cmd, tpm = boot_rig.uefi_machine(a, tmp, log)
    monitor = os.path.join(tmp, "monitor.sock")
    watch = None
    if a.fb_pattern:
        cmd += ["-monitor", "unix:%s,server=on,wait=off" % monitor]

        def watch(p):
            a.screen = screendump(p, log, monitor, os.path.join(tmp, "screen.ppm"), a.timeout)
    cmd += prepare(a, tmp) + a.qemu_arg
    try:
        return boot_rig.run(cmd, log, a.timeout, None, 0, 0.1, watch)
    finally:
        boot_rig.stop(tpm)


def screendump(p, log, monitor, out, timeout):
    """Once the kernel says it drew its pattern: the screen as (width,
    height, RGB bytes), then QEMU is told to quit."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and p.poll() is None:
        if os.path.exists(log) and b"fb_pattern=drawn" in open(log, "rb").read():
            break
        time.sleep(0.1)
    else:
        return None
    s = socket.socket(socket.AF_UNIX)
    s.connect(monitor)
    s.sendall(b"screendump %s\n" % out.encode())
    for _ in range(100):
        if os.path.exists(out) and os.path.getsize(out) > 0:
            time.sleep(0.2)
            break
        time.sleep(0.1)
    s.sendall(b"quit\n")
    # The monitor handles a command only while its connection stays open.
    try:
        p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        pass
    s.close()
    data = open(out, "rb").read()
    fields = data.split(b"\n", 3)  # P6, "width height", 255, pixels
    width, height = map(int, fields[1].split())
    return width, height, fields[3]


def check_pattern(screen, kv, failures):
    if not screen:
        failures.append("the kernel drew no pattern")
        return
    width, height, rgb = screen
    if (width, height) != (int(kv.get("fb_width", "0")), int(kv.get("fb_height", "0"))):
        failures.append("screen %dx%d, display_info %sx%s" % (width, height, kv.get("fb_width"), kv.get("fb_height")))
        return
    bad = 0
    for y in range(16):
        for x in range(256):
            i = 3 * (y * width + x)
            if tuple(rgb[i:i + 3]) != (x, 255 - x, y * 16):
                bad += 1
    if bad:
        failures.append("%d of the pattern's pixels differ on the screen" % bad)


def pcr9_events(kv):
    events = []
    for i in range(int(kv.get("pcr9_events", "0"))):
        kind, tag, digest = kv["pcr9_event%d" % i].split(",")
        events.append((int(kind, 0), int(tag, 0), digest))
    return events


def check(a, kv, failures):
    """The initrd, PCR 9, PCI ROM and bridge checks asked for."""
    if a.initrd_files:
        data = b"".join(open(f, "rb").read() for f in a.initrd_files)
        if kv.get("initrd_sha256") != sha256(data):
            failures.append("initrd_sha256 %r is not the files' %s" % (kv.get("initrd_sha256"), sha256(data)))
        if int(kv.get("initrd_size", "0"), 0) != len(data):
            failures.append("initrd_size %r, the files hold %d bytes" % (kv.get("initrd_size"), len(data)))
        table = "%s,%s" % (kv.get("initrd_addr"), hex(len(data)))
        if kv.get("initrd_table") != table:
            failures.append("initrd_table %r, expected %r" % (kv.get("initrd_table"), table))
    if a.pcr9:
        events = pcr9_events(kv)
        pcr = bytes(32)
        for _, _, digest in events:
            pcr = hashlib.sha256(pcr + bytes.fromhex(digest)).digest()
        if kv.get("tpm_pcr9") != pcr.hex():
            failures.append("replaying %d PCR 9 events gives %s, the TPM holds %r"
                            % (len(events), pcr.hex(), kv.get("tpm_pcr9")))
        tagged = {tag: digest for kind, tag, digest in events if kind == 6}
        data = b"".join(open(f, "rb").read() for f in a.initrd_files) if a.initrd_files else None
        if data is not None and tagged.get(INITRD_TAG) != sha256(data):
            failures.append("no tagged initrd event with the initrd's SHA-256: %s" % tagged)
        options = (kv.get("cmdline", "") + "\0").encode("utf-16-le")
        if tagged.get(OPTIONS_TAG) != sha256(options):
            failures.append("no tagged load-options event with the options' SHA-256: %s" % tagged)
    if a.rom:
        rom = open(a.rom, "rb").read()
        roms = [kv.get("pci_rom%d" % i, "") for i in range(int(kv.get("pci_roms", "0")))]
        if not any(r.endswith(",%d,%s" % (len(rom), sha256(rom))) for r in roms):
            failures.append("no PCI ROM node equal to %s: %s" % (a.rom, roms))
    if a.bridge_master is not None:
        bridges = [kv.get("pci_bridge%d" % i, "") for i in range(int(kv.get("pci_bridges", "0")))]
        if not bridges:
            failures.append("no PCI bridge reported")
        for b in bridges:
            command = int(b.split("command=")[1], 0)
            if bool(command & 4) != bool(a.bridge_master):
                failures.append("bridge %s: bus master %s, expected %s" % (b, bool(command & 4), a.bridge_master))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    ap.add_argument("--road", required=True, choices=["kernel", "shell", "sdboot"])
    ap.add_argument("--code", default="/usr/share/OVMF/OVMF_CODE_4M.fd")
    ap.add_argument("--vars", default="/usr/share/OVMF/OVMF_VARS_4M.fd")
    ap.add_argument("--image", required=True)
    ap.add_argument("--cmdline", default="")
    ap.add_argument("--initrd")
    ap.add_argument("--esp-file", action="append", default=[], metavar="SRC=DEST")
    ap.add_argument("--sdboot", help="systemd-boot's x86-64 boot manager binary")
    ap.add_argument("--tpm", action="store_true")
    ap.add_argument("--secure-boot", action="store_true")
    ap.add_argument("--vga")
    ap.add_argument("--qemu-arg", action="append", default=[])
    ap.add_argument("--mem", default="256M")
    ap.add_argument("--cpu", default="qemu64")
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--expect-text", action="append", default=[])
    ap.add_argument("--reject-text", action="append", default=[])
    ap.add_argument("--initrd-files", nargs="+")
    ap.add_argument("--pcr9", action="store_true")
    ap.add_argument("--rom")
    ap.add_argument("--bridge-master", type=int, choices=[0, 1])
    ap.add_argument("--fb-pattern", action="store_true")
    a = ap.parse_args()

    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        status, text, out = boot(a, tmp)
        kv = boot_rig.report_of(text)
        if a.fb_pattern:
            check_pattern(a.screen, kv, failures)
        elif status != boot_rig.PASS_STATUS or kv.get("result") != "pass":
            failures.append("no passing report (QEMU status %s)" % status)
        check(a, kv, failures)
        boot_rig.check_expectations(a, kv, text, "", failures)
    return boot_rig.verdict(failures, text, out)


if __name__ == "__main__":
    sys.exit(main())
