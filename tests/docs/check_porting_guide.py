#!/usr/bin/env python3
"""Checks docs/porting.md against the code it describes, so the guide cannot
drift from what the tests run and what the driver reads:

  qemu      the QEMU command block is the command tests/ovmf/ovmf_boot.py
            builds with the devices of tests/ovmf/ovmf_whole_boot.py, with
            the guide's file names and port in place of the test's;
  shell     the shell steps are the whole boot's startup script and the
            commands it types afterwards, without the test's own markers;
  emulator  the emulator command has the options the whole boot starts it
            with, but for the test's own plumbing (ledger, TLS log, port);
  GUIDs     every GUID the guide names is one the firmware defines (or one
            of OVMF's the tests use);
  Setup     the Setup table's offsets, the strap pad and the build options
            are the driver's and the build's.

Runs no QEMU: it builds the commands with the processes stubbed out.
Exit status: 0 when the guide agrees, 1 with each disagreement printed.
"""
import inspect
import os
import re
import shlex
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "ovmf"))
import ovmf_boot  # noqa: E402
import ovmf_whole_boot  # noqa: E402

GUIDE = os.path.join(ROOT, "docs", "porting.md")
problems = []


def problem(text):
    problems.append(text)
    print(f"FAIL {text}")


def block(text, name):
    """The indented code block after <!-- porting-guide: name -->, as lines
    without their indentation."""
    lines = text.split("\n")
    at = next((i for i, l in enumerate(lines) if l.strip() == f"<!-- porting-guide: {name} -->"), None)
    if at is None:
        problem(f"the guide has no block marked {name}")
        return []
    out, indent = [], None
    for line in lines[at + 1:]:
        if not line.strip():
            if out:
                break
            continue
        width = len(line) - len(line.lstrip(" "))
        if indent is None:
            indent = width
        if width < indent:
            break
        out.append(line[indent:])
    return out


def words(lines):
    return shlex.split(" ".join(l.rstrip("\\").strip() for l in lines))


class FakeProcess:
    """Stands in for QEMU or the emulator: records the command, gives the
    output the scripts read first, and has ended."""

    def __init__(self, cmd, first_line=""):
        self.cmd = cmd
        self.pid = -1
        self.stdin = open(os.devnull, "wb")
        self.stdout = FakeOutput(first_line)

    def poll(self):
        return 0

    def wait(self, timeout=None):
        return 0

    def send_signal(self, sig):
        pass

    def kill(self):
        pass


class FakeOutput:
    def __init__(self, line):
        self.line = line

    def read1(self, n):
        return b""

    def readline(self):
        return self.line


def qemu_command(work, code, vars_path, fat, port):
    made = []
    saved = (subprocess.Popen, ovmf_boot.shutil.which, os.environ.pop("CALYRA_OVMF_ACCEL", None))
    subprocess.Popen = lambda cmd, **kw: made.append(FakeProcess(cmd)) or made[-1]
    ovmf_boot.shutil.which = lambda name: name
    cwd = os.getcwd()
    try:
        # Relative, as the guide names the files it makes beside the disk.
        os.chdir(work)
        q = ovmf_boot.Qemu("guide", code, vars_path, fat, "serial.log", 1, ovmf_whole_boot.devices(port), tpm=False)
        q.watchdog.cancel()
        q.reader.join(timeout=5)
        q.log.close()
    finally:
        os.chdir(cwd)
        subprocess.Popen, ovmf_boot.shutil.which = saved[0], saved[1]
        if saved[2] is not None:
            os.environ["CALYRA_OVMF_ACCEL"] = saved[2]
    return made[0].cmd


def emulator_command(work):
    made = []
    saved = subprocess.Popen
    first = "calyra-bmc listening on https://127.0.0.1:8443 (CA: /x/rsa-ca.pem)\n"
    subprocess.Popen = lambda cmd, **kw: made.append(FakeProcess(cmd, first)) or made[-1]
    try:
        emu = ovmf_whole_boot.Emulator("calyra-bmc", work, "rsa")
        emu.log.close()
    finally:
        subprocess.Popen = saved
    return made[0].cmd


def options(cmd):
    """--name value pairs of a command line (a flag without a value maps to
    None)."""
    out, i = {}, 1
    while i < len(cmd):
        if cmd[i].startswith("--"):
            value = cmd[i + 1] if i + 1 < len(cmd) and not cmd[i + 1].startswith("--") else None
            out[cmd[i]] = value
            i += 2 if value is not None else 1
        else:
            i += 1
    return out


def check_qemu(text, work):
    guide = words(block(text, "qemu"))
    if not guide:
        return
    value = {}
    for arg in guide:
        for key, pattern in (("code", r"unit=0,readonly=on,file=(.+)$"), ("vars", r"unit=1,file=(.+)$"),
                             ("fat", r"file=fat:rw:(.+)$"), ("port", r"TCP:127\.0\.0\.1:(\d+)$")):
            m = re.search(pattern, arg)
            if m:
                value[key] = m.group(1)
    if set(value) != {"code", "vars", "fat", "port"}:
        problem(f"the QEMU block names not all of firmware, variable store, disk and port: {value}")
        return
    if value["code"] not in [c for c, _ in ovmf_boot.OVMF_PAIRS]:
        problem(f"the QEMU block's firmware {value['code']} is none the tests look for")
    built = qemu_command(work, value["code"], value["vars"], value["fat"], int(value["port"]))
    if guide != built:
        problem("the QEMU block is not what the tests run:\n  guide: " + shlex.join(guide) + "\n  tests: " +
                shlex.join(built))


def check_shell(text):
    guide = block(text, "shell")
    script = [l for l in ovmf_whole_boot.startup().split("\r\n") if l and not l.startswith("echo ")]
    typed = [s for s in re.findall(r'q\.send\("([^"]*)"\)', inspect.getsource(ovmf_whole_boot.boot)) if s.strip()]
    if guide != script + typed:
        problem(f"the shell steps are not the whole boot's:\n  guide: {guide}\n  tests: {script + typed}")


def check_emulator(text, work):
    guide = words(block(text, "emulator"))
    if not guide:
        return
    built = options(emulator_command(work))
    plumbing = {"--ledger", "--tls-log", "--port", "--state"}
    mine = options(guide)
    for name, value in built.items():
        if name not in plumbing and mine.get(name, "<missing>") != value:
            problem(f"the emulator command gives {name} {mine.get(name, '(nothing)')}, the tests {value}")
    for name in mine:
        if name not in built:
            problem(f"the emulator command has {name}, which the tests do not give")


def check_guids(text):
    known = open(os.path.join(ROOT, "uefi", "lib", "Guids.cpp")).read().upper()
    known += " " + ovmf_whole_boot.TLS_CA_GUID.upper() + " " + str(ovmf_whole_boot.CERT_X509).upper()
    for guid in sorted(set(re.findall(r"[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}", text))):
        if guid.upper() not in known:
            problem(f"the guide names {guid}, which the firmware does not define")
    for guid in ("TLS_CA_GUID",):
        if getattr(ovmf_whole_boot, guid).upper() not in text.upper():
            problem(f"the guide lacks the TLS CA variable's GUID {getattr(ovmf_whole_boot, guid)}")


def check_layouts(text):
    header = open(os.path.join(ROOT, "Calyra", "CalyraDriver.h")).read()
    define = dict(re.findall(r"#define (\w+) \(?(?:\(UINT\d+\))?([0-9A-Fa-fxu]+)\)?", header))
    for field, macro, size in (("RFEnable", "SETUP_RF_ENABLE_OFFSET", 1), ("RFAuthMode", "SETUP_RF_AUTH_MODE_OFFSET", 1),
                               ("RFServiceIp", "SETUP_RF_SERVICE_IP_OFFSET", 32),
                               ("RFServiceSubnetMask", "SETUP_RF_SERVICE_MASK_OFFSET", 32),
                               ("RFServiceIpPort", "SETUP_RF_SERVICE_PORT_OFFSET", 2),
                               ("RFCredentialBootstrap", "SETUP_RF_CREDENTIAL_BOOTSTRAP_OFFSET", 1)):
        row = f"| {int(define[macro], 0)} | {size} | `{field}` |"
        if row not in text:
            problem(f"the Setup table lacks the row {row}")
    if f"shorter than {int(define['SETUP_RF_MIN_SIZE'], 0)} bytes" not in text:
        problem(f"the guide does not give Setup's least size {define['SETUP_RF_MIN_SIZE']}")
    pad = define["CALYRA_STRAP_PAD"].rstrip("u")
    if f"pad `{pad}`" not in text:
        problem(f"the guide does not name the strap pad {pad}")
    cmake = open(os.path.join(ROOT, "CMakeLists.txt")).read()
    for option in re.findall(r"-D(\w+)=", text):
        if f"set({option} " not in cmake:
            problem(f"the guide's build option {option} is no cache variable of CMakeLists.txt")


def main():
    text = open(GUIDE).read()
    with tempfile.TemporaryDirectory() as work:
        check_qemu(text, work)
        check_shell(text)
        check_emulator(text, work)
    check_guids(text)
    check_layouts(text)
    print(f"porting guide: {'agrees with the code' if not problems else f'{len(problems)} disagreement(s)'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
