#!/usr/bin/env python3
"""Loads the board layer and the driver image in OVMF under QEMU and checks
what the serial console shows.

One boot, bounded in time (QEMU is killed by its own PID when it runs
over), on a fresh variable store. mfg first: with the strap at level 0 the
driver refuses to load with EFI_UNSUPPORTED and traces nothing past the
strap (no Setup read, so the store stays fresh); with the strap back at 1
the same image loads: board layer, driver, the binding listed, the Setup
defaults written. Then unload (the driver has no unload, the firmware must
refuse cleanly) and a second load in the same boot, which reads the
defaults back and writes nothing.
A firmware start is most of a boot's time in software emulation, so the
strap's refusal shares the boot rather than having one of its own, and the
next boot on the same store (Setup present and left alone, the port read
back, nothing written) is checked by the whole boot's second scenario,
which is that boot with a BMC behind it.

--scenario mfg runs the strap's refusal alone, on a fresh store of its own.

Exit status: 0 all checks passed, 1 a check failed, 77 QEMU or OVMF missing.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from failed_tpm import FailedTpm, qemu_can_attach

SKIP = 77
STRAP_GUID = "5A1C7E42-93B0-4D6E-8F21-6C3DA419B75E"
ANSI = re.compile(rb"\x1b\[[0-9;?=]*[A-Za-z]|\x1b[()][A-Z0-9]|\r")
DONE = "CALYRA-TEST: startup done"

OVMF_PAIRS = [
    ("/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"),
    ("/usr/share/OVMF/OVMF_CODE.fd", "/usr/share/OVMF/OVMF_VARS.fd"),
]


def skip(why):
    print(f"SKIP: {why}; the OVMF tests need Debian's qemu-system-x86 and ovmf, and socat for the whole boots "
          "(scripts/deps.txt)")
    sys.exit(SKIP)


class Qemu:
    """One OVMF boot with the serial console on QEMU's stdio."""

    def __init__(self, name, code, vars_path, fat_dir, log_path, limit, devices=None, tpm=True):
        """devices: QEMU arguments for the machine's devices beyond the
        firmware and the FAT disk; none means no NIC at all. tpm: a TPM in
        failure mode, which spares each firmware start the wait for one."""
        self.name = name
        self.text = ""
        # Bytes held back from text: an escape sequence a read cut in two.
        self.pending = b""
        # Held while text is read or grown; notified on every read, so a
        # wait ends as soon as the console shows what it waits for.
        self.lock = threading.Condition()
        self.ended = False
        self.log = open(log_path, "wb")
        self.deadline = time.monotonic() + limit
        cmd = [
            # No display: the console is the serial port alone, and the
            # firmware draws no text on a frame buffer no one sees.
            shutil.which("qemu-system-x86_64"), "-nographic", "-vga", "none", "-machine", "q35", "-m", "256",
            "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
            "-drive", f"if=pflash,format=raw,unit=1,file={vars_path}",
        ]
        # The disk goes first: with a NIC the firmware would try network boot
        # first, for minutes, and without one a failed attempt on the
        # CD-ROM; its \EFI\BOOT\BOOTX64.EFI, where there is one, starts the
        # shell with no startup delay.
        cmd += ["-drive", f"if=none,id=fat0,format=raw,file=fat:rw:{fat_dir}",
                "-device", "virtio-blk-pci,drive=fat0,bootindex=0"]
        cmd += ["-nic", "none"] if devices is None else devices
        # The board's debug output stamps each line's start on the debug
        # console port, one number a line; the serial console never shows it.
        self.stamps_path = os.path.splitext(log_path)[0] + ".stamps"
        cmd += ["-chardev", f"file,id=stamps,path={self.stamps_path}",
                "-device", "isa-debugcon,iobase=0x402,chardev=stamps"]
        # Software emulation by default: a /dev/kvm that opens is no promise
        # that KVM runs (nested set-ups stop OVMF with an emulation failure).
        if os.environ.get("CALYRA_OVMF_ACCEL"):
            cmd += ["-accel", os.environ["CALYRA_OVMF_ACCEL"]]
        self.tpm = None
        if tpm and qemu_can_attach(cmd[0]):
            self.tpm = FailedTpm(os.path.dirname(log_path) or ".")
            cmd += self.tpm.args()
        elif tpm:
            print(f"{name}: this QEMU has no TIS TPM or no passthrough backend: no TPM, and each firmware start "
                  "waits about 2 s for one")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     pass_fds=self.tpm.pass_fds() if self.tpm else ())
        if self.tpm:
            self.tpm.close_child()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        # The watchdog is what keeps a hung firmware from hanging CI.
        self.watchdog = threading.Timer(limit, self.kill)
        self.watchdog.start()

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(4096)
            if not chunk:
                break
            self.log.write(chunk)
            self.log.flush()
            with self.lock:
                self._grow(chunk, final=False)
                self.lock.notify_all()
        with self.lock:
            self._grow(b"", final=True)
            self.ended = True
            self.lock.notify_all()

    def _grow(self, chunk, final):
        """Appends what a read brought, stripped of escape sequences and
        carriage returns; an escape sequence cut by the read's end waits for
        the next read."""
        data = self.pending + chunk
        cut = data.rfind(b"\x1b")
        # The longest sequence the console sends is a few bytes: an escape
        # further back that is still no sequence never becomes one.
        if not final and cut >= 0 and len(data) - cut < 16 and ANSI.match(data, cut) is None:
            data, self.pending = data[:cut], data[cut:]
        else:
            self.pending = b""
        self.text += ANSI.sub(b"", data).decode("latin-1")

    def kill(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)

    def expect(self, pattern, start=0):
        """Index just past the first match at or after start, or None once the
        boot's time is up or QEMU has gone."""
        rx = re.compile(pattern, re.M)
        with self.lock:
            while True:
                m = rx.search(self.text, start)
                if m:
                    return m.end()
                left = self.deadline - time.monotonic()
                if left <= 0 or self.ended:
                    return None
                # The reader notifies on every read and when QEMU's output
                # ends.
                self.lock.wait(timeout=left)

    def send(self, line):
        self.proc.stdin.write(line.encode() + b"\r")
        self.proc.stdin.flush()

    def finish(self):
        """Waits for QEMU to power off (reset -s) within the time limit."""
        remaining = max(0.0, self.deadline - time.monotonic())
        try:
            self.proc.wait(timeout=remaining)
        except subprocess.TimeoutExpired:
            pass
        self.kill()
        self.proc.wait()
        self.watchdog.cancel()
        self.reader.join(timeout=5)
        self.log.close()
        if self.tpm:
            self.tpm.close()
        return self.text


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, ok, what):
        print(f"  {'ok  ' if ok else 'FAIL'} {what}")
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        return ok


def shell_started(q, start=0):
    """Index past the point where the shell begins its startup script, or
    None. Started by the loader stub the shell has no delay; started by the
    firmware it counts down first, and any key but ESC cuts that short."""
    pattern = r"Press ESC in \d+ seconds|^Shell> "
    at = q.expect(pattern, start)
    if at is not None:
        with q.lock:
            countdown = re.compile(pattern, re.M).search(q.text, start).group(0).startswith("Press")
        if countdown:
            q.send(" ")
    return at


def add_shell_starter(fat_dir, loader):
    """The loader stub as the disk's boot file: it starts the shell."""
    if loader:
        os.makedirs(os.path.join(fat_dir, "EFI", "BOOT"), exist_ok=True)
        shutil.copy(loader, os.path.join(fat_dir, "EFI", "BOOT", "BOOTX64.EFI"))


def write_startup(fat_dir, lines):
    with open(os.path.join(fat_dir, "startup.nsh"), "w", newline="\r\n") as f:
        f.write("\n".join(lines + [f"echo {DONE}"]) + "\n")


def run_boot(args, name, vars_path, startup, interactive=None, scripts=None):
    """Boots once with startup.nsh, then runs `interactive(qemu, text)` at the
    shell prompt, then powers off. scripts: more shell scripts for the disk,
    {file name: lines}. Returns the console text and whether the boot reached
    the end of its script within the time limit."""
    fat_dir = os.path.join(args.work, f"fat-{name}")
    shutil.rmtree(fat_dir, ignore_errors=True)
    os.makedirs(fat_dir)
    shutil.copy(args.board, os.path.join(fat_dir, "CalyraBoard.efi"))
    shutil.copy(args.driver, os.path.join(fat_dir, "Calyra.efi"))
    write_startup(fat_dir, ["fs0:"] + startup)
    for script, lines in (scripts or {}).items():
        with open(os.path.join(fat_dir, script), "w", newline="\r\n") as f:
            f.write("\n".join(lines) + "\n")
    add_shell_starter(fat_dir, args.loader)
    log_path = os.path.join(args.work, f"serial-{name}.log")
    print(f"boot {name}: serial console in {log_path}")
    started = time.monotonic()
    q = Qemu(name, args.code, vars_path, fat_dir, log_path, args.timeout)
    reached = True
    shell_started(q)
    end = q.expect(rf"^{re.escape(DONE)}$")
    if end is None:
        reached = False
    elif interactive is not None:
        reached = interactive(q, end)
    if reached:
        q.send("reset -s")
    text = q.finish()
    print(f"boot {name}: {time.monotonic() - started:.1f} s")
    return text, reached


def no_crash(c, text, name, reached):
    # Absence proves nothing for a boot that never got through its script.
    c.check(reached and "X64 Exception" not in text and "CALYRA-ASSERT:" not in text,
            f"{name}: no CPU exception and no assertion report on the console")


STRAP_BACK = "CALYRA-TEST: strap back to normal"


def strap_steps():
    """Shell lines after the board's load: the driver loaded with the strap
    at level 0 (refused), then the strap back at 1 and the driver loaded
    again."""
    strap = f"setvar CalyraStrap -guid {STRAP_GUID} -bs"
    return [f"{strap} =00", "load Calyra.efi", f"echo {STRAP_BACK}", f"{strap} =01", "load Calyra.efi"]


def mfg_checks(c, text, reached):
    """The strap's refusal in the console text of a boot that ran
    strap_steps(); returns the text after the strap went back to 1."""
    mfg, _, normal = text.partition(STRAP_BACK)
    mfg = mfg.split("FS0:\\> load Calyra.efi", 1)[-1]
    c.check(reached, "mfg: the shell ran the whole script in time")
    c.check("CALYRA-BOARD: strap pad 0x3040013 reads level 0 (from CalyraStrap)" in mfg,
            "mfg: the driver read the strap pad at level 0")
    c.check("CALYRA-DBG: [Calyra] Check Harlin MB run in MFG mode" in mfg, "mfg: trace 'Check Harlin MB run in MFG mode'")
    c.check(re.search(r"Image 'FS0:\\Calyra\.efi' error in StartImage: Unsupported", mfg) is not None,
            "mfg: the shell reports the load failed with Unsupported")
    c.check(reached and "CalyraEntryPoint" not in mfg and "SetRedfishSettings" not in mfg and "normal mode" not in mfg.split(
        "reads level 0")[-1], "mfg: nothing past the strap gate ran (no Setup read, no entry trace)")
    c.check("Check Harlin MB run in normal mode" in normal and "CALYRA: CalyraEntryPoint Success" in normal,
            "mfg: with the strap back at 1 the same image loads")
    return normal


AFTER_UNLOAD = "CALYRA-TEST: after unload"
AFTER_SECOND_LOAD = "CALYRA-TEST: after second load"
ALIVE = "CALYRA-TEST: alive"
# What the first boot does once the driver's image handle is known: the
# handle is the script's argument, so only "after.nsh HANDLE" is typed. Keys
# reach the shell about one every 10 ms in software emulation; typed, these
# lines took over a second. The second load does without the shell's connect
# of every controller (half a second here): the first load's connect already
# offered them all to the binding.
AFTER_SCRIPT = ["unload -n %1", f"echo {AFTER_UNLOAD}", "load -nc Calyra.efi", f"echo {AFTER_SECOND_LOAD}",
                "drivers", f"echo {ALIVE}"]


def split_at_markers(text, markers):
    """The parts of text that end at each marker's output line (not at the
    command line that echoes it), in order; a part is empty when its marker
    is missing."""
    parts, at = [], 0
    for marker in markers:
        m = re.compile(rf"^{re.escape(marker)}$", re.M).search(text, at)
        if m is None:
            parts.append("")
            continue
        parts.append(text[at:m.end()])
        at = m.end()
    return parts


def first_boot(args, c, vars_path):
    state = {}

    def interactive(q, start):
        handles = re.findall(r"^\s*([0-9A-F]+): .*LoadedImage\(\\Calyra\.efi\)", q.text[:start], re.M)
        state["handle"] = handles[0] if handles else None
        if not handles:
            return True
        # Typed at the prompt: keys typed while a command runs can be lost.
        prompt = q.expect(r"FS0:\\> ", start)
        if prompt is None:
            return False
        q.send(f"after.nsh {handles[0]}")
        end = q.expect(rf"^{re.escape(ALIVE)}$", prompt)
        with q.lock:
            state["unload"], state["second"], state["drivers2"] = split_at_markers(
                q.text[prompt:end or len(q.text)], [AFTER_UNLOAD, AFTER_SECOND_LOAD, ALIVE])
        return end is not None

    text, reached = run_boot(args, "first", vars_path,
                             ["load -nc CalyraBoard.efi"] + strap_steps() + ["drivers", "dh -p LoadedImage"], interactive,
                             {"after.nsh": AFTER_SCRIPT})
    # The first load the strap lets through is the one the first boot checks.
    first_load = mfg_checks(c, text, reached).split("FS0:\\> drivers", 1)[0]
    no_crash(c, text, "mfg", reached)
    c.check(reached, "first: the shell ran the whole script and the follow-up commands in time")
    c.check("CALYRA-BOARD: Setup variable created, 1024 bytes - Success" in text,
            "first: the board layer created a 1024-byte Setup variable")
    c.check(re.search(r"CALYRA-BOARD: debug output \(revision 0x10001\) and GPIO services installed - Success", text)
            is not None, "first: the board layer installed its services")
    c.check("CALYRA-DBG: [Calyra] Check Harlin MB run in normal mode" in first_load,
            "first: strap read as normal mode, traced through the module form of the debug service")
    for line in ["CALYRA: SetRedfishSettings enter", "CALYRA: GetSettingsVariable Status - Success",
                 "CALYRA: SetupData->RFServiceIpPort - 65535", "CALYRA: SetVariable Status - Success",
                 "CALYRA: CalyraEntryPoint Success"]:
        c.check(f"CALYRA-DBG: [Calyra] {line}" in first_load, f"first: trace line '{line}'")
    c.check(re.search(r"Image 'FS0:\\Calyra\.efi' loaded at [0-9A-F]+ - Success", first_load) is not None,
            "first: the shell loaded and started the driver image")
    drivers = text.split("FS0:\\> drivers", 1)[1] if "FS0:\\> drivers" in text else ""
    c.check(re.search(r"^\s*[0-9A-F]+ 00000001 .*\\Calyra\.efi\s*$", drivers.split("FS0:\\> dh", 1)[0], re.M)
            is not None, "first: 'drivers' lists the driver binding (version 1) of \\Calyra.efi")
    c.check(state.get("handle") is not None, "first: 'dh' shows the driver's loaded image")
    # With no unload handler the firmware refuses; should the driver grow one,
    # its binding goes away with it. Either way the shell must go on.
    unload = re.search(r"Unload - Handle \[[0-9A-F]+\] Result (Success|Unsupported)", state.get("unload", ""))
    c.check(unload is not None, "first: unload answers Success or Unsupported and the shell goes on")
    bindings_left = 1 if unload is not None and unload.group(1) == "Success" else 2
    second = state.get("second", "")
    c.check("CALYRA: SetupData->RFServiceIpPort - 443" in second and "SetVariable" not in second
            and "CALYRA: CalyraEntryPoint Success" in second,
            "first: a second load reads port 443 back, writes nothing and succeeds")
    c.check(len(re.findall(r"^\s*[0-9A-F]+ 00000001 .*\\Calyra\.efi\s*$", state.get("drivers2", ""), re.M))
            == bindings_left, f"first: after the second load 'drivers' lists {bindings_left} binding(s) of \\Calyra.efi")
    no_crash(c, text, "first", reached)
    return reached


def mfg_boot(args, c, vars_path):
    text, reached = run_boot(args, "mfg", vars_path, ["load -nc CalyraBoard.efi"] + strap_steps())
    mfg_checks(c, text, reached)
    no_crash(c, text, "mfg", reached)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--board", required=True, help="CalyraBoard.efi")
    ap.add_argument("--driver", required=True, help="Calyra.efi")
    ap.add_argument("--loader", help="LoaderStub.efi, the disk's boot file: the shell comes up without its delay")
    ap.add_argument("--work", help="folder for the FAT folders, variable stores and serial logs")
    ap.add_argument("--timeout", type=float, default=float(os.environ.get("CALYRA_OVMF_TIMEOUT", "90")),
                    help="seconds one boot may take before QEMU is killed")
    # The first boot runs the strap's refusal too; mfg runs it alone.
    ap.add_argument("--scenario", choices=("all", "first", "mfg"), default="all",
                    help="the boots to run: all (the same as first) or the strap's refusal alone")
    args = ap.parse_args()

    if shutil.which("qemu-system-x86_64") is None:
        skip("qemu-system-x86_64 not found")
    pair = next(((code, v) for code, v in OVMF_PAIRS if os.path.exists(code) and os.path.exists(v)), None)
    if pair is None:
        skip("no OVMF firmware in /usr/share/OVMF")
    args.code, vars_template = pair
    for img in (args.board, args.driver):
        if not os.path.exists(img):
            print(f"FAIL: image {img} missing (build the uefi preset first)")
            return 1
        check = subprocess.run([os.path.join(here, "..", "..", "scripts", "check-image.sh"), img])
        if check.returncode != 0:
            return 1
    args.work = args.work or tempfile.mkdtemp(prefix="calyra-ovmf-")
    os.makedirs(args.work, exist_ok=True)
    print(f"firmware {args.code}, work folder {args.work}, {args.timeout:.0f} s per boot")

    c = Checks()
    # A copy of the template store per scenario: the template is never written.
    if args.scenario in ("all", "first"):
        vars_first = os.path.join(args.work, "vars-first.fd")
        shutil.copy(vars_template, vars_first)
        first_boot(args, c, vars_first)
    if args.scenario == "mfg":
        vars_mfg = os.path.join(args.work, "vars-mfg.fd")
        shutil.copy(vars_template, vars_mfg)
        mfg_boot(args, c, vars_mfg)
    print(f"ovmf: {c.passed} passed, {c.failed} failed")
    return 0 if c.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
