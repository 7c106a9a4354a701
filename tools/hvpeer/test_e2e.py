#!/usr/bin/env python3
"""End to end over loopback: the engine stand-in's control client against the Python
control peer.  test_e2e.py --engine <path of hvc_engine_double>"""
import argparse
import os
import queue
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hvpeer  # noqa: E402

ENGINE = None
SDP = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
       "m=audio 8100 RTP/SAVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"
       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR\r\n") * 8


class Engine:
    """The stand-in process; its stdout lines arrive on a queue."""

    def __init__(self, addr, config=None):
        args = [ENGINE, addr]
        self.tmp = tempfile.TemporaryDirectory()
        if config is not None:
            path = os.path.join(self.tmp.name, "config.ini")
            with open(path, "w") as f:
                f.write(config)
            args.append(path)
        env = dict(os.environ, TMPDIR=self.tmp.name)
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def line(self, timeout=10.0):
        return self.lines.get(timeout=timeout)

    def expect(self, prefix, timeout=10.0):
        """Skips to the first line that starts with prefix and returns it."""
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            if line is None:
                raise AssertionError("engine ended before %r; saw %r; stderr %s" % (prefix, seen, self.stderr()))
            if line.startswith(prefix):
                return line
            seen.append(line)

    def calls(self, n, timeout=10.0):
        return [self.expect("call ", timeout) for _ in range(n)]

    def wait(self, timeout=15.0):
        return self.proc.wait(timeout)

    def stderr(self):
        try:
            return self.proc.stderr.read() if self.proc.poll() is not None else ""
        except ValueError:
            return ""

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.tmp.cleanup()


class E2E(unittest.TestCase):
    def start(self, addr=None, config=None):
        self.peer = hvpeer.Peer()
        self.addCleanup(self.peer.close)
        self.engine = Engine(addr or "127.0.0.1:%d" % self.peer.port, config)
        self.addCleanup(self.engine.kill)
        self.peer.accept()
        self.assertEqual("state Connected", self.engine.expect("state"))
        info = self.peer.receive()
        self.assertEqual("ClientInfo", info.name)
        self.assertEqual('{"engine":"double"}', info.fields["m_jsonInfo"])

    def end_with_disc(self):
        self.peer.send_disc()
        self.assertEqual("state Disconnected Disconnected by TcpTranspCmd from remote side",
                         self.engine.expect("state"))
        self.assertEqual(0, self.engine.wait())

    def test_requests_reach_handlers_in_order_and_answers_come_back(self):
        self.start()
        mic = {"m_pjName": "mic \U0001F3A4", "m_uiName": "Microphone"}
        spk = {"m_pjName": "spk", "m_uiName": "Speaker \u00e9"}
        requests = [
            ("StreamStartData", {"m_name": "call1", "m_localSdp": SDP, "m_remoteSdp": SDP[:100]}),
            ("StreamStopData", {"m_name": "call0"}),
            ("GlobalState", {"m_muted": True, "m_micTrackiinkEnabled": False}),
            ("DtmfData", {"m_streamName": "call1", "m_digits": "12#"}),
            ("DtmfPlayer", {"m_name": "p1", "m_dtmf": "5", "m_withOffset": True}),
            ("DtmfDetector", {"m_name": "det", "m_start": True}),
            ("SetAudioDeviceRequest", {"m_microphone": mic, "m_speaker": spk}),
            ("SetSpkDigitalLevel", {"m_level": -3}),
            ("SetMicDigitalLevel", {"m_level": 70000}),
            ("DevVolume", {"m_deviceType": 1, "m_deviceName": "Speaker", "m_deviceVolume": 0.25}),
            ("MicLevelTrackingEnable", {"m_enable": True}),
            ("AgcCtrl", {"m_enable": True}),
            ("TestAudioDev", {}),
            ("SpkMp3Binary", {"m_data": bytes(range(256)) * 40}),
            ("StreamStopData", {"m_name": "error"}),
        ]
        stream = b"".join(hvpeer.make_packet(n, f) for n, f in requests)
        # First half in one write, second half a byte or a few at a time.
        half = len(stream) // 2
        self.peer.send_raw(stream[:half])
        self.peer.send_raw(stream[half:], chunk=997)
        self.assertEqual([
            "call OnStartStream call1 %d 100" % len(SDP),
            "call OnStopStream call0",
            "call OnGlobalStateChanged 1 0",
            "call OnSendDtmf call1 12#",
            "call OnCreateDtmfPlayer p1 5 1",
            "call OnSetDtmfDetector det 1",
            "call OnSetAudioDevice mic \U0001F3A4 Speaker \u00e9",
            "call OnSetSpkDigitalLevel -3",
            "call OnSetMicDigitalLevel 70000",
            "call OnSetDevVolume 1 Speaker",
            "call OnMicLevelTrackingEnable 1",
            "call OnAgcEnable 1",
            "call OnPlayFile",
            "call OnSpkMp3 10240",
            "call OnStopStream error",
        ], self.engine.calls(len(requests)))

        got = [self.peer.receive() for _ in range(6)]
        self.assertEqual(["ClientEvent", "ClientEvent", "AudioDeviceListUpdate", "DevVolume", "MicLevelTracking",
                          "Error"], [p.name for p in got])
        self.assertEqual({"m_sender": "p1", "m_type": 1, "m_data": []}, got[0].fields)
        self.assertEqual({"m_sender": "det", "m_type": 2, "m_data": ["5", "#"]}, got[1].fields)
        upd = got[2].fields
        self.assertEqual([spk], upd["m_speakers"]["m_devices"])
        self.assertEqual(0, upd["m_speakers"]["m_default"])
        self.assertEqual([mic], upd["m_microphones"]["m_devices"])
        self.assertTrue(upd["m_microphones"]["m_input"])
        self.assertEqual((4, 0.25, "Speaker"), (got[3].cmd, got[3].fields["m_deviceVolume"],
                                                 got[3].fields["m_deviceName"]))
        self.assertEqual((5, 1, 42), (got[4].cmd, got[4].silent, got[4].fields["m_level"]))
        self.assertEqual("stream error \u00e9", got[5].fields["m_err"])
        self.assertTrue(all(p.is_request == 0 and p.ver == 1 for p in got))
        self.end_with_disc()

    def test_disc_from_peer_in_any_chunking(self):
        for chunk in (1, 5, 17, 43):
            with self.subTest(chunk=chunk):
                self.start()
                # A request and the command in one stream, cut anywhere.
                data = hvpeer.make_packet("DtmfData", {"m_streamName": "s", "m_digits": "9"}) + hvpeer.DISC
                self.peer.send_raw(data, chunk=chunk, pause=0.002)
                self.assertEqual("call OnSendDtmf s 9", self.engine.expect("call"))
                self.assertEqual("state Disconnected Disconnected by TcpTranspCmd from remote side",
                                 self.engine.expect("state"))
                self.assertEqual(0, self.engine.wait())
                self.assertTrue(self.peer.wait_closed())
                self.doCleanups()

    def test_disc_from_engine_stops_its_sending(self):
        self.start()
        self.peer.send("StreamStopData", {"m_name": "disconnect"})
        self.assertEqual("call OnStopStream disconnect", self.engine.expect("call"))
        self.assertEqual("disc", self.peer.receive())  # nothing after it: the Error is not sent
        self.assertEqual([], self.peer.pending)
        time.sleep(0.2)
        self.peer.conn.setblocking(False)
        try:
            more = self.peer.conn.recv(100)
        except BlockingIOError:
            more = b""
        self.assertEqual(b"", more)
        self.peer.conn.setblocking(True)
        # The peer ends the link in answer; the engine sees the close and exits.
        self.peer.conn.close()
        self.peer.conn = None
        self.assertTrue(self.engine.expect("state").startswith("state FatalError sock error: "))
        self.assertEqual(0, self.engine.wait())

    def test_remote_server_override(self):
        # Bound and never listening: connecting is refused, and no other socket can
        # take the port while the test runs.
        dead = socket.socket()
        dead.bind(("127.0.0.1", 0))
        self.addCleanup(dead.close)
        dead_port = dead.getsockname()[1]
        self.peer = hvpeer.Peer()
        self.addCleanup(self.peer.close)
        self.engine = Engine("127.0.0.1:%d" % dead_port, "HvcRemoteServer = 127.0.0.1:%d\n" % self.peer.port)
        self.addCleanup(self.engine.kill)
        self.peer.accept()
        self.assertEqual("state Connected", self.engine.expect("state"))
        self.assertEqual("ClientInfo", self.peer.receive().name)
        self.end_with_disc()

    def test_malformed_override_means_no_transport(self):
        for value in ("nonsense", "127.0.0.1:99999", "127.0.0.1:port", ":5000"):
            with self.subTest(value=value):
                engine = Engine("127.0.0.1:1", "HvcRemoteServer=%s\n" % value)
                try:
                    self.assertEqual("state FatalError Transport is null", engine.expect("state"))
                    self.assertEqual(0, engine.wait())
                finally:
                    engine.kill()
        engine = Engine("-")  # no address at all
        try:
            self.assertEqual("state FatalError Transport is null", engine.expect("state"))
            self.assertEqual(0, engine.wait())
        finally:
            engine.kill()

    def test_huge_payload_size_closes_the_link_with_memory_flat(self):
        self.start()
        rss = int(self.engine.expect("rss").split()[1])
        self.peer.send_raw(hvpeer.header_bytes(True, 0, 0xFFFFFFFF))
        sent = 0
        junk = b"\0" * 65536
        try:
            while sent < 64 * 1024 * 1024:
                self.peer.conn.sendall(junk)
                sent += len(junk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        state = self.engine.expect("state")
        self.assertTrue(state.startswith("state FatalError Broken control stream: Packet payload size 4294967295"),
                        state)
        maxrss = int(self.engine.expect("exit").split()[2])
        self.assertLess(maxrss - rss, 16 * 1024, "engine grew from %d to %d KiB" % (rss, maxrss))
        self.assertEqual(0, self.engine.wait())
        self.assertTrue(self.peer.wait_closed())

    def test_bad_packets_are_skipped_not_fatal(self):
        self.start()
        bad_version = hvpeer.header_bytes(True, 3, 2, ver=2) + b"\x0a\xa0"
        answer_kind = hvpeer.make_packet("Error", {"m_err": "x"}, is_request=False)
        unknown_cmd = hvpeer.header_bytes(True, 14, 0)
        left_over = hvpeer.make_packet("AgcCtrl", {"m_enable": True})
        left_over = left_over[:18] + (3).to_bytes(4, "big") + left_over[22:] + b"\x00"
        bad_enum_type = hvpeer.header_bytes(True, 12, 2) + b"\x0a\xa0"
        good = hvpeer.make_packet("DtmfData", {"m_streamName": "s", "m_digits": "1"})
        self.peer.send_raw(bad_version + answer_kind + unknown_cmd + left_over + bad_enum_type + good)
        self.assertEqual("call OnSendDtmf s 1", self.engine.expect("call"))
        self.peer.send("AgcCtrl", {"m_enable": False})
        self.assertEqual("call OnAgcEnable 0", self.engine.expect("call"))
        self.end_with_disc()

    def test_bad_header_checksum_closes_the_link(self):
        self.start()
        self.peer.send_raw(hvpeer.header_bytes(True, 0, 0, crc=1))
        state = self.engine.expect("state")
        self.assertTrue(state.startswith("state FatalError Broken control stream: CRC code mismatch"), state)
        self.assertEqual(0, self.engine.wait())
        self.assertTrue(self.peer.wait_closed())


def main():
    global ENGINE
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine", required=True)
    args, rest = ap.parse_known_args()
    ENGINE = args.engine
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
