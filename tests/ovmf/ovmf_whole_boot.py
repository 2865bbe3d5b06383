#!/usr/bin/env python3
"""Whole boots in real firmware: OVMF under QEMU, its own HTTP and TLS stack,
and the BMC emulator on the host as the BMC.

The machine has QEMU's USB network device (the BMC's USB NIC, 0525:A4A2) and
a virtio NIC whose packets reach the host: the guest's 169.254.0.17:443 is
forwarded by socat to the emulator on loopback. The board layer makes the
BMC link (the USB device's identity, the virtio NIC's packets), the REST
service over the firmware's HTTP, the certificate store over its TLS CA
variable and the default CA; the driver image is the one built for QEMU's
USB device.

Three scenarios, each boot bounded in time and killed by its own PID:
  first    fresh variable store: the driver enrolls the default CA into the
           empty store, binds, finds the service, opens a session, publishes
           Type 42 (checked with smbiosview), uploads the inventory, PATCHes
           BootComplete, and closes the session at ExitBootServices.
  second   the first scenario's store: no enrollment, no reset, same result;
           Setup is found, its port read back and nothing written.
  untrusted  fresh store holding another CA: the handshake fails, the driver
           enrolls the default CA and warm-resets; the boot after the reset
           (same QEMU) succeeds.
Each is checked against the emulator's ledger as well as the console, and
prints one `ovmf-whole-boot:` line with what the ledger and console show.
--scenario runs first and second, or untrusted, alone (each run has its own
emulator), so the two can run as separate tests side by side.

Exit status: 0 all checks passed, 1 a check failed, 77 QEMU, OVMF or socat
missing.
"""
import argparse
import json
import os
import re
import shutil
import signal
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovmf_boot import OVMF_PAIRS, Checks, Qemu, add_shell_starter, shell_started, skip  # noqa: E402

TLS_CA_GUID = "FD2340D0-3DAB-4349-A6C7-3B4F12B48EAE"
SETUP_GUID = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"
CERT_X509 = uuid.UUID("a5c059a1-94e4-4aa7-87b5-ab155c2bf072")
# Any owner but the driver's own: the store's earlier content.
OTHER_OWNER = uuid.UUID("5b3f8d1e-2c47-4a90-b6e1-7d2c9f0a4e13")
USB_SERIAL = "CALYRA-BMC-0001"
VIRTIO_MAC = "52:54:00:c4:1a:01"
SERVICE_IP, HOST_IP, SERVICE_PORT = "169.254.0.17", "169.254.0.18", 443
READY = "CALYRA-TEST: ready for ExitBootServices"
SESSIONS = "/redfish/v1/SessionService/Sessions"


def signature_list(pem_path, owner):
    der = ssl.PEM_cert_to_DER_cert(open(pem_path).read())
    data = owner.bytes_le + der
    return CERT_X509.bytes_le + struct.pack("<III", 28 + len(data), 0, len(data)) + data


class Emulator:
    def __init__(self, binary, work, key_type, ipmi=False, extra=()):
        self.ledger = os.path.join(work, "ledger.jsonl")
        self.tls_log = os.path.join(work, "tls.jsonl")
        self.state = os.path.join(work, "bmc-state")
        shutil.rmtree(self.state, ignore_errors=True)
        for path in (self.ledger, self.tls_log):
            if os.path.exists(path):
                os.remove(path)
        # Firmware TLS stacks offer RSA and DHE-RSA key exchange only; where
        # this machine's TLS library has no DHE the firmware profile serves
        # them with static RSA.
        cmd = [binary, "--state", self.state, "--port", "0", "--ledger", self.ledger,
               "--tls-profile", "firmware", "--tls-log", self.tls_log]
        if key_type:
            cmd += ["--key-type", key_type]
        if ipmi:
            # QEMU's external-BMC link: the emulator listens, QEMU connects.
            cmd += ["--ipmi-port", "0"]
        cmd += list(extra)
        self.log_path = os.path.join(work, "bmc.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"listening on https://[^:]+:(\d+) \(CA: (.+)\)", line)
        if not m:
            self.stop()
            raise RuntimeError(f"emulator did not start: {line!r}")
        self.port = int(m.group(1))
        self.ipmi_port = None
        if ipmi:
            # Its own line, once the listener is up.
            for _ in range(8):
                im = re.search(r"IPMI external-BMC link on [^:]+:(\d+)", self.proc.stdout.readline())
                if im:
                    self.ipmi_port = int(im.group(1))
                    break
            if self.ipmi_port is None:
                self.stop()
                raise RuntimeError("emulator named no IPMI link port")
        # The CA it names is the one of the key type it serves; the untrusted
        # set beside it is of the same type.
        self.ca = m.group(2)
        folder, name = os.path.split(self.ca)
        self.other_ca = os.path.join(folder, "untrusted-" + name)

    def service_uuid(self):
        """The service root's UUID, read as any client reads it."""
        ctx = ssl.create_default_context(cafile=self.ca)
        with urllib.request.urlopen(f"https://127.0.0.1:{self.port}/redfish/v1/", context=ctx, timeout=10) as r:
            return json.load(r)["UUID"].lower()

    def entries(self):
        try:
            with open(self.ledger) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def log_lines(self):
        """What the emulator wrote on stderr so far."""
        try:
            with open(self.log_path) as f:
                return [line.rstrip("\n") for line in f]
        except FileNotFoundError:
            return []

    def handshakes(self):
        """Every TLS handshake so far, from the emulator's TLS log."""
        try:
            with open(self.tls_log) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def ipmi_devices(ipmi_port):
    """QEMU's KCS system interface, its BMC outside QEMU: the emulator's
    IPMI link. QEMU publishes the interface's SMBIOS Type 38 record."""
    return ["-chardev", f"socket,id=ipmi0,host=127.0.0.1,port={ipmi_port},reconnect=1",
            "-device", "ipmi-bmc-extern,id=bmc0,chardev=ipmi0",
            "-device", "isa-ipmi-kcs,bmc=bmc0"]


def devices(port):
    fwd = f"guestfwd=tcp:{SERVICE_IP}:{SERVICE_PORT}-cmd:socat - TCP:127.0.0.1:{port}"
    return [
        "-netdev", f"user,id=n0,net=169.254.0.0/16,host=169.254.0.2,{fwd}",
        "-device", f"virtio-net-pci,netdev=n0,romfile=,mac={VIRTIO_MAC}",
        # The USB device's own backend never carries a packet: the firmware has
        # no driver for it. It only has to exist.
        "-netdev", "user,id=u0,restrict=on",
        "-device", "qemu-xhci,id=xhci",
        "-device", f"usb-net,bus=xhci.0,netdev=u0,serial={USB_SERIAL}",
    ]


def setup_variable(bootstrap):
    """A Setup as the board makes it on first boot (the driver enabled,
    session authentication, the address not configured), with credential
    bootstrapping selected or not."""
    data = bytearray(1024)
    data[40] = 1
    data[105] = 2
    data[170:172] = b"\xff\xff"
    data[172] = 1 if bootstrap else 0
    return bytes(data)


# OVMF's variable store: authenticated variables after the firmware
# volume's header, each 4-byte aligned, the free space erased (0xFF).
AUTH_VARIABLE_STORE = uuid.UUID("aaf32c78-947b-439a-a180-2e144ec37792")
VARIABLE_START_ID = 0x55AA
VAR_ADDED = 0x3F
AUTH_VARIABLE_HEADER = struct.Struct("<HBBIQ16sIII16s")
NV_BS, NV_BS_RT = 0x3, 0x7


def seed_variables(vars_path, variables):
    """Writes (name, guid, attributes, data) variables into an OVMF variable
    store file before its boot, as a store provisioned that way would hold
    them: what an administrator's setvar at the shell leaves, without the
    shell's second or so of parsing the hex in software emulation."""
    with open(vars_path, "r+b") as f:
        store = bytearray(f.read())
        header = struct.unpack_from("<H", store, 0x30)[0]
        if store[0x28:0x2C] != b"_FVH" or uuid.UUID(bytes_le=bytes(store[header:header + 16])) != AUTH_VARIABLE_STORE:
            raise RuntimeError(f"{vars_path} is not an OVMF store of authenticated variables")
        end = header + struct.unpack_from("<I", store, header + 16)[0]
        at = (header + 28 + 3) & ~3
        while struct.unpack_from("<H", store, at)[0] == VARIABLE_START_ID:
            _, _, _, _, _, _, _, name_size, data_size, _ = AUTH_VARIABLE_HEADER.unpack_from(store, at)
            at = (at + AUTH_VARIABLE_HEADER.size + name_size + data_size + 3) & ~3
        for name, guid, attributes, data in variables:
            encoded = (name + "\0").encode("utf-16-le")
            record = AUTH_VARIABLE_HEADER.pack(VARIABLE_START_ID, VAR_ADDED, 0, attributes, 0, bytes(16), 0,
                                               len(encoded), len(data), uuid.UUID(guid).bytes_le) + encoded + data
            record += b"\xff" * (-len(record) % 4)
            if at + len(record) > end or any(b != 0xFF for b in store[at:at + len(record)]):
                raise RuntimeError(f"no erased room for {name} in {vars_path}")
            store[at:at + len(record)] = record
            at += len(record)
        f.seek(0)
        f.write(store)


def seed(vars_path, ca_list=None, setup=None):
    """The store holds this CA list and this Setup before the first boot;
    the board then leaves Setup alone."""
    variables = []
    if ca_list is not None:
        variables.append(("TlsCaCertificate", TLS_CA_GUID, NV_BS, ca_list))
    if setup is not None:
        variables.append(("Setup", SETUP_GUID, NV_BS_RT, setup))
    if variables:
        seed_variables(vars_path, variables)


def startup(setup=False):
    lines = ["fs0:", "load -nc CalyraBoard.efi", "load -nc Calyra-usbnet.efi", "LoaderStub.efi connect",
             "smbiosview -t 42"]
    if setup:
        # The IPMI device's record, whose handle Type 42 names.
        lines.append("smbiosview -t 38")
    lines.append(f"echo {READY}")
    return "\r\n".join(lines) + "\r\n"


def make_disk(args, emu, fat, script, extra=()):
    """The FAT folder QEMU boots from: the images, the default CA where the
    board reads it, startup.nsh, and extra (source, name) files."""
    shutil.rmtree(fat, ignore_errors=True)
    os.makedirs(os.path.join(fat, "calyra"))
    shutil.copy(args.board, os.path.join(fat, "CalyraBoard.efi"))
    shutil.copy(args.driver, os.path.join(fat, "Calyra-usbnet.efi"))
    shutil.copy(args.loader, os.path.join(fat, "LoaderStub.efi"))
    add_shell_starter(fat, args.loader)
    shutil.copy(emu.ca, os.path.join(fat, "calyra", "default-ca.pem"))
    for source, name in extra:
        shutil.copy(source, os.path.join(fat, name))
    with open(os.path.join(fat, "startup.nsh"), "w", newline="") as f:
        f.write(script)


def boot(args, emu, name, vars_path, ca_list=None, setup=None):
    """One QEMU run to power-off, on a store seeded with ca_list and setup
    first. Returns (console text, reached, seconds)."""
    fat = os.path.join(args.work, f"fat-{name}")
    seed(vars_path, ca_list, setup)
    make_disk(args, emu, fat, startup(setup is not None))
    log = os.path.join(args.work, f"serial-{name}.log")
    print(f"boot {name}: serial console in {log}")
    started = time.monotonic()
    extra = ipmi_devices(emu.ipmi_port) if emu.ipmi_port else []
    q = Qemu(name, args.code, vars_path, fat, log, args.timeout, devices(emu.port) + extra)
    STAMPS[name] = q.stamps_path
    reached = False
    at = 0
    # A warm reset runs the script again: act on a READY only once no new
    # shell has come up after it.
    while True:
        prompt = shell_started(q, at)
        if prompt is None:
            break
        ready = q.expect(rf"^{re.escape(READY)}$", prompt)
        if ready is None:
            break
        # The inventory upload runs from the board's timer after the driver
        # publishes; wait for its end, or for the driver to say it has none.
        # A driver built with the release trace mask says only its errors:
        # the board's handler says when the upload is done.
        with q.lock:
            this_pass = max(0, q.text.rfind("UEFI Interactive Shell", 0, ready))
        q.expect(r"SendOneShotJson Status - |one-shot handler: the upload is done|"
                 r"Get inventory JSON file has not been received|happened during \w+ request to|"
                 r"Exit CalyraDriverStart with Error", this_pass)
        with q.lock:
            reset_after = "UEFI Interactive Shell" in q.text[ready:]
        if reset_after:
            at = ready
            continue
        # Keys typed while the script still runs can be lost: type at the
        # prompt that follows it.
        if q.expect(r"FS0:\\> ", ready) is None:
            break
        q.send("LoaderStub.efi exit")
        reached = q.expect(r"ExitBootServices returned", ready) is not None
        break
    text = q.finish()
    took = time.monotonic() - started
    print(f"boot {name}: {took:.1f} s")
    return text, reached, took


def smbios42(text):
    """The bytes of the Type 42 record smbiosview dumped, or None."""
    part = text.split("smbiosview -t 42", 1)[-1]
    # The firmware's own lines (the inventory upload runs from a timer) can
    # land in the middle of the dump, even mid-line; each ends with its own
    # newline and the dump goes on right after it.
    part = re.sub(r"CALYRA-[A-Z]+: [^\n]*\n", "", part)
    m = re.search(r"Type=42, Handle=0x[0-9A-F]+\s*\nDump Structure as:\n(.*?)\n\s*\n", part, re.S | re.I)
    if not m:
        return None
    data = bytearray()
    for line in m.group(1).splitlines():
        hm = re.match(r"\s*[0-9A-F]{8}: ((?:[0-9A-F]{2}[ -]?)+)", line, re.I)
        if hm:
            data += bytes.fromhex(hm.group(1).replace("-", " "))
    return bytes(data)


def decode42(rec):
    """Decodes the record's interface data and first protocol record."""
    out = {}
    if rec is None or len(rec) < 7 or rec[0] != 42:
        return out
    length = rec[1]
    out["interface_type"] = rec[4]
    n = rec[5]
    idata = rec[6:6 + n]
    if len(idata) >= 6 and idata[0] == 0x02:  # USB network interface
        out["vid"], out["pid"] = struct.unpack_from("<HH", idata, 1)
        # A string descriptor: bLength (counting its two header bytes), the
        # descriptor type, then UCS-2 text.
        blen = idata[5]
        text = bytes(idata[7:7 + max(0, blen - 2)])
        out["serial"] = text.decode("utf-16-le", "replace").split("\0")[0]
    elif len(idata) >= 17 and idata[0] == 0x04:  # USB network interface, v2 form
        out["device_type"] = 4
        out["vid"], out["pid"] = struct.unpack_from("<HH", idata, 2)
        # The serial is one of the record's strings, which follow its
        # formatted part.
        strings = bytes(rec[length:]).split(b"\0")
        number = idata[6]
        if 1 <= number <= len(strings):
            out["serial"] = strings[number - 1].decode("latin-1")
        out["characteristics"], out["credential_handle"] = struct.unpack_from("<HH", idata, 13)
    p = 6 + n
    if p < length and rec[p] >= 1:
        p += 1
        ptype, plen = rec[p], rec[p + 1]
        pdata = rec[p + 2:p + 2 + plen]
        out["protocol"] = ptype
        if ptype == 0x04 and len(pdata) >= 91:
            out["uuid"] = str(uuid.UUID(bytes_le=bytes(pdata[0:16])))
            out["host_ip"] = ".".join(str(b) for b in pdata[18:22])
            out["service_ip"] = ".".join(str(b) for b in pdata[52:56])
            out["port"] = struct.unpack_from("<H", pdata, 84)[0]
    return out


def summarise(entries):
    opened = [e for e in entries if e["method"] == "POST" and e["path"].rstrip("/") == SESSIONS
              and e["status"] == 201]
    closed = [e for e in entries if e["method"] == "DELETE" and e["path"].startswith(SESSIONS + "/")
              and e["status"] in (200, 204)]
    upload = any(e["method"] == "POST" and "InventoryData" in e["path"] and 200 <= e["status"] < 300
                 for e in entries)
    complete = any(e["method"] == "PATCH" and "InventoryData" in e["path"] and 200 <= e["status"] < 300
                   for e in entries)
    return {
        "opened": len(opened), "closed": len(closed), "upload": upload, "complete": complete,
        "requests": len(entries), "handshakes": len({e["connection_id"] for e in entries}),
        "open_paths": sorted({e["path"] for e in entries if e["method"] == "POST"
                              and e["path"].rstrip("/") == SESSIONS}),
    }


# The stamps file of each scenario's last boot, for check_boot.
STAMPS = {}


def read_stamps(stamps_path):
    """The board's debug-console stream: the stamp of each debug line, and
    its named marks as (name, ms). None when there is no such file."""
    stamps, board_marks = [], []
    try:
        with open(stamps_path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 1 and parts[0].isdigit():
                    stamps.append(int(parts[0]))
                elif len(parts) == 2 and parts[1].isdigit():
                    board_marks.append((parts[0], int(parts[1])))
    except (OSError, TypeError):
        return None
    return stamps, board_marks


def guest_times(text, stamps_path):
    """The driver's cost in the last pass of a boot, in milliseconds of the
    guest's own clock: each debug line's start as the board stamped it,
    paired in order with the console's debug lines, and the board's marks.
    A dict of the driver's path (its Start from its first read of the
    certificate store, the upload from the inventory trigger to the one-shot
    handler's after-post call, the close group's run at ExitBootServices) or
    None without stamps. The marks are the board's, so an image built with
    the release trace mask (errors only) is timed as the default one is;
    without them (an older board) the driver's own information lines mark
    the same steps."""
    read = read_stamps(stamps_path)
    if read is None:
        return None
    stamps, board_marks = read
    starts = [m.start() for m in re.finditer(r"CALYRA-DBG: ", text)]
    if not stamps or len(stamps) != len(starts):
        return None
    this_pass = text.rfind("UEFI Interactive Shell")
    lines = [(ms, text[at:text.find("\n", at) if "\n" in text[at:] else len(text)])
             for ms, at in zip(stamps, starts) if at > this_pass]

    def at(test):
        return next((ms for ms, line in lines if test(line.rstrip())), None)

    # The board's marks of the last pass: those after its last start.
    last_board = max((i for i, (name, _) in enumerate(board_marks) if name == "board"), default=None)
    mine = board_marks[last_board + 1:] if last_board is not None else []

    def mark(name):
        return next((ms for n, ms in mine if n == name), None)

    uploaded = mark("after-post")
    # The board installs the trigger again while the driver has not taken
    # it: the upload starts at the last one before it ended.
    triggers = [ms for n, ms in mine if n == "trigger" and uploaded is not None and ms <= uploaded]
    marks = {
        "check": mark("store-read"),
        "started": at(lambda x: x.endswith("Exit CalyraDriverStart - Success")),
        "upload": triggers[-1] if triggers else None,
        "uploaded": uploaded,
        "close": mark("close"),
        "closed": mark("closed"),
    }
    if any(v is None for v in marks.values()):
        marks = {
            "check": at(lambda x: x.endswith("CalyraCheckBmc Enter")),
            "started": marks["started"],
            "upload": at(lambda x: x.endswith("SendOneShotJson Started")),
            "uploaded": at(lambda x: "SendOneShotJson Status - " in x),
            "close": at(lambda x: x.endswith("Before Exit Boot event")),
            "closed": at(lambda x: x.endswith("Before Exit Boot event finish")),
        }
    if any(v is None for v in marks.values()):
        return None
    start = marks["started"] - marks["check"]
    return {"start": start,
            "driver": start + marks["uploaded"] - marks["upload"] + marks["closed"] - marks["close"]}


def driver_cost(text, stamps_path, first, kept):
    """The times line's fields of the driver's cost beside the floor: the
    driver's path, the sum of the board's exchanges, the handshake (the
    first request less the median kept-alive one) and the overhead, the
    driver's own share over what the exchanges took past the handshake."""
    g = guest_times(text, stamps_path)
    times = request_times(text.split("UEFI Interactive Shell")[-1])
    http = sum(ms for ms, _ in times)
    handshake = None
    if first is not None and kept:
        handshake = max(0, first - sorted(kept)[len(kept) // 2])
    out = {"start-ms": "?", "driver-ms": "?", "http-ms": http if times else "?",
           "handshake-ms": "?" if handshake is None else handshake, "overhead": "?"}
    if g is not None:
        out["start-ms"], out["driver-ms"] = g["start"], g["driver"]
        floor = http - (handshake or 0)
        if times and floor > 0:
            out["overhead"] = f"{(g['driver'] - http) / floor:.2f}"
    return out


def request_times(text):
    return [(int(m.group(2)), m.group(3)) for m in
            re.finditer(r"CALYRA-BOARD: rest request (\d+): .*?, (\d+) ms, (new|kept) connection", text)]


def key_exchange(handshakes):
    """The key exchanges of the boot's completed handshakes: ECDHE, DHE or RSA."""
    return ",".join(sorted({h["key_exchange"] for h in handshakes if h.get("completed")})) or "none"


def say_why_not_bound(handshakes, emu):
    """The emulator's line for each failed handshake of a boot that did not
    bind: what the firmware offered beside what the emulator accepts."""
    log = emu.log_lines() if emu else []
    for h in handshakes:
        if h.get("completed"):
            continue
        mine = f"TLS handshake failed with {h.get('peer')}:"
        line = next((x for x in log if mine in x), None)
        print(f"  emulator: {line or mine + ' ' + str(h.get('reason'))}")
    for line in log:
        if "finite-field DHE" in line:
            print(f"  emulator: {line}")


def check_bootstrap(c, name, entries, rec, text):
    """Credential bootstrapping as the ledger and the record show it; the
    fields it adds to the ovmf-whole-boot line."""
    asked = [e for e in entries if e["method"] == "IPMI" and e.get("ipmi", {}).get("netfn") == 0x2C
             and e["ipmi"].get("cmd") == 0x02]
    made = [e for e in asked if e["ipmi"].get("cc") == 0 and "made" in e.get("note", "")]
    disabled = [e for e in made if "credential bootstrapping disabled" in e.get("note", "")]
    c.check(len(asked) == 1, f"{name}: the firmware asked the BMC for a bootstrap account once ({len(asked)})")
    c.check(len(made) == 1, f"{name}: the BMC made the one-time account")
    sessions = [e for e in entries if e["method"] == "POST" and e["path"].rstrip("/") == SESSIONS
                and e["status"] == 201]
    c.check(len(sessions) == 1 and sessions[0].get("note", "").startswith("session of bootstrap account")
            and all(s["seq"] > made[0]["seq"] for s in sessions) if made else False,
            f"{name}: the one session was opened with the bootstrap account")
    closes = [e["seq"] for e in entries if e["method"] == "DELETE" and e["path"].startswith(SESSIONS + "/")]
    c.check(bool(disabled) and bool(closes) and disabled[0]["seq"] < min(closes),
            f"{name}: bootstrapping was disabled in that request, before ExitBootServices closed the session")
    announced = rec.get("device_type") == 4 and rec.get("characteristics", 0) & 1 == 1
    type38 = [int(h, 16) for h in re.findall(r"Type=38, Handle=0x([0-9A-F]+)", text.split("UEFI Interactive Shell")[-1],
                                             re.I)]
    c.check(announced and rec.get("credential_handle") in type38,
            f"{name}: Type 42 carries the v2 USB descriptor, the bootstrapping bit and the handle of the IPMI "
            f"device's Type 38 record (characteristics {rec.get('characteristics')}, handle "
            f"{rec.get('credential_handle')}, Type 38 records {type38})")
    return {"bootstrap": "yes" if made else "no", "bootstrap-disabled": "yes" if disabled else "no"}


def check_boot(c, name, text, reached, took, entries, expect_resets, service_uuid, handshakes=(), emu=None,
               bootstrap=False):
    s = summarise(entries)
    rec = decode42(smbios42(text))
    bound = "CALYRA: Exit CalyraDriverStart - Success" in text
    resets = max(0, text.count("UEFI Interactive Shell") - 1)
    type42 = (rec.get("vid") == 0x0525 and rec.get("pid") == 0xA4A2 and rec.get("serial") == USB_SERIAL
              and rec.get("host_ip") == HOST_IP and rec.get("service_ip") == SERVICE_IP
              and rec.get("port") == SERVICE_PORT and rec.get("uuid") == service_uuid)
    c.check(reached, f"{name}: the boot reached ExitBootServices in time ({took:.1f} s)")
    c.check(bound, f"{name}: the driver bound to the BMC link")
    c.check(type42, f"{name}: smbiosview shows Type 42 with the USB ids, serial, the service's UUID, addresses and port ({rec})")
    c.check(s["opened"] == 1 and s["closed"] == 1, f"{name}: the ledger has one session opened and it closed")
    c.check(s["upload"] and s["complete"], f"{name}: the ledger has the upload and the BootComplete PATCH")
    c.check(re.search(r"ExitBootServices returned Success after [2-8] attempts", text) is not None,
            f"{name}: ExitBootServices succeeded on the loader's retry after the close group ran")
    c.check(resets == expect_resets, f"{name}: {expect_resets} warm reset(s), saw {resets}")
    c.check("X64 Exception" not in text and "CALYRA-ASSERT:" not in text, f"{name}: no CPU exception, no assertion")
    times = request_times(text.split("UEFI Interactive Shell")[-1])
    first = next((ms for ms, kind in times if kind == "new"), None)
    kept = [ms for ms, kind in times if kind == "kept"]
    start = re.search(r"connect of the BMC link took (\d+) ms", text.split("UEFI Interactive Shell")[-1])
    kx = key_exchange(handshakes)
    extra = check_bootstrap(c, name, entries, rec, text) if bootstrap else {}
    print(f"ovmf-whole-boot: bound={'yes' if bound else 'no'} type42={'yes' if type42 else 'no'} "
          f"sessions-opened={s['opened']} sessions-closed={s['closed']} upload={'yes' if s['upload'] else 'no'} "
          f"boot-complete={'yes' if s['complete'] else 'no'} requests={s['requests']} "
          f"handshakes={s['handshakes']} resets={resets} kx={kx}"
          + "".join(f" {k}={v}" for k, v in extra.items()))
    if not bound:
        say_why_not_bound(handshakes, emu)
    cost = driver_cost(text, STAMPS.get(name), first, kept)
    print(f"ovmf-whole-boot-times: scenario={name} boot-s={took:.1f} "
          f"driver-start-ms={start.group(1) if start else '?'} first-request-ms={first} "
          f"kept-alive-ms={','.join(str(k) for k in kept)} "
          + " ".join(f"{k}={v}" for k, v in cost.items()) + f" kx={kx}")
    return s


def parse_arguments(timeout_env, timeout, timeout_help=None, scenarios=()):
    """The images, the emulator and the limits every whole-boot test takes;
    scenarios: (option, choices, help) of a test's own choice of scenarios,
    the first choice the default."""
    ap = argparse.ArgumentParser(description=sys.modules["__main__"].__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--board", required=True)
    ap.add_argument("--driver", required=True, help="the driver image built for QEMU's USB network device")
    ap.add_argument("--loader", required=True)
    ap.add_argument("--bmc", required=True, help="calyra-bmc")
    ap.add_argument("--work")
    ap.add_argument("--timeout", type=float, default=float(os.environ.get(timeout_env, timeout)), help=timeout_help)
    for name, choices, what in scenarios:
        ap.add_argument(name, choices=choices, default=choices[0], help=what)
    return ap.parse_args()


def prepare(args, tools, work_prefix, which=shutil.which):
    """Skips (exit 77) without the tools or OVMF; sets args.code and
    args.work and returns the variable-store template, or None when an
    image is missing (a failure: the build should have made it)."""
    for tool in ("qemu-system-x86_64", "socat") + tuple(tools):
        if which(tool) is None:
            skip(f"{tool} not found")
    pair = next(((code, v) for code, v in OVMF_PAIRS if os.path.exists(code) and os.path.exists(v)), None)
    if pair is None:
        skip("no OVMF firmware in /usr/share/OVMF")
    args.code, template = pair
    for path in (args.board, args.driver, args.loader, args.bmc):
        if not os.path.exists(path):
            print(f"FAIL: {path} missing (build the host and uefi presets first)")
            return None
    args.work = args.work or tempfile.mkdtemp(prefix=work_prefix)
    os.makedirs(args.work, exist_ok=True)
    return template


def setup_read_back(c, text, reached):
    """The boot after the one that wrote Setup's defaults: the board layer
    leaves Setup alone, the driver reads the port back and writes nothing."""
    c.check("CALYRA-BOARD: Setup variable present, 1024 bytes, left as it is" in text,
            "second: the board layer found the Setup variable of the first boot")
    c.check("CALYRA-DBG: [Calyra] CALYRA: SetupData->RFServiceIpPort - 443" in text,
            "second: the driver reads back the port written in the first boot")
    c.check(reached and "SetVariable" not in text, "second: Setup is not written again")
    c.check("CALYRA-DBG: [Calyra] CALYRA: CalyraEntryPoint Success" in text, "second: the entry succeeds")


def main():
    # The first and second scenarios share a variable store; untrusted has
    # its own and can run beside them, as a test of its own.
    args = parse_arguments("CALYRA_OVMF_TIMEOUT", "150", scenarios=(
        ("--scenario", ("all", "first-second", "untrusted", "bootstrap"),
         "the scenarios to run (default all: first-second and untrusted)"),))
    template = prepare(args, (), "calyra-ovmf-whole-")
    if template is None:
        return 1
    help_text = subprocess.run([args.bmc, "--help"], capture_output=True, text=True).stdout
    # The firmware's TLS offers RSA suites only.
    key_type = "rsa" if "--key-type" in help_text else None
    emu = Emulator(args.bmc, args.work, key_type, ipmi=args.scenario == "bootstrap")
    print(f"firmware {args.code}, emulator on port {emu.port} (key type {key_type or 'default'}), "
          f"work folder {args.work}, {args.timeout:.0f} s per boot")
    c = Checks()
    try:
        vars_main = os.path.join(args.work, "vars-main.fd")
        vars_untrusted = os.path.join(args.work, "vars-untrusted.fd")
        shutil.copy(template, vars_main)
        shutil.copy(template, vars_untrusted)

        service_uuid = emu.service_uuid()
        seen = len(emu.entries())
        tls_seen = len(emu.handshakes())
        runs = []
        if args.scenario in ("all", "first-second"):
            runs += [("first", vars_main, None, 0, None), ("second", vars_main, None, 0, None)]
        if args.scenario in ("all", "untrusted"):
            runs.append(("untrusted", vars_untrusted, signature_list(emu.other_ca, OTHER_OWNER), 1, None))
        if args.scenario == "bootstrap":
            # An enrolled store, so the one boot is the one that asks the BMC
            # for its credentials; no credentials variable.
            runs.append(("bootstrap", vars_main, signature_list(emu.ca, OTHER_OWNER), 0,
                         setup_variable(True)))
        for name, vars_path, ca_list, resets, setup in runs:
            text, reached, took = boot(args, emu, name, vars_path, ca_list, setup)
            entries = emu.entries()
            mine, seen = entries[seen:], len(entries)
            handshakes = emu.handshakes()
            tls_mine, tls_seen = handshakes[tls_seen:], len(handshakes)
            check_boot(c, name, text, reached, took, mine, resets, service_uuid, tls_mine, emu,
                       bootstrap=name == "bootstrap")
            enrolled = "EnrollCertificate CA - Success" in text
            if name == "second":
                setup_read_back(c, text, reached)
            if name in ("second", "bootstrap"):
                c.check(not enrolled, f"{name}: nothing enrolled, the store already trusts the BMC")
            else:
                c.check(enrolled, f"{name}: the driver enrolled the default CA")
            if name == "untrusted":
                c.check("TLS handshake failed" in text, "untrusted: the driver saw the handshake fail")
    finally:
        emu.stop()
    print(f"ovmf-whole-boot: {c.passed} passed, {c.failed} failed")
    return 0 if c.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
