#!/usr/bin/env python3
"""The hand-over to an OS: after the whole boot in OVMF, the shell starts
Debian's Linux kernel through its EFI stub, and Linux finds the BMC the way
the host interface record tells it to.

The firmware boots as in the whole-boot test (fresh variable store, the
board layer, the driver built for QEMU's USB network device, the emulator on
loopback): it binds, opens a session, publishes Type 42 and uploads the
inventory over the virtio NIC. Then the shell runs the kernel; its stub calls
ExitBootServices itself, which is when the driver must close its session.

Linux runs an initramfs built here from this machine's own files (the static
busybox, dmidecode and the openssl client with the libraries ldd names, the
USB host and USB network modules of the installed kernel, the emulator's
CA). Its init:
  - prints `dmidecode -t 42` and takes from it the USB ids and serial of the
    BMC's NIC, the host address and mask, the service address and port;
  - loads the modules and picks the network interface whose USB device has
    those ids and that serial;
  - gives it the host address and fetches https://SERVICE:PORT/redfish/v1/
    over that interface, trusting only the emulator's CA and checking the
    certificate names the service's address, with no credentials;
  - powers off.
QEMU's USB network device reaches the emulator through its own user-mode
backend with the same forward as the virtio NIC, so the firmware's packets
and Linux's never share a connection.

Checked: the record as dmidecode decodes it, the interface Linux picked, the
service root the client got, and the emulator's ledger: the firmware's session
opened and deleted before Linux's GET, which came on a connection of its own.
One `ovmf-linux-handoff:` line sums it up.

Exit status: 0 all checks passed, 1 a check failed, 77 QEMU, OVMF, socat, the
kernel package or the static busybox missing.
"""
import gzip
import json
import lzma
import os
import re
import secrets
import shutil
import string
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovmf_boot import Checks, Qemu, shell_started  # noqa: E402
from ovmf_whole_boot import (HOST_IP, OTHER_OWNER, READY, SERVICE_IP, SERVICE_PORT, SESSIONS,  # noqa: E402
                             USB_SERIAL, VIRTIO_MAC, Emulator, decode42, ipmi_devices, key_exchange, make_disk,
                             parse_arguments, prepare, say_why_not_bound, seed, setup_variable, signature_list,
                             smbios42, startup, summarise)

PACKAGES = "Debian's linux-image-amd64 and busybox-static"
# The host controller QEMU's usb-net sits on and the two class drivers its
# two configurations may bind to; their dependencies come from modules.dep.
MODULES = ["xhci_pci", "cdc_ether", "rndis_host"]
# The KCS system interface and its character device, for ipmitool.
IPMI_MODULES = ["ipmi_si", "ipmi_devintf"]
BUSYBOX_APPLETS = ["sh", "mount", "insmod", "ifconfig", "ip", "poweroff", "cat", "sleep", "sed", "awk",
                   "grep", "head", "od", "dd", "printf", "ls", "basename", "readlink", "dmesg", "echo", "tr", "wc",
                   "timeout"]
# What Linux's requests carry, so the ledger tells them from the firmware's.
USER_AGENT = "calyra-linux-check"
SAY = "CALYRA-LINUX:"
# cryptomgr.notests: the crypto API's self-test of each algorithm as it
# registers, about 0.4 s of the kernel's start in software emulation; this
# boot checks the firmware's hand-over, not the kernel's ciphers.
KERNEL_ARGS = "initrd=\\initrd.img console=ttyS0 rdinit=/init panic=1 cryptomgr.notests"

INIT = r"""#!/bin/sh
# Runs as PID 1 from the initramfs; prints what it sees and powers off.
export PATH=/bin:/usr/bin:/usr/sbin
say() { echo "@SAY@ $*"; }
# https METHOD PATH: one request to the service the record names, its body
# from stdin (JSON), the answer (status line, headers, body) on stdout. The
# openssl client trusts only the emulator's CA, checks that the certificate
# names the service's address, and stops at the first verification error;
# the request asks the server to close once it has answered. The openssl
# client needs two libraries where curl needs twenty-five, which halves the
# initramfs that the firmware loads and Linux unpacks, both slow in
# software emulation.
https() {
  body=$(cat)
  {
    printf '%s %s HTTP/1.1\r\nHost: %s:%s\r\nUser-Agent: @UA@\r\nAccept: application/json\r\n' \
      "$1" "$2" "$service" "$port"
    [ -z "$body" ] || printf 'Content-Type: application/json\r\nContent-Length: %s\r\n' "${#body}"
    printf 'Connection: close\r\n\r\n%s' "$body"
  } | timeout 40 openssl s_client -quiet -connect "$service:$port" -CAfile /etc/bmc-ca.pem \
        -verify_return_error -verify_ip "$service" 2> /tmp/https.err
  rc=$?
  [ $rc -eq 0 ] || cat /tmp/https.err >&2
  return $rc
}
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# Kernel messages from here on (module loads, USB enumeration) would land
# in the middle of these lines on the shared console: dmesg has them.
dmesg -n 1
say "init started"

# The record first: everything below comes from it, nothing from this script.
dmidecode -t 42 > /tmp/t42 2>&1
say "dmidecode exit $?"
echo "@SAY@ dmidecode begin"
cat /tmp/t42
echo "@SAY@ dmidecode end"
# dmidecode decodes Type 42 past its interface type only in tables of
# version 3.2 or later, which the record's layout is; a firmware whose
# 32-bit entry point announces an older version gets its own table read
# again from a dump whose entry point says 3.2 (checksum kept right).
src=""
if ! grep -q "Protocol ID" /tmp/t42; then
  dmidecode --dump-bin /tmp/dmi.bin > /dev/null
  if [ "$(dd if=/tmp/dmi.bin bs=1 count=4 2>/dev/null)" = "_SM_" ]; then
    set -- $(od -An -tu1 -j4 -N4 /tmp/dmi.bin)
    say "entry point version $3.$4, decoded again as 3.2"
    sum=$(( ($1 + $3 - 3 + $4 - 2 + 512) % 256 ))
    printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $sum $2 3 2)" \
      | dd of=/tmp/dmi.bin bs=1 seek=4 count=4 conv=notrunc 2>/dev/null
    src="--from-dump /tmp/dmi.bin"
    dmidecode $src -t 42 > /tmp/t42 2>&1
    say "dmidecode from dump exit $?"
    echo "@SAY@ dmidecode begin"
    cat /tmp/t42
    echo "@SAY@ dmidecode end"
  fi
fi
field() { sed -n "s/^[[:space:]]*$1: *//p" /tmp/t42 | head -n 1; }
# The interface data from the raw record, as dmidecode prints it with -u:
# the device type, the USB ids, the serial number and, in the v2 form
# (device type 04, which this dmidecode does not decode), the device
# characteristics and the credential bootstrapping handle. The serial of
# the first form is a string descriptor (UCS-2, ASCII range here); the v2
# form names one of the record's strings.
dmidecode $src -t 42 -u | awk '
  function hex(h) { return (index("0123456789ABCDEF", substr(h, 1, 1)) - 1) * 16 + index("0123456789ABCDEF", substr(h, 2, 1)) - 1 }
  /Header and Data:/ { on = 1; next }
  /Strings:/ { on = 0; st = 1; next }
  on && /^[[:space:]]+([0-9A-F][0-9A-F] ?)+$/ { for (i = 1; i <= NF; i++) b[n++] = $i; next }
  st && /^[[:space:]]+([0-9A-F][0-9A-F] ?)+$/ { next }
  st && NF { sub(/^[[:space:]]+/, ""); str[++k] = $0; next }
  { on = 0; st = 0 }
  END {
    if (n < 13) exit
    if (b[6] == "02") {
      serial = ""
      if (b[12] == "03")
        for (i = 13; i + 1 < 11 + hex(b[11]) && i + 1 < n; i += 2)
          if (b[i + 1] == "00" && hex(b[i]) >= 32 && hex(b[i]) < 127) serial = serial sprintf("%c", hex(b[i]))
      printf "02 %s%s %s%s %s - -\n", b[8], b[7], b[10], b[9], serial == "" ? "?" : serial
    } else if (b[6] == "04" && n >= 23) {
      serial = str[hex(b[12])]
      printf "04 %s%s %s%s %s 0x%s%s 0x%s%s\n", b[9], b[8], b[11], b[10], serial == "" ? "?" : serial, b[20], b[19], b[22], b[21]
    } else printf "%s - - - - -\n", b[6]
  }' > /tmp/t42raw
set -- $(cat /tmp/t42raw)
dtype=$1; vid=$(echo "$2" | tr A-F a-f); pid=$(echo "$3" | tr A-F a-f); serial=$4
say "interface data: device-type=$1 usb=$vid:$pid characteristics=$5 handle=$6"
if [ "$dtype" = "02" ]; then
  vid=$(field idVendor | sed 's/^0x//' | tr A-F a-f)
  pid=$(field idProduct | sed 's/^0x//' | tr A-F a-f)
fi
host=$(field "IPv4 Address")
mask=$(field "IPv4 Mask")
service=$(field "IPv4 Redfish Service Address")
port=$(field "Redfish Service Port")
say "record: usb=$vid:$pid serial=$serial host=$host mask=$mask service=$service port=$port"

while read -r m; do
  insmod "/lib/modules/$m" || say "insmod $m failed"
done < /lib/modules/order

# The BMC's NIC is the interface on the USB device the record names.
nic=""
tries=0
while [ -z "$nic" ] && [ $tries -lt 300 ]; do
  for d in /sys/class/net/*; do
    u="$d/device/.."
    [ -r "$u/idVendor" ] || continue
    if [ "$(cat $u/idVendor)" = "$vid" ] && [ "$(cat $u/idProduct)" = "$pid" ] \
       && [ "$(cat $u/serial 2>/dev/null)" = "$serial" ]; then
      nic=$(basename "$d")
    fi
  done
  [ -n "$nic" ] || { sleep 0.1; tries=$((tries + 1)); }
done
if [ -z "$nic" ]; then
  say "no interface on USB device $vid:$pid $serial"
  ls -l /sys/class/net
  dmesg | tail -n 40
else
  driver=$(basename "$(readlink /sys/class/net/$nic/device/driver)")
  say "interface $nic driver $driver"
  ifconfig lo 127.0.0.1 up
  ifconfig "$nic" "$host" netmask "$mask" up
  say "address $(ip -4 addr show dev $nic | sed -n 's/^ *inet \([^ ]*\).*/\1/p')"
  echo "@SAY@ https begin"
  https GET /redfish/v1/ < /dev/null
  rc=$?
  echo
  echo "@SAY@ https end"
  say "https exit $rc"
  [ $rc -eq 0 ] || dmesg | tail -n 40
  if [ -e /etc/bootstrap-login.json ]; then
    # The account the firmware was given must be gone by now. Only the
    # status is printed.
    code=$(https POST /redfish/v1/SessionService/Sessions < /etc/bootstrap-login.json 2>/dev/null |
           head -n 1 | sed -n 's,^HTTP/1\.[01] \([0-9][0-9][0-9]\).*,\1,p')
    say "bootstrap account login status $code"
  fi
fi
if [ -e /etc/bootstrap-login.json ]; then
  # The IPMI device the record's handle names, and the BMC behind it:
  # bootstrapping must be disabled. Only the completion code is printed,
  # never an answer's data, which would be credentials were it enabled.
  echo "@SAY@ type 38 begin"
  dmidecode $src -t 38 | grep -E "^Handle|Interface Type|Base Address"
  echo "@SAY@ type 38 end"
  tries=0
  while [ ! -e /dev/ipmi0 ] && [ $tries -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
  ipmitool -I open raw 0x2c 0x02 0x52 0xa5 > /dev/null 2> /tmp/ipmi.err
  rc=$?
  cc=$(sed -n 's/.*rsp=\(0x[0-9a-fA-F]*\).*/\1/p' /tmp/ipmi.err | head -n 1)
  say "bootstrap credentials request exit $rc rsp=${cc:-none}"
fi
say "powering off"
poweroff -f
""".replace("@SAY@", SAY).replace("@UA@", USER_AGENT)


class Cpio:
    """An initramfs archive in the kernel's newc format; entries are written
    with root ownership whoever builds them, so no privilege is needed."""

    def __init__(self):
        self.data = bytearray()
        self.ino = 0
        self.dirs = set()

    def _entry(self, name, mode, body=b"", rdev=(0, 0)):
        self.ino += 1
        name_b = name.encode() + b"\0"
        fields = [self.ino, mode, 0, 0, 1, 0, len(body), 0, 0, rdev[0], rdev[1], len(name_b), 0]
        self.data += b"070701" + b"".join(b"%08X" % f for f in fields) + name_b
        self.data += b"\0" * (-(110 + len(name_b)) % 4)
        self.data += body + b"\0" * (-len(body) % 4)

    def directory(self, path):
        path = path.strip("/")
        if not path or path in self.dirs:
            return
        self.directory(os.path.dirname(path))
        self.dirs.add(path)
        self._entry(path, 0o040755)

    def file(self, path, body, mode=0o644):
        path = path.strip("/")
        self.directory(os.path.dirname(path))
        self._entry(path, 0o100000 | mode, body)

    def symlink(self, path, target):
        path = path.strip("/")
        self.directory(os.path.dirname(path))
        self._entry(path, 0o120777, target.encode())

    def char_device(self, path, major, minor):
        path = path.strip("/")
        self.directory(os.path.dirname(path))
        self._entry(path, 0o020600, rdev=(major, minor))

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return bytes(self.data)


def which(tool):
    # dmidecode lives in sbin, which a plain user's PATH may lack.
    return shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


def elf_interpreter(path):
    """The program interpreter an ELF64 executable asks for, or None for a
    static one."""
    with open(path, "rb") as f:
        head = f.read(64)
        if head[:4] != b"\x7fELF" or head[4] != 2:
            raise ValueError(f"{path}: not a 64-bit ELF file")
        phoff, = struct.unpack_from("<Q", head, 32)
        phentsize, phnum = struct.unpack_from("<HH", head, 54)
        for i in range(phnum):
            f.seek(phoff + i * phentsize)
            ptype, _, offset, _, _, filesz = struct.unpack("<IIQQQQ", f.read(40))
            if ptype == 3:  # PT_INTERP
                f.seek(offset)
                return f.read(filesz).rstrip(b"\0").decode()
    return None


def shared_libraries(binary):
    """Every library ldd resolves for binary, the loader included, as the
    paths the loader will look them up by."""
    out = subprocess.run(["ldd", binary], capture_output=True, text=True, check=True).stdout
    libs = []
    for line in out.splitlines():
        if "not found" in line:
            raise RuntimeError(f"{binary}: {line.strip()}")
        m = re.match(r"\s*(?:\S+ => )?(/\S+) \(0x", line)
        if m:
            libs.append(m.group(1))
    return libs


def installed_kernel():
    """(version, vmlinuz) of the newest kernel in /boot whose modules are
    installed, or None."""
    def order(version):
        return [(0, int(p), "") if p.isdigit() else (1, 0, p) for p in re.split(r"[.+~-]", version)]

    found = []
    for name in os.listdir("/boot") if os.path.isdir("/boot") else []:
        m = re.fullmatch(r"vmlinuz-(.+)", name)
        if m and os.path.exists(f"/lib/modules/{m.group(1)}/modules.dep"):
            found.append(m.group(1))
    if not found:
        return None
    version = max(found, key=order)
    return version, f"/boot/vmlinuz-{version}"


def module_load_order(version, wanted):
    """Module files (relative to /lib/modules/VERSION) for the wanted modules
    and everything they depend on, each after its dependencies; built-in
    ones need no file."""
    root = f"/lib/modules/{version}"

    def key(path):
        base = os.path.basename(path)
        return re.sub(r"\.ko(\.\w+)?$", "", base).replace("-", "_")

    deps = {}
    with open(os.path.join(root, "modules.dep")) as f:
        for line in f:
            path, _, rest = line.partition(":")
            deps[key(path)] = (path, rest.split())
    builtin = set()
    if os.path.exists(os.path.join(root, "modules.builtin")):
        with open(os.path.join(root, "modules.builtin")) as f:
            builtin = {key(line.strip()) for line in f if line.strip()}
    order = []

    def visit(name):
        if name in builtin or any(name == key(p) for p in order):
            return
        if name not in deps:
            raise RuntimeError(f"module {name} is neither in modules.dep nor built into {version}")
        path, needs = deps[name]
        # modules.dep lists a module's dependencies nearest first; load the
        # farthest first.
        for dep in reversed(needs):
            visit(key(dep))
        order.append(path)

    for name in wanted:
        visit(name.replace("-", "_"))
    return [os.path.join(root, p) for p in order]


def module_body(path):
    with open(path, "rb") as f:
        body = f.read()
    if path.endswith(".ko"):
        return body
    if path.endswith(".ko.xz"):
        return lzma.decompress(body)
    raise RuntimeError(f"{path}: no decompressor here for this module format")


def build_initramfs(path, version, busybox, ca_pem, bootstrap_login=None):
    """Writes the gzip'd initramfs; returns the module names it loads. With
    bootstrap_login (the session request of the account the emulator hands
    out by credential bootstrapping) it also asks the BMC over IPMI."""
    c = Cpio()
    for d in ("proc", "sys", "dev", "tmp", "etc"):
        c.directory(d)
    # Without it the kernel starts init with no stdin, stdout or stderr.
    c.char_device("dev/console", 5, 1)
    with open(busybox, "rb") as f:
        c.file("bin/busybox", f.read(), 0o755)
    for applet in BUSYBOX_APPLETS:
        c.symlink(f"bin/{applet}", "busybox")
    seen = set()
    tools = [which("dmidecode"), which("openssl")] + ([which("ipmitool")] if bootstrap_login else [])
    for tool in tools:
        real = os.path.realpath(tool)
        with open(real, "rb") as f:
            c.file(tool, f.read(), 0o755)
        for lib in shared_libraries(tool):
            if lib in seen:
                continue
            seen.add(lib)
            with open(os.path.realpath(lib), "rb") as f:
                c.file(lib, f.read(), 0o755)
    modules = module_load_order(version, MODULES + (IPMI_MODULES if bootstrap_login else []))
    names = []
    for m in modules:
        name = re.sub(r"\.ko(\.\w+)?$", ".ko", os.path.basename(m))
        c.file(f"lib/modules/{name}", module_body(m))
        names.append(name)
    c.file("lib/modules/order", ("\n".join(names) + "\n").encode())
    # The CA, and in the bootstrap scenario the one-time account's login,
    # which must no longer work by the time Linux runs.
    with open(ca_pem, "rb") as f:
        c.file("etc/bmc-ca.pem", f.read())
    if bootstrap_login:
        c.file("etc/bootstrap-login.json", bootstrap_login, 0o600)
    c.file("init", INIT.encode(), 0o755)
    # The fastest level: 0.7 s less of the host's time for the archive than
    # level 6, 7% more bytes, and the kernel inflates both as fast.
    with open(path, "wb") as f:
        f.write(gzip.compress(c.finish(), compresslevel=1))
    return names


def devices(port):
    fwd = f"guestfwd=tcp:{SERVICE_IP}:{SERVICE_PORT}-cmd:socat - TCP:127.0.0.1:{port}"
    return [
        "-netdev", f"user,id=n0,net=169.254.0.0/16,host=169.254.0.2,{fwd}",
        "-device", f"virtio-net-pci,netdev=n0,romfile=,mac={VIRTIO_MAC}",
        # Unused by the firmware, which has no USB network driver; Linux's
        # way to the BMC, as the host interface record describes it.
        "-netdev", f"user,id=u0,net=169.254.0.0/16,host=169.254.0.2,{fwd}",
        "-device", "qemu-xhci,id=xhci",
        "-device", f"usb-net,bus=xhci.0,netdev=u0,serial={USB_SERIAL}",
        # A kernel panic (panic=1) ends QEMU instead of booting the firmware
        # again.
        "-no-reboot",
    ]


def boot(args, emu, vars_path, ca_list=None, setup=None):
    """One QEMU run: the firmware's part, then Linux to its power-off.
    Returns (console text, where Linux's part starts or None, whether QEMU
    powered off by itself, seconds of the firmware's part, seconds in all)."""
    fat = os.path.join(args.work, "fat")
    seed(vars_path, ca_list, setup)
    make_disk(args, emu, fat, startup(setup is not None), ((args.kernel, "vmlinuz"), (args.initrd, "initrd.img")))
    command = f"vmlinuz {KERNEL_ARGS}"
    # The shell echoes a script's lines as it runs them: the command shows
    # on the console as if typed, without the shell's line editor redrawing
    # the line for each key.
    with open(os.path.join(fat, "linux.nsh"), "w", newline="") as f:
        f.write(command + "\r\n")
    log = os.path.join(args.work, "serial.log")
    print(f"boot: serial console in {log}")
    started = time.monotonic()
    extra = ipmi_devices(emu.ipmi_port) if emu.ipmi_port else []
    # An RNG, as a server has: the firmware offers it as its RNG protocol,
    # and the kernel's EFI stub seeds Linux's pool from it before the kernel
    # starts. Without one, the first TLS client in Linux waits for the pool
    # to fill, about a second in software emulation.
    extra += ["-device", "virtio-rng-pci"]
    q = Qemu("linux", args.code, vars_path, fat, log, args.timeout, devices(emu.port) + extra)
    handed = None
    firmware_s = None
    prompt = shell_started(q)
    if prompt is not None:
        ready = q.expect(rf"^{re.escape(READY)}$", prompt)
        if ready is not None:
            # The inventory upload runs from the board's timer after the
            # driver publishes; the kernel goes in once it has ended.
            q.expect(r"SendOneShotJson Status - |Get inventory JSON file has not been received|"
                     r"Exit CalyraDriverStart with Error", prompt)
            firmware_s = time.monotonic() - started
            # Keys typed while the startup script still runs can be lost:
            # type at the prompt that follows it.
            if q.expect(r"FS0:\\> ", ready) is not None:
                q.send("linux.nsh")
                handed = q.expect(re.escape(command) + r"\n", ready)
    if handed is None:
        # The firmware's part never got to the kernel: nothing to wait for.
        q.kill()
    else:
        q.expect(rf"^{SAY} powering off$", handed)
    text = q.finish()
    # finish() kills QEMU at the deadline: a power-off of its own leaves a
    # zero exit status.
    powered_off = q.proc.returncode == 0
    took = time.monotonic() - started
    print(f"boot: {took:.1f} s (firmware {firmware_s or 0:.1f} s), QEMU exit {q.proc.returncode}")
    return text, handed, powered_off, firmware_s, took


def between(text, begin, end):
    found = sections(text, begin, end)
    return found[0] if found else None


def sections(text, begin, end):
    return re.findall(rf"^{re.escape(begin)}\n(.*?)^{re.escape(end)}$", text, re.S | re.M)


def dmidecode_fields(out):
    """The values dmidecode printed for the record's USB interface and its
    first protocol record."""
    fields = {}
    for line in (out or "").splitlines():
        m = re.match(r"\s*([^:]+):\s*(.*?)\s*$", line)
        if m and m.group(1) not in fields:
            fields[m.group(1)] = m.group(2)
    return fields


def check(c, text, handed, powered_off, took, entries, handshakes, bootstrap=False):
    linux = text[handed:] if handed is not None else ""
    rec = decode42(smbios42(text[:handed] if handed is not None else text))
    c.check("CALYRA: Exit CalyraDriverStart - Success" in text, "firmware: the driver bound to the BMC link")
    c.check(rec.get("vid") == 0x0525 and rec.get("serial") == USB_SERIAL and rec.get("host_ip") == HOST_IP,
            f"firmware: smbiosview shows the driver's Type 42 ({rec})")
    c.check(handed is not None, "the shell took the kernel's command line after the firmware's part")
    # The stub's ExitBootServices is the board's wrapped one: it signals the
    # close group, so the driver's DELETE runs inside Linux's hand-over.
    c.check("ExitBootServices: signalling the platform close group" in linux,
            "the kernel's EFI stub called ExitBootServices and the close group ran")
    c.check(f"{SAY} init started" in linux, "Linux ran the initramfs's init")

    runs = sections(linux, f"{SAY} dmidecode begin", f"{SAY} dmidecode end")
    c.check(bool(runs) and re.search(r"^Handle 0x[0-9A-F]+, DMI type 42,", runs[0], re.M) is not None,
            "dmidecode finds the Type 42 record in the table Linux got from the firmware")
    f = dmidecode_fields(runs[-1] if runs else "")
    # Debian's dmidecode decodes the USB ids of the first USB form only; the
    # v2 form's the guest decodes itself (checked below).
    ids_ok = bootstrap or (f.get("idVendor", "").lower() == "0x0525" and f.get("idProduct", "").lower() == "0xa4a2")
    dmi_ok = (ids_ok and "Redfish over IP" in f.get("Protocol ID", "")
              and f.get("IPv4 Address") == HOST_IP and f.get("IPv4 Mask") == "255.255.0.0"
              and f.get("IPv4 Redfish Service Address") == SERVICE_IP
              and f.get("Redfish Service Port") == str(SERVICE_PORT))
    c.check(re.search(rf"^{SAY} dmidecode (from dump )?exit 0$", linux, re.M) is not None and dmi_ok,
            "dmidecode decodes the record: " + ("" if bootstrap else "USB 0525:a4a2, ") + "Redfish over IP, "
            f"host {HOST_IP}/255.255.0.0, service {SERVICE_IP} port {SERVICE_PORT}")
    idata = re.search(rf"^{SAY} interface data: device-type=(\S+) usb=(\S+) characteristics=(\S+) handle=(\S+)$",
                      linux, re.M)
    want_type = "04" if bootstrap else "02"
    c.check(idata is not None and idata.group(1) == want_type and idata.group(2) == "0525:a4a2",
            f"the guest's own decode of the interface data: device type {want_type}, USB 0525:a4a2 "
            f"({idata.group(0) if idata else 'none'})")
    bootstrap_summary = {}
    if bootstrap:
        if idata is not None and idata.group(1) == "04":
            c.check(idata.group(3) == "0x0001", "the record says credential bootstrapping is supported")
        type38 = between(linux, f"{SAY} type 38 begin", f"{SAY} type 38 end") or ""
        handles38 = re.findall(r"^Handle (0x[0-9A-Fa-f]+), DMI type 38", type38, re.M)
        named = idata.group(4).lower() if idata else "?"
        c.check(named in [h.lower() for h in handles38],
                f"the record's bootstrapping handle {named} is the IPMI device's Type 38 ({', '.join(handles38) or 'none'})")
        ipmi = re.search(rf"^{SAY} bootstrap credentials request exit (\d+) rsp=(\S+)$", linux, re.M)
        c.check(ipmi is not None and ipmi.group(2).lower() == "0x80",
                f"ipmitool: Get Bootstrap Account Credentials answers 80h, bootstrapping disabled "
                f"({ipmi.group(0) if ipmi else 'no answer line'})")
        login = re.search(rf"^{SAY} bootstrap account login status (\d+)$", linux, re.M)
        c.check(login is not None and login.group(1) == "401",
                f"the bootstrap account no longer logs in ({login.group(1) if login else 'not tried'})")
        bootstrap_summary = {"t42-device-type": idata.group(1) if idata else "?",
                             "ipmi-rsp": ipmi.group(2) if ipmi else "?",
                             "bootstrap-login": login.group(1) if login else "?"}
    if not dmi_ok:
        print(f"    dmidecode printed: {runs[-1] if runs else None!r}")
    record = re.search(rf"^{SAY} record: usb=(\S*) serial=(\S*) ", linux, re.M)
    c.check(record is not None and record.group(2) == USB_SERIAL,
            f"the record's raw bytes name the NIC's serial {USB_SERIAL} ({record.group(2) if record else 'none'})")
    nic = re.search(rf"^{SAY} interface (\S+) driver (\S+)$", linux, re.M)
    c.check(nic is not None and nic.group(2) in ("cdc_ether", "rndis_host"),
            f"Linux found the USB NIC the record names ({nic.group(1) + ' ' + nic.group(2) if nic else 'none'})")
    addr = re.search(rf"^{SAY} address (\S+)$", linux, re.M)
    c.check(addr is not None and addr.group(1) == f"{HOST_IP}/16",
            f"the NIC has the record's host address ({addr.group(1) if addr else 'none'})")
    body = between(linux, f"{SAY} https begin", f"{SAY} https end") or ""
    root = re.search(r"^HTTP/1\.1 200 ", body, re.M) is not None and re.search(
        r'"@odata\.id"\s*:\s*"/redfish/v1"', body) is not None
    c.check(f"{SAY} https exit 0" in linux and root,
            "Linux over the USB NIC, trusting the emulator's CA, got the service root")
    if not root:
        print(f"    the client printed: {body[:400]!r}")

    s = summarise(entries)
    c.check(s["opened"] == 1 and s["closed"] == 1, "ledger: the firmware's session opened and deleted")
    gets = [e for e in entries if e["method"] == "GET" and e["path"] == "/redfish/v1/"
            and any(k.lower() == "user-agent" and v == USER_AGENT for k, v in e.get("request_headers", []))]
    get = gets[0] if len(gets) == 1 else None
    deleted = [e["seq"] for e in entries if e["method"] == "DELETE" and e["path"].startswith(SESSIONS + "/")]
    c.check(get is not None and get["status"] == 200, f"ledger: Linux's one GET of /redfish/v1/ answered 200")
    own = get is not None and all(e is get or e["connection_id"] != get["connection_id"] for e in entries)
    c.check(own, "ledger: Linux's GET came on a connection of its own")
    c.check(get is not None and deleted and max(deleted) < get["seq"],
            "ledger: the session was deleted before Linux's GET, at the hand-over")
    c.check(get is not None and not any(k.lower() in ("authorization", "x-auth-token")
                                        for k, _ in get.get("request_headers", [])),
            "ledger: Linux sent no credentials")
    c.check(powered_off, f"Linux powered the machine off in time ({took:.1f} s)")
    c.check("X64 Exception" not in text and "CALYRA-ASSERT:" not in text and "Kernel panic" not in text,
            "no CPU exception, assertion or kernel panic")
    smbios = re.search(r"^SMBIOS (\S+) present", runs[0], re.M) if runs else None
    return {
        # The guest's own decode where dmidecode has none (the v2 form).
        "usb": (idata.group(2) if bootstrap and idata else f"{f.get('idVendor', '?')}:{f.get('idProduct', '?')}"),
        "serial": record.group(2) if record else "?",
        "smbios": smbios.group(1) if smbios else "?",
        "decoded-as": "3.2" if len(runs) > 1 else (smbios.group(1) if smbios else "?"),
        "protocol": "redfish-over-ip" if "Redfish over IP" in f.get("Protocol ID", "") else "?",
        "service": f"{f.get('IPv4 Redfish Service Address', '?')}:{f.get('Redfish Service Port', '?')}",
        "host": f.get("IPv4 Address", "?"),
        "nic": nic.group(1) if nic else "?",
        "driver": nic.group(2) if nic else "?",
        "service-root": "yes" if root else "no",
        "sessions-opened": s["opened"],
        "sessions-closed": s["closed"],
        "linux-get": get["status"] if get else "none",
        "kx": key_exchange([h for h in handshakes if h.get("peer") in
                            {e["connection_id"] for e in entries if e is not get}]),
        **bootstrap_summary,
    }


def main():
    args = parse_arguments("CALYRA_OVMF_LINUX_TIMEOUT", "180",
                           "seconds the whole boot, firmware and Linux, may take before QEMU is killed",
                           scenarios=(("--scenario", ("plain", "bootstrap"),
                                       "plain: the firmware account; bootstrap: credentials from the BMC over "
                                       "IPMI, and Linux checks they are dead"),))
    bootstrap = args.scenario == "bootstrap"
    template = prepare(args, ("dmidecode", "openssl", "ldd") + (("ipmitool",) if bootstrap else ()), "calyra-ovmf-linux-",
                       which)
    if template is None:
        return 1
    kernel = installed_kernel()
    busybox = "/bin/busybox"
    if kernel is None or not os.path.exists(busybox) or elf_interpreter(busybox) is not None:
        print(f"SKIP: the Linux hand-over needs {PACKAGES} "
              f"({'no kernel with modules in /boot' if kernel is None else 'no static /bin/busybox'})")
        return 77
    version, args.kernel = kernel
    login = None
    extra = []
    if bootstrap:
        # The one-time account the emulator hands out, chosen here so that
        # Linux can try it once the firmware is done with it. A file of the
        # work folder only the owner reads; never printed.
        alphabet = string.ascii_letters + string.digits + "!#$%&()*+,-./:;<=>?@[]^_`{|}~"
        user = "".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(16))
        password = "".join(secrets.choice(alphabet) for _ in range(16))
        account_file = os.path.join(args.work, "bootstrap-account")
        fd = os.open(account_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(f"{user}\n{password}\n")
        login = json.dumps({"UserName": user, "Password": password}).encode()
        extra = ["--ipmi-bootstrap-account", account_file]
    emu = Emulator(args.bmc, args.work, "rsa", ipmi=bootstrap, extra=extra)
    c = Checks()
    try:
        args.initrd = os.path.join(args.work, "initrd.img")
        try:
            modules = build_initramfs(args.initrd, version, busybox, emu.ca, login)
        except RuntimeError as e:
            # A kernel without the USB network modules, a tool whose library
            # is gone: a piece of the machine is missing, not a fault here.
            print(f"SKIP: no initramfs for the Linux hand-over: {e}")
            return 77
        print(f"firmware {args.code}, kernel {version}, initramfs {os.path.getsize(args.initrd) // 1024} KiB "
              f"with {' '.join(modules)}, emulator on port {emu.port}, work folder {args.work}, "
              f"{args.timeout:.0f} s for the boot")
        vars_path = os.path.join(args.work, "vars.fd")
        shutil.copy(template, vars_path)
        if bootstrap:
            # An enrolled store: the one boot asks the BMC for its account.
            text, handed, powered_off, firmware_s, took = boot(
                args, emu, vars_path, signature_list(emu.ca, OTHER_OWNER), setup_variable(True))
        else:
            text, handed, powered_off, firmware_s, took = boot(args, emu, vars_path)
        entries = emu.entries()
        handshakes = emu.handshakes()
        summary = check(c, text, handed, powered_off, took, entries, handshakes, bootstrap)
        if "CALYRA: Exit CalyraDriverStart - Success" not in text:
            say_why_not_bound(handshakes, emu)
    finally:
        emu.stop()
    linux_s = took - firmware_s if firmware_s is not None else 0.0
    summary.update({"firmware-s": f"{firmware_s or 0:.1f}", "linux-s": f"{linux_s:.1f}", "boot-s": f"{took:.1f}"})
    print("ovmf-linux-handoff: " + " ".join(f"{k}={v}" for k, v in summary.items()))
    print(f"ovmf-linux-handoff: {c.passed} passed, {c.failed} failed")
    return 0 if c.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
