#!/usr/bin/env python3
"""The BMC link taken away mid-boot in real firmware, and given back.

OVMF under QEMU with the machine of the whole boots (QEMU's USB network
device as the BMC's USB NIC, a virtio NIC carrying its packets to the
emulator on loopback). After the driver bound and the inventory went up,
the shell disconnects the link, then the NIC under it, then connects the NIC
again, as `disconnect` and `connect -r` do (LoaderStub.efi makes the same
calls, so no handle number has to be read off the shell), and last hands
over to the OS as a loader does.

Checked against the console and the emulator's ledger:
  - no CPU exception, no assertion, ExitBootServices succeeds at the end;
  - disconnecting the link stops the driver, whose Stop closes its session
    on the BMC (a DELETE in the ledger before the NIC goes), and the HTTP
    service takes the board's child with it without the board calling it
    again;
  - disconnecting the NIC succeeds and takes the link handle down;
  - connecting the NIC again installs the link handle again, and the driver
    refuses it ("CALYRA: BMC reset happened"): no second binding and no
    second session until the next boot.

Prints one `ovmf-disconnect:` line. Exit status: 0 all checks passed, 1 a
check failed, 77 QEMU, OVMF or socat missing.
"""
import os
import re
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovmf_boot import Checks, Qemu, shell_started  # noqa: E402
from ovmf_whole_boot import (READY, Emulator, devices, make_disk, parse_arguments, prepare,  # noqa: E402
                             summarise)

SAY = "CALYRA-LOADER:"


def startup():
    lines = ["fs0:", "load -nc CalyraBoard.efi", "load -nc Calyra-usbnet.efi", "LoaderStub.efi connect",
             f"echo {READY}"]
    return "\r\n".join(lines) + "\r\n"


def step(q, command, start, pattern):
    """Types a loader command at the first prompt after start and waits for
    the line it prints; the index past that line, or None."""
    # Keys typed while a command still runs can be lost: type at the prompt.
    prompt = q.expect(r"FS0:\\> ", start)
    if prompt is None:
        return None
    q.send(command)
    # Not the echo: the shell echoes key by key, and a driver line printed
    # from a notification (the refusals while the NIC comes back) can land
    # between two keys. The command's own line is whole.
    return q.expect(pattern, prompt)


def run(args, emu):
    fat = os.path.join(args.work, "fat-disconnect")
    make_disk(args, emu, fat, startup())
    log = os.path.join(args.work, "serial-disconnect.log")
    print(f"boot disconnect: serial console in {log}")
    started = time.monotonic()
    q = Qemu("disconnect", args.code, args.vars, fat, log, args.timeout, devices(emu.port))
    marks = {}
    prompt = shell_started(q)
    if prompt is not None:
        ready = q.expect(rf"^{re.escape(READY)}$", prompt)
        if ready is not None:
            # The upload runs from the board's timer a tick after the driver's
            # Start, so it may be over before the shell echoes the ready line:
            # the link goes once both are there.
            upload = q.expect(r"SendOneShotJson Status - |Get inventory JSON file has not been received", prompt)
            marks["bound"] = max(upload or ready, ready)
            marks["bound-ledger"] = len(emu.entries())
            # The first command goes at the prompt after the ready line, once
            # the upload is over too.
            at = ready
            for name, command, pattern in (
                    ("link", "LoaderStub.efi disconnect-link", rf"^{SAY} disconnect of the BMC link - .*$"),
                    ("nic", "LoaderStub.efi disconnect-nic", rf"^{SAY} disconnect of the NIC - .*$"),
                    ("reconnect", "LoaderStub.efi reconnect-nic", rf"^{SAY} connect of the NIC - .*$"),
                    ("exit", "LoaderStub.efi exit", rf"^{SAY} ExitBootServices returned .*$")):
                at = step(q, command, at, pattern)
                if at is None:
                    print(f"boot disconnect: no answer to `{command}` in time")
                    break
                marks[name] = at
                marks[name + "-ledger"] = len(emu.entries())
    text = q.finish()
    took = time.monotonic() - started
    print(f"boot disconnect: {took:.1f} s")
    return text, marks, took


def main():
    args = parse_arguments("CALYRA_OVMF_TIMEOUT", "200")
    template = prepare(args, (), "calyra-ovmf-disconnect-")
    if template is None:
        return 1
    emu = Emulator(args.bmc, args.work, "rsa")
    print(f"firmware {args.code}, emulator on port {emu.port}, work folder {args.work}, {args.timeout:.0f} s")
    c = Checks()
    try:
        args.vars = os.path.join(args.work, "vars-disconnect.fd")
        shutil.copy(template, args.vars)
        text, marks, took = run(args, emu)
        entries = emu.entries()
    finally:
        emu.stop()

    def between(a, b):
        return text[marks.get(a, len(text)):marks.get(b, len(text))]

    bound = text.count("CALYRA: Exit CalyraDriverStart - Success")
    c.check(bound == 1, f"the driver bound once ({bound})")
    c.check("link" in marks and re.search(r"disconnect of the BMC link - Success", text) is not None,
            "the link disconnected")
    at_link = summarise(entries[:marks.get("link-ledger", len(entries))])
    c.check(at_link["opened"] == 1 and at_link["closed"] == 1,
            f"the driver's Stop closed its session when the link went (opened {at_link['opened']}, "
            f"closed {at_link['closed']})")
    c.check("HTTP child taken away by its service" in between("bound", "link"),
            "the HTTP service took the board's child with it, and the board knew")
    c.check(re.search(r"disconnect of the NIC - Success", text) is not None, "the NIC disconnected")
    c.check("BMC link taken down" in text, "the board took the link down with the NIC")
    reconnect = between("nic", "reconnect")
    c.check("BMC link back" in text and "BMC link on USB 0525:a4a2" in reconnect,
            "connecting the NIC again installed the link handle again")
    c.check("CALYRA: BMC reset happened" in reconnect, "the driver refused the link once it had been stopped")
    s = summarise(entries)
    c.check(s["opened"] == 1 and s["closed"] == 1, f"one session in the whole boot, closed "
            f"(opened {s['opened']}, closed {s['closed']})")
    c.check(re.search(r"ExitBootServices returned Success", text) is not None, "ExitBootServices succeeded at the end")
    c.check("X64 Exception" not in text and "CALYRA-ASSERT:" not in text, "no CPU exception, no assertion")
    print(f"ovmf-disconnect: bound={bound} sessions-opened={s['opened']} sessions-closed={s['closed']} "
          f"link-back={'yes' if 'BMC link back' in text else 'no'} "
          f"refused={'yes' if 'CALYRA: BMC reset happened' in reconnect else 'no'} boot-s={took:.1f}")
    print(f"ovmf-disconnect: {c.passed} passed, {c.failed} failed")
    return 0 if c.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
