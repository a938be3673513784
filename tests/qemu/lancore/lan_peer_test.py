#!/usr/bin/env python3
"""The peer of the lan exchange against a card socket that is not read for
a while, as QEMU's on a loaded host: a requested batch longer than the
socket's queue still arrives whole, end marker last."""
import os
import socket
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lan_exchange as lx  # noqa: E402

GUEST = bytes.fromhex("525400123456")

with tempfile.TemporaryDirectory() as tmp:
    card = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    card.bind(os.path.join(tmp, "qemu.sock"))
    peer_sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    peer_sock.bind(os.path.join(tmp, "peer.sock"))
    peer_sock.settimeout(0.2)
    peer = lx.Peer(peer_sock, os.path.join(tmp, "qemu.sock"))
    count, length, seed = 30, 61, 0x7e000500
    # The guest's request for a batch to itself, padded as on the wire.
    request = (lx.PEER_MAC + GUEST + struct.pack(">H", lx.CONTROL_TYPE) + b"LANT" + bytes([lx.SEND]) +
               struct.pack(">HHBI", count, length, 0, seed))
    request += bytes(60 - len(request))

    errors = []

    def serve():
        try:
            peer.handle(request)
        except Exception as e:
            errors.append(repr(e))
    t = threading.Thread(target=serve)
    t.start()
    time.sleep(1.0)  # the card's side does not read meanwhile
    got = []
    card.settimeout(5)
    try:
        while len(got) < count + 1:
            got.append(card.recv(65536))
    except socket.timeout:
        pass
    t.join(10)
    card.close()
    peer_sock.close()

failures = list(errors)
data = [f for f in got if struct.unpack(">H", f[12:14])[0] == lx.DATA_TYPE]
if len(data) != count:
    failures.append("%d of %d frames arrived" % (len(data), count))
if [struct.unpack(">I", f[18:22])[0] for f in data] != list(range(len(data))):
    failures.append("frames out of order")
if not got or got[-1][14:19] != b"LANT" + bytes([lx.END]):
    failures.append("the end marker is not last")
for f in failures:
    print("lan_peer_test: FAIL:", f)
print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
sys.exit(1 if failures else 0)
