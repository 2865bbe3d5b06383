#!/usr/bin/env python3
"""The failure-mode TPM the OVMF boots give QEMU answers as a TPM 2.0 in
failure mode does, and keeps each message whole on its socket."""
import os
import socket
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import failed_tpm as t  # noqa: E402


def command(code, body=b"", tag=t.ST_NO_SESSIONS, size=None):
    return struct.pack(">HII", tag, t.HEADER.size + len(body) if size is None else size, code) + body


def get_capability(capability, first, count):
    return command(t.CC_GET_CAPABILITY, struct.pack(">III", capability, first, count))


def header(resp):
    tag, size, rc = t.HEADER.unpack_from(resp)
    assert size == len(resp), (size, len(resp))
    return tag, rc


class AnswerTest(unittest.TestCase):
    def test_failure_mode_answers(self):
        cases = [
            ("startup", command(t.CC_STARTUP, struct.pack(">H", 0)), (t.ST_NO_SESSIONS, t.RC_FAILURE)),
            ("read clock", command(0x181), (t.ST_NO_SESSIONS, t.RC_FAILURE)),
            ("a TPM 1.2 command", command(0xF1, tag=t.TPM12_TAG_RQU_COMMAND), (t.TPM12_TAG_RSP_COMMAND, t.RC_BAD_TAG)),
            ("shorter than a header", b"\x80\x01\x00", (t.ST_NO_SESSIONS, t.RC_COMMAND_SIZE)),
            ("size field not the length", command(t.CC_STARTUP, b"\x00\x00", size=40), (t.ST_NO_SESSIONS, t.RC_COMMAND_SIZE)),
            ("another capability", get_capability(0, 0, 1), (t.ST_NO_SESSIONS, t.RC_FAILURE)),
            ("capability with a short body", command(t.CC_GET_CAPABILITY, struct.pack(">II", 6, 0)),
             (t.ST_NO_SESSIONS, t.RC_FAILURE)),
        ]
        for name, cmd, want in cases:
            with self.subTest(name):
                self.assertEqual(header(t.answer(cmd)), want)

    def test_the_self_test_result_is_failure(self):
        resp = t.answer(command(t.CC_GET_TEST_RESULT))
        self.assertEqual(header(resp), (t.ST_NO_SESSIONS, t.RC_SUCCESS))
        self.assertEqual(struct.unpack_from(">HI", resp, t.HEADER.size), (0, t.RC_FAILURE))

    def test_properties_from_the_first_asked_up_to_the_count(self):
        cases = [
            ((t.PT_MAX_COMMAND_SIZE, 2), [(t.PT_MAX_COMMAND_SIZE, 4096), (t.PT_MAX_RESPONSE_SIZE, 4096)]),
            ((t.PT_MAX_COMMAND_SIZE, 1), [(t.PT_MAX_COMMAND_SIZE, 4096)]),
            ((t.PT_MAX_RESPONSE_SIZE, 8), [(t.PT_MAX_RESPONSE_SIZE, 4096)]),
            ((t.PT_MAX_RESPONSE_SIZE + 1, 8), []),
        ]
        for (first, count), want in cases:
            with self.subTest(first=hex(first), count=count):
                resp = t.answer(get_capability(t.CAP_TPM_PROPERTIES, first, count))
                self.assertEqual(header(resp), (t.ST_NO_SESSIONS, t.RC_SUCCESS))
                more, cap, n = struct.unpack_from(">BII", resp, t.HEADER.size)
                self.assertEqual((more, cap, n), (0, t.CAP_TPM_PROPERTIES, len(want)))
                got = [struct.unpack_from(">II", resp, t.HEADER.size + 9 + 8 * i) for i in range(n)]
                self.assertEqual(got, want)


class QemuTest(unittest.TestCase):
    def test_attached_only_where_qemu_has_both_pieces(self):
        backends = 'echo "Supported TPM types (choose only one):" >&2; echo " passthrough   Passthrough TPM backend driver" >&2'
        no_backend = 'echo "Supported TPM types (choose only one):" >&2; echo "    emulator   TPM emulator backend driver" >&2'
        devices = 'echo \'name "tpm-crb"\'; echo \'name "tpm-tis", bus ISA\''
        no_device = 'echo \'name "tpm-tis-device", bus System\''
        cases = [("both", backends, devices, True), ("no passthrough backend", no_backend, devices, False),
                 ("no TIS device", backends, no_device, False)]
        with tempfile.TemporaryDirectory() as work:
            for name, tpmdev, device, want in cases:
                with self.subTest(name):
                    qemu = os.path.join(work, name.replace(" ", "-"))
                    with open(qemu, "w") as f:
                        f.write(f'#!/bin/sh\ncase "$*" in\n  *-tpmdev*) {tpmdev};;\n  *-device*) {device};;\nesac\n')
                    os.chmod(qemu, 0o755)
                    self.assertEqual(t.qemu_can_attach(qemu), want)
            self.assertFalse(t.qemu_can_attach(os.path.join(work, "no-such-qemu")))


class SocketTest(unittest.TestCase):
    def test_each_message_whole_and_the_end_of_qemu_ends_it(self):
        with tempfile.TemporaryDirectory() as work:
            tpm = t.FailedTpm(work)
            self.assertIn(f"cancel-path={os.path.join(work, 'tpm-cancel')}", " ".join(tpm.args()))
            self.assertTrue(os.path.exists(tpm.cancel_path))
            qemu = socket.socket(fileno=os.dup(tpm.pass_fds()[0]))
            tpm.close_child()
            startup = command(t.CC_STARTUP, struct.pack(">H", 0))
            startup12 = command(t.TPM12_ORD_STARTUP, struct.pack(">H", 1), tag=t.TPM12_TAG_RQU_COMMAND)
            for cmd in (startup, get_capability(t.CAP_TPM_PROPERTIES, t.PT_MAX_COMMAND_SIZE, 2), startup12):
                qemu.send(cmd)
                self.assertEqual(qemu.recv(t.BUFFER_SIZE), t.answer(cmd))
            qemu.close()
            tpm.thread.join(timeout=5)
            self.assertFalse(tpm.thread.is_alive())
            self.assertEqual(tpm.startups(), 2)
            tpm.close()


if __name__ == "__main__":
    unittest.main()
