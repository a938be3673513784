"""What the QEMU boot scripts share: the machine every boot starts from, a
run that watches the serial log, and the reading and checking of the sample
kernel's report; for the UEFI boots, the firmware's drives, the ESP and
the software TPM."""
import os
import re
import shutil
import subprocess
import sys
import time

# isa-debug-exit's status for the sample kernel's pass code 0x10.
PASS_STATUS = (0x10 << 1) | 1

# q35 with SMM and the flash locked to it: what the Secure Boot firmware builds need.
SECURE_MACHINE = ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"]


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


def run(cmd, log, timeout, halt, settle, poll, watch=None):
    """Runs QEMU until it exits, the time is up, or (with halt) the halt text
    has been on the serial port for settle seconds; returns its exit status
    (None when it was ended), the serial text and QEMU's own output. watch,
    if given, gets the running QEMU first (and its own time)."""
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if watch:
        watch(p)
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


def verdict(failures, text, out):
    """On failure the serial text and QEMU's output, then a FAIL line each;
    the exit status."""
    if failures:
        sys.stdout.write(text + "\n" + out)
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


def esp_and_vars(tmp, vars_template, esp_files):
    """An ESP directory with EFI/BOOT, the SRC=DEST files put on it, and a
    fresh copy of the variable store."""
    esp = os.path.join(tmp, "esp")
    os.makedirs(os.path.join(esp, "EFI", "BOOT"))
    vars_copy = os.path.join(tmp, "vars.fd")
    shutil.copyfile(vars_template, vars_copy)
    for spec in esp_files:
        src, dest = spec.split("=", 1)
        path = os.path.join(esp, *dest.strip("/\\").replace("\\", "/").split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copyfile(src, path)
    return esp, vars_copy


def firmware_drives(code, vars_copy, esp):
    return ["-drive", "if=pflash,format=raw,readonly=on,file=" + code,
            "-drive", "if=pflash,format=raw,file=" + vars_copy,
            "-drive", "format=raw,file=fat:rw:" + esp, "-net", "none"]


def kernel_road(image, cmdline, initrd):
    """QEMU's -kernel, with -initrd when there is one."""
    return ["-kernel", image, "-append", cmdline] + (["-initrd", initrd] if initrd else [])


def shell_esp(esp, image, cmdline):
    """No BOOTX64.EFI: the boot manager falls through to the firmware's shell,
    whose startup.nsh runs the image and prints the status it returned."""
    shutil.copyfile(image, os.path.join(esp, "image.efi"))
    with open(os.path.join(esp, "startup.nsh"), "w") as f:
        f.write("fs0:\r\nimage.efi %s\r\necho \"status=%%lasterror%%\"\r\n" % cmdline)


def sdboot_esp(esp, manager, manager_name, image, initrd, cmdline):
    """systemd-boot as the removable-media loader with one entry: the image,
    the initrd if any, the command line."""
    shutil.copyfile(manager, os.path.join(esp, "EFI", "BOOT", manager_name))
    shutil.copyfile(image, os.path.join(esp, "bootimage.efi"))
    os.makedirs(os.path.join(esp, "loader", "entries"))
    with open(os.path.join(esp, "loader", "loader.conf"), "w") as f:
        f.write("timeout 0\ndefault test.conf\n")
    with open(os.path.join(esp, "loader", "entries", "test.conf"), "w") as f:
        f.write("title bootimage\nlinux /bootimage.efi\n")
        if initrd:
            shutil.copyfile(initrd, os.path.join(esp, "initrd.img"))
            f.write("initrd /initrd.img\n")
        f.write("options %s\n" % cmdline)


def start_tpm(tmp):
    """swtpm as a TPM 2.0 on a socket; returns the process and QEMU's tpm-tis
    arguments for it."""
    state = os.path.join(tmp, "tpm")
    os.makedirs(state)
    sock = os.path.join(state, "swtpm.sock")
    p = subprocess.Popen(["swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + state,
                          "--ctrl", "type=unixio,path=" + sock, "--terminate"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        if os.path.exists(sock):
            break
        time.sleep(0.05)
    args = ["-chardev", "socket,id=chrtpm,path=" + sock, "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
            "-device", "tpm-tis,tpmdev=tpm0"]
    return p, args


def uefi_machine(a, tmp, log):
    """machine() with a.vga and, with a.tpm, a started swtpm behind tpm-tis;
    returns the command so far and the swtpm process (None without)."""
    cmd = machine(a.qemu, a.mem, a.cpu, log)
    if a.vga:
        cmd += ["-vga", a.vga]
    tpm = None
    if a.tpm:
        tpm, tpm_args = start_tpm(tmp)
        cmd += tpm_args
    return cmd, tpm


def stop(p):
    if p:
        p.kill()
        p.wait()
