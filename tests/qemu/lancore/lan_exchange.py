#!/usr/bin/env python3
"""Runs the lan test kernel under QEMU with an NE2000 card whose network
backend is a datagram socket, and plays the peer on the other end: it
answers the guest's requests (tests/lan_kernel/lan_protocol.h), checks the
frames the guest sends, and afterwards checks every guest frame in the
filter-dump capture byte for byte. Passes only when the guest reports
result=pass through the debug-exit port and every check here holds."""
import argparse
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

CONTROL_TYPE = 0x88B5
DATA_TYPE = 0x88B6
DATA_HEADER = 14 + 10
PEER_MAC = bytes.fromhex("020000000002")
BROADCAST = b"\xff" * 6
DESTS = {
    1: BROADCAST,
    2: bytes.fromhex("01005e000001"),
    3: bytes.fromhex("01005e000003"),
    4: bytes.fromhex("020000000099"),
}
HELLO, SEND, END, REPORT = 1, 2, 3, 4
EXIT_PASS = (0x10 << 1) | 1


def pattern(seed, index, k):
    return (seed * 31 + index * 7 + k * 13 + (k >> 8)) & 0xFF


def data_frame(dst, src, seed, index, length):
    head = dst + src + struct.pack(">HIIH", DATA_TYPE, seed, index, length)
    return head + bytes(pattern(seed, index, k) for k in range(DATA_HEADER, length))


def control(dst, op, args=b""):
    return dst + PEER_MAC + struct.pack(">H", CONTROL_TYPE) + b"LANT" + bytes([op]) + args


def exact_guest_frame(frame, guest_mac):
    """Whether a data frame from the guest is exactly what its header says,
    padded with zeros to 60 bytes when shorter."""
    if len(frame) < DATA_HEADER or frame[6:12] != guest_mac:
        return False
    seed, index, length = struct.unpack(">IIH", frame[14:24])
    want = data_frame(frame[0:6], guest_mac, seed, index, length)
    want += bytes(max(0, 60 - len(want)))
    return frame == want


class Peer:
    def __init__(self, sock, qemu_path):
        self.sock = sock
        self.qemu_path = qemu_path
        self.guest = None
        self.seen = {}  # seed -> [frames seen, frames exact]
        self.errors = []
        self.stop = False

    def send(self, frame, patience=60.0):
        # QEMU's socket holds only a few datagrams (net.unix.max_dgram_qlen)
        # ahead of its main loop, and a burst is longer: on a loaded host the
        # loop may not run within the socket's short timeout, which is there
        # for the receive loop to notice the stop. Wait for room instead of
        # cutting the batch short.
        deadline = time.monotonic() + patience
        while True:
            try:
                self.sock.sendto(frame, self.qemu_path)
                return
            except socket.timeout:
                if self.stop or time.monotonic() > deadline:
                    raise

    def run(self):
        while not self.stop:
            try:
                frame = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                self.handle(frame)
            except Exception as e:  # a broken request fails the run, not the thread
                self.errors.append("peer: %r on a %d-byte frame" % (e, len(frame)))

    def handle(self, f):
        if len(f) < 14:
            return
        kind = struct.unpack(">H", f[12:14])[0]
        if kind == DATA_TYPE and len(f) >= DATA_HEADER:
            seed = struct.unpack(">I", f[14:18])[0]
            entry = self.seen.setdefault(seed, [0, 0])
            entry[0] += 1
            entry[1] += exact_guest_frame(f, f[6:12])
            return
        if kind != CONTROL_TYPE or f[14:18] != b"LANT":
            return
        op, args, src = f[18], f[19:], f[6:12]
        if op == HELLO:
            self.guest = src
            self.send(control(src, HELLO))
        elif op == SEND:
            count, length, dest, seed = struct.unpack(">HHBI", args[:9])
            # A first frame of its own length, when not 0 (the guest's short
            # request arrives padded with zeros).
            first = struct.unpack(">H", args[9:11])[0] if len(args) >= 11 else 0
            dst = src if dest == 0 else DESTS[dest]
            for i in range(count):
                self.send(data_frame(dst, PEER_MAC, seed, i, first if i == 0 and first else length))
            self.send(control(src, END, struct.pack(">I", seed)))
        elif op == REPORT:
            seed, _count = struct.unpack(">IH", args[:6])
            seen, exact = self.seen.get(seed, [0, 0])
            self.send(control(src, REPORT, struct.pack(">IHH", seed, seen, exact)))


def read_pcap(path):
    frames = []
    with open(path, "rb") as fh:
        data = fh.read()
    if len(data) < 24:
        return frames
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    off = 24
    while off + 16 <= len(data):
        _, _, incl, _orig = struct.unpack(endian + "IIII", data[off:off + 16])
        frames.append(data[off + 16:off + 16 + incl])
        off += 16 + incl
    return frames


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--module", action="append", default=[],
                    help="module file and its words, as one string")
    ap.add_argument("--nic", choices=["isa", "pci"], default="isa")
    ap.add_argument("--tests", default="")
    ap.add_argument("--ioapic", action="store_true", help="the guest takes interrupts through the I/O APIC")
    ap.add_argument("--smp", type=int, default=1, help="processors (more than one needs --ioapic)")
    ap.add_argument("--mac", default="52:54:00:12:34:56")
    ap.add_argument("--expect", action="append", default=[], help="text the guest must print")
    ap.add_argument("--reject", action="append", default=[], help="text the guest must not print")
    ap.add_argument("--timeout", type=int, default=120)
    a = ap.parse_args()

    guest_mac = bytes.fromhex(a.mac.replace(":", ""))
    with tempfile.TemporaryDirectory(prefix="lan-") as tmp:
        peer_path = os.path.join(tmp, "peer.sock")
        qemu_path = os.path.join(tmp, "qemu.sock")
        capture = os.path.join(tmp, "capture.pcap")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(peer_path)
        sock.settimeout(0.2)
        peer = Peer(sock, qemu_path)
        thread = threading.Thread(target=peer.run, daemon=True)
        thread.start()

        if a.nic == "isa":
            nic = "ne2k_isa,iobase=0x300,irq=9,netdev=n0,mac=" + a.mac
        else:
            nic = "ne2k_pci,netdev=n0,mac=" + a.mac
        # The module strings are split on commas by QEMU: none may hold one.
        cmd = [a.qemu, "-machine", "pc", "-m", "256M", "-smp", str(a.smp), "-display", "none", "-no-reboot",
               "-serial", "stdio", "-monitor", "none",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=1",
               "-kernel", a.kernel, "-append", "tests=" + a.tests + (" ioapic" if a.ioapic else ""),
               "-initrd", ",".join(a.module),
               "-netdev", "dgram,id=n0,local.type=unix,local.path=%s,remote.type=unix,remote.path=%s"
               % (qemu_path, peer_path),
               "-object", "filter-dump,id=d0,netdev=n0,file=" + capture,
               "-device", nic]
        print("lan_exchange:", " ".join(cmd), flush=True)
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                errors="replace")
        lines = []
        killed = threading.Event()

        def kill():
            killed.set()
            proc.kill()
        timer = threading.Timer(a.timeout, kill)
        timer.start()
        for line in proc.stdout:
            line = line.rstrip("\r\n")
            lines.append(line)
            print(line, flush=True)
        rc = proc.wait()
        timer.cancel()
        peer.stop = True
        thread.join(2)
        sock.close()

        failures = list(peer.errors)
        if not killed.is_set() and rc != EXIT_PASS:
            failures.append("QEMU exit status %d, want %d" % (rc, EXIT_PASS))
        if killed.is_set():
            failures.append("timed out after %d s" % a.timeout)
        if "lan: result=pass failures=0" not in lines:
            failures.append("the guest did not report result=pass")
        failures += ["guest: " + l for l in lines if l.startswith("lan: FAIL")]
        for text in a.expect:
            if not any(text in l for l in lines):
                failures.append("guest never printed %r" % text)
        for text in a.reject:
            failures += ["guest printed %r: %s" % (text, l) for l in lines if text in l]

        if a.tests:
            frames = read_pcap(capture)
            mine = [f for f in frames if f[6:12] == guest_mac and len(f) >= 14
                    and struct.unpack(">H", f[12:14])[0] == DATA_TYPE]
            bad = [f for f in mine if not exact_guest_frame(f, guest_mac)]
            short = [f for f in mine if struct.unpack(">H", f[22:24])[0] < 60]
            print("lan_exchange: capture holds %d frames, %d data frames from the guest, %d of them "
                  "short, %d not exact" % (len(frames), len(mine), len(short), len(bad)))
            if bad:
                failures.append("%d guest frames in the capture differ from what was sent" % len(bad))
            if "tx" in a.tests.split(","):
                if not short or any(len(f) != 60 for f in short):
                    failures.append("short frames are not on the wire as 60 bytes")
            # Every frame on the wire is at least 60 bytes long.
            if any(len(f) < 60 for f in frames if f[6:12] == guest_mac):
                failures.append("a guest frame shorter than 60 bytes reached the wire")

    for f in failures:
        print("lan_exchange: FAIL:", f)
    print("lan_exchange:", "pass" if not failures else "fail")
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
