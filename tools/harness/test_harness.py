#!/usr/bin/env python3
"""The harness's own checks: the analysis the end-to-end tests rely on must tell a
signal from its absence, and the RTP peer must route and decode what it is sent."""
import os
import socket
import struct
import sys
import tempfile
import time
import unittest
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import audio, engine, rtp, soak  # noqa: E402


class Analysis(unittest.TestCase):
    def test_mulaw_matches_the_standard_library_reference(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            import audioop
        pcm = list(range(-32768, 32768, 3)) + [32767]
        ref = audioop.lin2ulaw(struct.pack("<%dh" % len(pcm), *pcm), 2)
        self.assertEqual(ref, audio.ulaw_encode(pcm))
        codes = bytes(range(256))
        self.assertEqual(list(struct.unpack("<256h", audioop.ulaw2lin(codes, 2))), audio.ulaw_decode(codes))

    def test_tone_detection(self):
        rate = 8000
        noise = [((i * 7919) % 2001) - 1000 for i in range(rate)]
        cases = [  # signal, frequency asked, found
            (audio.tone(600, 1, rate), 600, True),
            (audio.tone(600, 1, rate), 1000, False),
            ([a + b for a, b in zip(audio.tone(600, 1, rate, 0.3), noise)], 600, True),
            (noise, 600, False),
            (audio.silence(1, rate), 600, False),
            (audio.tone(600, 1, rate, 0.001), 600, False),  # below the level floor
            (audio.tone(600, 0.3, rate) + audio.silence(0.7, rate), 600, False),  # too short a part
        ]
        for signal, freq, found in cases:
            with self.subTest(freq=freq, found=found):
                self.assertEqual(found, audio.tone_found(signal, rate, freq)[0])

    def test_dtmf_digit_carries_its_row_and_column_only(self):
        for digit, lo, hi in (("1", 697, 1209), ("5", 770, 1336), ("#", 941, 1477), ("D", 941, 1633)):
            with self.subTest(digit=digit):
                d = audio.dtmf(digit, 0.1, 8000)
                self.assertEqual(800, len(d))
                found = [f for f in audio.DTMF_ROWS + audio.DTMF_COLS if audio.tone_power(d, 8000, f) > 0.3]
                self.assertEqual([lo, hi], found)

    def test_click_onsets_and_speech_envelope(self):
        rate = 48000
        track = audio.click_track(rate, 2, [0.25, 1.0, 1.5])
        self.assertEqual([12000, 48000, 72000], [i - i % 10 for i in audio.onsets(track, 8000, rate // 100)])
        with tempfile.TemporaryDirectory() as d:
            speech = audio.speech(os.path.join(d, "s.wav"), "one two three four five", 16000)
        delayed = audio.silence(0.3, 8000) + audio.ulaw_decode(audio.ulaw_encode(audio.resample(speech, 16000, 8000)))
        corr, lag = audio.envelope_match(speech, 16000, delayed, 8000)
        self.assertGreater(corr, 0.9)
        self.assertAlmostEqual(0.3, lag, delta=0.02)
        self.assertLess(audio.envelope_match(speech, 16000, audio.tone(600, 3, 8000), 8000)[0], 0.5)

    def test_speech_delay_of_a_planted_silence(self):
        """The run command's "ms after the microphone": a planted delay is found whether the
        peer's recording began before or after the microphone started, and a delay beyond the
        search is no figure at all (never its end, such as 0 ms)."""
        with tempfile.TemporaryDirectory() as d:
            mic = audio.silence(1.0, 16000) + audio.speech(os.path.join(d, "s.wav"), "one two three four five", 16000)

        def heard(delay):  # through PCMU, `delay` seconds later
            return audio.silence(delay, 8000) + audio.ulaw_decode(audio.ulaw_encode(audio.resample(mic, 16000, 8000)))
        t0 = 100.0  # monotonic time the microphone started
        cases = [  # planted delay, recording began after the microphone (s), delay found
            (0.3, 0.0, 0.3),
            (0.3, 0.5, 0.3),    # the first packet came after the microphone's start
            (0.3, 0.137, 0.3),
            (0.12, 0.4, 0.12),
            (0.3, -0.2, 0.3),   # the recording began before
            (0.04, 0.3, 0.04),  # near the floor
            (1.6, 0.0, None),   # beyond the 1.5 s searched: not placed
            (2.0, 0.0, None),
        ]
        for planted, late, found in cases:
            with self.subTest(planted=planted, late=late):
                rx = heard(planted)[max(0, int(late * 8000)):]
                if late < 0:
                    rx = audio.silence(-late, 8000) + rx
                corr, delay = audio.speech_delay(mic, 16000, t0, rx, 8000, t0 + late)
                if found is None:
                    self.assertIsNone(delay)
                else:
                    self.assertGreater(corr, 0.9)
                    self.assertIsNotNone(delay)
                    self.assertAlmostEqual(found, delay, delta=0.02)

    def test_wav_still_being_written_reads_to_its_end(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "w.wav")
            audio.write_wav(path, [1, 2, 3, 4], 16000)
            with open(path, "r+b") as f:  # a writer that has not completed its header yet
                f.seek(40)
                f.write(struct.pack("<I", 0))
                f.seek(0, 2)
                f.write(struct.pack("<2h", 5, 6))
            self.assertEqual(([1, 2, 3, 4, 5, 6], 16000, 44), audio.read_wav(path))
            with self.assertRaises(ValueError):
                audio.read_wav(path, partial=False)


class Peer(unittest.TestCase):
    def test_pcmu_both_ways_and_telephone_events(self):
        stream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        stream.bind(("127.0.0.1", 0))
        self.addCleanup(stream.close)
        peer = rtp.RtpPeer().start()
        self.addCleanup(peer.stop)
        peer.send_pcmu(audio.tone(600, 0.1, 8000))
        # Audio, then one digit '#' in three packets (the last two ending it), then RTCP.
        pkts = [struct.pack("!BBHII", 0x80, 0, 1, 160, 9) + audio.ulaw_encode(audio.tone(1000, 0.02, 8000))]
        for seq, flags, dur in ((2, 0x0A, 160), (3, 0x8A, 320), (4, 0x8A, 320)):
            pkts.append(struct.pack("!BBHII", 0x80, 101, seq, 320, 9) + struct.pack("!BBH", 11, flags, dur))
        pkts.append(struct.pack("!BBHI", 0x80, 200, 6, 9) + bytes(20))
        for p in pkts:
            stream.sendto(p, ("127.0.0.1", peer.port))
        engine.wait_for(lambda: len(peer.packets()) == 4, "the packets")
        self.assertEqual([("#", 320, True)], rtp.telephone_events(peer.packets(), 101))
        self.assertEqual(160, len(rtp.pcmu_samples(peer.packets(), 0)))
        # The peer answers to where the stream sends from, in order, the tone first.
        stream.settimeout(5)
        got = [stream.recvfrom(2048)[0] for _ in range(3)]
        seqs = [struct.unpack("!H", g[2:4])[0] for g in got]
        self.assertEqual([seqs[0], seqs[0] + 1, seqs[0] + 2], seqs)
        self.assertTrue(audio.tone_found(audio.ulaw_decode(b"".join(g[12:] for g in got[:5])), 8000, 600)[0])

    def test_tone_goes_to_the_first_sender_only_while_it_sends(self):
        stream, stranger = (socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2))
        for s in (stream, stranger):
            s.bind(("127.0.0.1", 0))
            s.settimeout(5)
            self.addCleanup(s.close)
        peer = rtp.RtpPeer(send=False, follow=False).start()
        self.addCleanup(peer.stop)
        peer.start_tone(600)
        pkt = struct.pack("!BBHII", 0x80, 0, 1, 160, 9) + bytes(160)
        stream.sendto(pkt, ("127.0.0.1", peer.port))
        got = [stream.recvfrom(2048)[0] for _ in range(5)]
        self.assertTrue(audio.tone_found(audio.ulaw_decode(b"".join(g[12:] for g in got)), 8000, 600)[0])
        stranger.sendto(pkt, ("127.0.0.1", peer.port))
        engine.wait_for(lambda: peer.foreign == 1, "the stranger's packet")
        self.assertEqual(1, len(peer.packets()))
        # The stream went quiet: the peer stops (a stopped stream's port may be taken by
        # another program, which must not be fed); the stream's next packet resumes it.
        stream.settimeout(rtp.QUIET_S + 1.0)
        for _ in range(1000):
            try:
                stream.recvfrom(2048)
            except socket.timeout:
                break
        else:
            self.fail("the peer kept sending to a quiet stream")
        stream.settimeout(5)
        stream.sendto(pkt, ("127.0.0.1", peer.port))
        self.assertEqual(0, stream.recvfrom(2048)[0][1] & 0x7F)
        # After the hang-up, nothing more, though the stream still sends.
        peer.hang_up()
        stream.settimeout(rtp.QUIET_S + 1.0)
        with self.assertRaises(socket.timeout):
            for _ in range(1000):
                stream.sendto(pkt, ("127.0.0.1", peer.port))
                stream.recvfrom(2048)

    def test_a_closed_stream_port_silences_the_peer_at_once(self):
        # The stream's program ended: its port may be bound by the next program well
        # within the quiet time, which must get none of this peer's packets.
        stream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        stream.bind(("127.0.0.1", 0))
        stream.settimeout(5)
        port = stream.getsockname()[1]
        peer = rtp.RtpPeer(send=False, follow=False).start()
        self.addCleanup(peer.stop)
        peer.start_tone(600)
        pkt = struct.pack("!BBHII", 0x80, 0, 1, 160, 9) + bytes(160)
        stream.sendto(pkt, ("127.0.0.1", peer.port))
        stream.recvfrom(2048)
        stream.close()
        time.sleep(0.1)  # a few packets find the port closed
        successor = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(successor.close)
        successor.bind(("127.0.0.1", port))
        successor.settimeout(rtp.QUIET_S)
        with self.assertRaises(socket.timeout):
            successor.recvfrom(2048)
        # A stream restarted on that port is answered again.
        successor.settimeout(5)
        successor.sendto(pkt, ("127.0.0.1", peer.port))
        self.assertEqual(0, successor.recvfrom(2048)[0][1] & 0x7F)

    def test_relay_routes_each_side(self):
        stream, codec_rx, codec_tx = (socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(3))
        for s in (stream, codec_rx, codec_tx):
            s.bind(("127.0.0.1", 0))
            s.settimeout(5)
            self.addCleanup(s.close)
        peer = rtp.RtpPeer(pt=106, send=False)
        peer.relay_to(codec_rx.getsockname()[1], codec_tx.getsockname()[1])
        peer.start()
        self.addCleanup(peer.stop)
        from_stream = struct.pack("!BBHII", 0x80, 106, 1, 960, 5) + b"opus"
        stream.sendto(from_stream, ("127.0.0.1", peer.port))
        self.assertEqual(from_stream, codec_rx.recvfrom(2048)[0])
        codec_tx.sendto(b"from codec", ("127.0.0.1", peer.port))
        data, src = stream.recvfrom(2048)
        self.assertEqual((b"from codec", peer.port), (data, src[1]))
        self.assertEqual(1, len(peer.packets()))


class RunCommand(unittest.TestCase):
    """The run command's own usage, and the exit code that names the failed part."""
    SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "run")

    def run_script(self, args, env=None):
        import subprocess
        return subprocess.run([self.SCRIPT] + args, capture_output=True, text=True, timeout=120,
                              env=dict(os.environ, **(env or {})))

    def test_usage_and_exit_codes(self):
        with tempfile.TemporaryDirectory() as d:
            not_a_folder = os.path.join(d, "file")
            open(not_a_folder, "w").close()
            cases = [  # arguments, environment, exit code, text expected in the output
                (["--help"], {}, 0, "Usage: scripts/run"),
                (["--frobnicate"], {}, 2, "unknown option '--frobnicate'"),
                (["--codec"], {}, 2, "--codec needs a value"),
                (["--no-build", "--installed", d], {}, 7, "no installed libWendrel.so in %s/usr/lib/halvox" % d),
                (["--no-build"], {"BUILD": d}, 6, "%s has no bin/wendrel_host: run without --no-build" % d),
                # A build folder that cannot be made: the configure step fails and shows why.
                (["--file"], {"BUILD": not_a_folder}, 5, "Configure: CMake in %s ... FAILED" % not_a_folder),
            ]
            for args, env, code, text in cases:
                with self.subTest(" ".join(args)):
                    r = self.run_script(args, env)
                    self.assertEqual(code, r.returncode, r.stdout + r.stderr)
                    self.assertIn(text, r.stdout + r.stderr)
        # The help describes this command, not the harness behind it.
        help_text = self.run_script(["--help"]).stdout
        self.assertNotIn("--build", help_text)
        self.assertNotIn("run_call", help_text)


class SoakFigures(unittest.TestCase):
    def test_loss_and_spacing_of_a_flow(self):
        def pkt(t, seq, ssrc=7):
            return rtp.Packet(t, struct.pack("!BBHII", 0x80, 0, seq & 0xFFFF, 0, ssrc))
        cases = [  # name, (arrival s, sequence, ssrc) in arrival order, (received, lost, worst spacing ms)
            ("in order", [(0.00, 1), (0.02, 2), (0.04, 3)], (3, 0, 20)),
            ("two lost", [(0.00, 1), (0.02, 2), (0.08, 5)], (3, 2, 60)),
            ("late packet is not lost", [(0.00, 1), (0.04, 3), (0.05, 2), (0.06, 4)], (4, 0, 40)),
            ("duplicate", [(0.00, 1), (0.02, 2), (0.03, 2), (0.04, 3)], (4, 0, 20)),
            ("sequence wraps", [(0.00, 65534), (0.02, 65535), (0.04, 0), (0.08, 2)], (4, 1, 40)),
            ("new source: neither gap nor spacing", [(0.00, 1), (0.02, 2), (1.50, 900, 8), (1.52, 901, 8)], (4, 0, 20)),
        ]
        for name, arrivals, (received, lost, worst) in cases:
            with self.subTest(name):
                st = soak.LinkStats()
                for a in arrivals:
                    st.add(pkt(*a))
                r, l, _, w = st.take()
                self.assertEqual((received, lost), (r, l))
                self.assertAlmostEqual(worst, w, delta=0.01)
                self.assertEqual((0, 0), st.take()[:2])  # taken

    def test_flat_or_growing_after_the_warm_up(self):
        def run(rss_step=0, fds_at=None, seconds=600, warm_rss=50000):
            out = []
            for t in range(0, seconds + 1, 10):
                rss = warm_rss if t < 60 else 60000 + rss_step * t // 60
                out.append((float(t), {"rss": rss, "fds": 40 + (1 if fds_at is not None and t >= fds_at else 0),
                                       "threads": 13}))
            return out
        cases = [  # name, samples, flat
            ("flat, the warm-up's growth ignored", run(), True),
            ("noise within the tolerance", run(rss_step=100), True),
            ("a leak of 300 KiB a minute", run(rss_step=300), False),
            ("one descriptor more at the end", run(fds_at=550), False),
            ("a descriptor more in the warm-up only", run(fds_at=30), True),
            ("too short to judge", run(seconds=70, rss_step=5000), True),
        ]
        for name, samples, flat in cases:
            with self.subTest(name):
                self.assertEqual(flat, soak.flat_verdict(samples, 60)[0])


if __name__ == "__main__":
    unittest.main()
