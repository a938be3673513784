"""What the QEMU boot scripts share: the machine every boot starts from, a
run that watches the serial log, and the reading and checking of the sample
kernel's report."""
import os
import re
import subprocess
import time

# isa-debug-exit's status for the sample kernel's pass code 0x10.
PASS_STATUS = (0x10 << 1) | 1


def norm(b):
    return b.decode("latin-1").replace("\r\n", "\n")


def report_of(text):
    kv = {}
    for line in text.splitlines():
        m = re.match(r"^([a-z0-9_]+)=(.*)$", line)
        if m:
            kv.setdefault(m.group(1), m.group(2))
    return kv


def machine(qemu, mem, cpu, log):
    """A TCG machine with nothing but the serial port (into log) and the exit device."""
    return [qemu, "-accel", "tcg", "-nodefaults", "-display", "none", "-no-reboot",
            "-m", mem, "-cpu", cpu, "-serial", "file:" + log,
            "-device", "isa-debug-exit,iobase=0xf4,iosize=4"]


def run(cmd, log, timeout, halt, settle, poll):
    """Runs QEMU until it exits, the time is up, or (with halt) the halt text
    has been on the serial port for settle seconds; returns its exit status
    (None when it was ended), the serial text and QEMU's own output."""
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + timeout
    status = None
    while time.monotonic() < deadline:
        status = p.poll()
        if status is not None:
            break
        if halt and os.path.exists(log) and halt in norm(open(log, "rb").read()):
            time.sleep(settle)  # a boot that goes on would show it here
            break
        time.sleep(poll)
    if status is None:
        p.kill()
        p.wait()
    out = p.stdout.read().decode(errors="replace")
    text = norm(open(log, "rb").read()) if os.path.exists(log) else ""
    return status, text, out


def check_expectations(a, kv, text, tag, failures):
    """--expect key=value, --expect-text and --reject-text against one boot."""
    for e in a.expect:
        k, v = e.split("=", 1)
        if kv.get(k) != v:
            failures.append(tag + "%s is %r, expected %r" % (k, kv.get(k), v))
    for t in a.expect_text:
        if t.encode().decode("unicode_escape") not in text:
            failures.append(tag + "missing text %r" % t)
    for t in a.reject_text:
        if t in text:
            failures.append(tag + "unexpected text %r" % t)
