"""A TPM 2.0 in failure mode, for QEMU's TIS interface.

Debian's OVMF probes the TPM's TIS registers at every firmware start. With no
TPM there QEMU reads the registers as zero, which the probe takes for a TPM
that is not ready yet, so it polls out three time-outs of 750 ms: about 2 s
of each start, more than the driver's whole boot. A TPM that answers lets
the probe end at once; one in failure mode makes the firmware give up on it
(no measured boot, no TCG2 protocol), which is what the firmware saw with no
TPM.

It follows the TPM 2.0 library's failure mode: every command is answered
TPM_RC_FAILURE but TPM2_GetTestResult and TPM2_GetCapability, and a command
with TPM 1.2's tag gets TPM 1.2's response tag with TPM_RC_BAD_TAG, as a TPM
2.0 answers it. It does not model a working TPM, sessions, localities (the
TIS interface is QEMU's) or any capability but the two buffer sizes QEMU's
passthrough backend asks for at start.

QEMU talks to it through its passthrough backend, which writes a command and
reads the whole response in one read: the two ends of a SEQPACKET socket
pair keep each message whole, and QEMU takes its end as a passed fd.
"""
import functools
import os
import socket
import struct
import subprocess
import threading

ST_NO_SESSIONS = 0x8001
TPM12_TAG_RQU_COMMAND = 0x00C1
TPM12_TAG_RSP_COMMAND = 0x00C4
RC_SUCCESS = 0x000
RC_BAD_TAG = 0x01E
RC_FAILURE = 0x101
RC_COMMAND_SIZE = 0x142
CC_GET_TEST_RESULT = 0x17C
CC_GET_CAPABILITY = 0x17A
CC_STARTUP = 0x144
TPM12_ORD_STARTUP = 0x099
CAP_TPM_PROPERTIES = 6
PT_MAX_COMMAND_SIZE = 0x11E
PT_MAX_RESPONSE_SIZE = 0x11F
BUFFER_SIZE = 4096
PROPERTIES = {PT_MAX_COMMAND_SIZE: BUFFER_SIZE, PT_MAX_RESPONSE_SIZE: BUFFER_SIZE}
HEADER = struct.Struct(">HII")


def response(tag, rc, body=b""):
    return HEADER.pack(tag, HEADER.size + len(body), rc) + body


def answer(command):
    """The failure-mode TPM's response to one command's bytes."""
    if len(command) < HEADER.size:
        return response(ST_NO_SESSIONS, RC_COMMAND_SIZE)
    tag, size, code = HEADER.unpack_from(command)
    if tag == TPM12_TAG_RQU_COMMAND:
        return response(TPM12_TAG_RSP_COMMAND, RC_BAD_TAG)
    if size != len(command):
        return response(ST_NO_SESSIONS, RC_COMMAND_SIZE)
    if code == CC_GET_TEST_RESULT:
        # An empty outData and the result the self test left: failure.
        return response(ST_NO_SESSIONS, RC_SUCCESS, struct.pack(">HI", 0, RC_FAILURE))
    if code == CC_GET_CAPABILITY and size == HEADER.size + 12:
        capability, first, count = struct.unpack_from(">III", command, HEADER.size)
        if capability == CAP_TPM_PROPERTIES:
            found = [(p, v) for p, v in sorted(PROPERTIES.items()) if p >= first][:count]
            body = struct.pack(">BII", 0, CAP_TPM_PROPERTIES, len(found))
            body += b"".join(struct.pack(">II", p, v) for p, v in found)
            return response(ST_NO_SESSIONS, RC_SUCCESS, body)
    return response(ST_NO_SESSIONS, RC_FAILURE)


@functools.lru_cache(maxsize=None)
def qemu_can_attach(qemu):
    """Whether this QEMU has the TIS device and the passthrough backend (a
    build without TPM support has neither); asked once per process."""
    def lists(args, name):
        try:
            done = subprocess.run([qemu, *args], capture_output=True, text=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            return False
        return name in (done.stdout + done.stderr).split()

    return lists(["-tpmdev", "help"], "passthrough") and lists(["-machine", "q35", "-device", "help"], '"tpm-tis",')


class FailedTpm:
    """Serves answer() on its own thread until QEMU closes its end. args()
    are QEMU's arguments and pass_fds the fd Popen must pass; close_child()
    drops this process's copy of QEMU's end once QEMU has it."""

    SET = 7

    def __init__(self, work):
        self.mine, self.theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        # The backend writes "-" here to cancel a command; nothing reads it.
        self.cancel_path = os.path.join(work, "tpm-cancel")
        open(self.cancel_path, "w").close()
        self.codes = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def args(self):
        return ["-add-fd", f"fd={self.theirs.fileno()},set={self.SET}",
                "-tpmdev", f"passthrough,id=tpm0,path=/dev/fdset/{self.SET},cancel-path={self.cancel_path}",
                "-device", "tpm-tis,tpmdev=tpm0"]

    def pass_fds(self):
        return (self.theirs.fileno(),)

    def close_child(self):
        self.theirs.close()

    def _serve(self):
        while True:
            try:
                command = self.mine.recv(BUFFER_SIZE)
            except OSError:
                return
            if not command:
                return
            if len(command) >= HEADER.size:
                self.codes.append(HEADER.unpack_from(command)[2])
            self.mine.send(answer(command))

    def close(self):
        self.mine.close()
        self.thread.join(timeout=5)

    def startups(self):
        """How many Startup commands the firmware sent, one per firmware
        start that probed the TPM. Debian's OVMF reads TPM 2.0's answer to a
        TPM 1.2 command (its response tag) as a TPM 1.2 and sends 1.2's
        Startup; either way the TPM fails it."""
        return self.codes.count(CC_STARTUP) + self.codes.count(TPM12_ORD_STARTUP)
