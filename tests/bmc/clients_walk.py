#!/usr/bin/env python3
"""The emulator as common Redfish clients see it: Debian's Python Redfish
library (the one provisioning systems use) and its Redfish command-line
client walk the built-in BMC in session and Basic modes, as a new user would.

The library reads the service root, every system, chassis and manager with
the attributes it requires, the session service, the processors, the
Ethernet interfaces and the BIOS; it sets a one-time PXE boot override and
resets the system through the action the system announces. The command-line
client gets systems, chassis, managers, the session and account services,
accounts and roles. Both trust only the emulator's CA.

The account is made for this run with a random password kept in a private
file; the password is never printed.

Exit status: 0 all checks passed, 1 a check failed, 77 a client is missing.
"""
import argparse
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile

SKIP = 77
SYSTEM_PYTHON = "/usr/bin/python3"  # where Debian installs the library

LIBRARY_WALK = r"""
import sys
import sushy
port, ca, mode, user, password_file = sys.argv[1:6]
password = open(password_file).read().strip()
Auth = sushy.auth.SessionAuth if mode == "session" else sushy.auth.BasicAuth
s = sushy.Sushy(f"https://127.0.0.1:{port}/redfish/v1", verify=ca, auth=Auth(username=user, password=password))
print("root", s.uuid)
for system in s.get_system_collection().get_members():
    print("system", system.identity, system.power_state.value,
          ",".join(sorted(v.value for v in system.get_allowed_reset_system_values())))
    print("processors", ",".join(p.identity for p in system.processors.get_members()))
    print("nics", ",".join(n.identity for n in system.ethernet_interfaces.get_members()))
    print("bios", "yes" if system.bios.attributes else "no")
    system.set_system_boot_options(target=sushy.BootSource.PXE, enabled=sushy.BootSourceOverrideEnabled.ONCE)
    system.refresh()
    print("boot", system.boot.target.value, system.boot.enabled.value)
    system.reset_system(sushy.ResetType.FORCE_RESTART)
    print("reset", "done")
for chassis in s.get_chassis_collection().get_members():
    print("chassis", chassis.identity, chassis.chassis_type.value)
for manager in s.get_manager_collection().get_members():
    print("manager", manager.identity, manager.manager_type.value)
print("sessions", len(s.get_session_service().sessions.members_identities))
"""

TOOL_COMMANDS = [
    ("Systems", "get"), ("Systems", "-1", "get"), ("Chassis", "get"), ("Chassis", "-1", "get"),
    ("Managers", "get"), ("Managers", "-1", "get"), ("Systems", "-1", "Processors"),
    ("SessionService",), ("AccountService",), ("AccountService", "Accounts"), ("AccountService", "Roles"),
]


class Checks:
    def __init__(self):
        self.failed = 0
        self.passed = 0

    def check(self, ok, what):
        print(f"  {'ok  ' if ok else 'FAIL'} {what}")
        self.passed += bool(ok)
        self.failed += not ok


def client_env(ca):
    env = dict(os.environ)
    # The library's HTTP layer prefers these to the CA it is given.
    for name in ("REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"):
        env.pop(name, None)
    return env


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bmc", required=True, help="calyra-bmc")
    args = ap.parse_args()
    tool = shutil.which("redfishtool")
    have_library = os.path.exists(SYSTEM_PYTHON) and subprocess.run(
        [SYSTEM_PYTHON, "-c", "import sushy"], capture_output=True).returncode == 0
    if tool is None or not have_library:
        print("SKIP: the Redfish client walk needs Debian's python3-sushy and redfishtool (scripts/deps.txt)")
        return SKIP

    work = tempfile.mkdtemp(prefix="calyra-clients-")
    user = "walker"
    password = "Wk-" + secrets.token_urlsafe(12)
    password_file = os.path.join(work, "password")
    fd = os.open(password_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, (password + "\n").encode())
    os.close(fd)
    bmc = subprocess.Popen([args.bmc, "--state", os.path.join(work, "state"), "--port", "0", "--user", user,
                            "--password-file", password_file, "--role", "Administrator"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    c = Checks()
    try:
        m = re.search(r"listening on https://[^:]+:(\d+) \(CA: (.+)\)", bmc.stdout.readline())
        if not m:
            print("FAIL: the emulator did not start")
            return 1
        port, ca = m.group(1), m.group(2)
        env = client_env(ca)
        for mode in ("session", "basic"):
            r = subprocess.run([SYSTEM_PYTHON, "-c", LIBRARY_WALK, port, ca, mode, user, password_file],
                               capture_output=True, text=True, env=env, timeout=120)
            out = r.stdout
            print(f"library, {mode}:\n" + "".join(f"    {line}\n" for line in out.splitlines()))
            if r.returncode != 0:
                # The library's last words say which attribute it missed.
                print("    " + (r.stderr.strip().splitlines() or ["(nothing on stderr)"])[-1])
            c.check(r.returncode == 0, f"library ({mode}): walks the whole BMC without an error")
            c.check("system 1 On " in out or "system 1 Off " in out, f"library ({mode}): system with its power state")
            c.check("boot Pxe Once" in out, f"library ({mode}): the one-time PXE override is set and read back")
            c.check("reset done" in out, f"library ({mode}): the system resets through its announced action")
            c.check("chassis 1 " in out and "manager BMC BMC" in out, f"library ({mode}): chassis and the BMC manager")
        for auth in ("Session", "Basic"):
            failed = []
            for command in TOOL_COMMANDS:
                r = subprocess.run([tool, "-r", f"127.0.0.1:{port}", "-S", "Always", "-A", auth, "-u", user,
                                    "-p", password, *command], capture_output=True, text=True, env=env, timeout=60)
                if r.returncode != 0 or '"@odata.id"' not in r.stdout:
                    failed.append(" ".join(command))
            c.check(not failed, f"command-line client ({auth}): {len(TOOL_COMMANDS)} commands answered"
                    + (f"; failed: {', '.join(failed)}" if failed else ""))
    finally:
        bmc.send_signal(signal.SIGTERM)
        try:
            bmc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            bmc.kill()
        shutil.rmtree(work, ignore_errors=True)
    print(f"clients-walk: {c.passed} passed, {c.failed} failed")
    return 0 if c.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
