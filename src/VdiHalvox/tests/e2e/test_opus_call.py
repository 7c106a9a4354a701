#!/usr/bin/env python3
"""An Opus call through the engine program against GStreamer: the engine (a copy in a
private folder, file audio backend, microphone a 1000 Hz tone) runs one stream with the
standard "opus/48000/2" map; GStreamer's opusenc/rtpopuspay sends an 800 Hz tone and its
rtpopusdepay/opusdec records what the engine sends, both through a one-socket relay so
the engine sees one symmetric address. Each tone must be found at the other end.

    test_opus_call.py --halvox <path of CitrixHalvox/Halvox>
"""
import argparse
import os
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tools"))
from harness import audio, engine, gst  # noqa: E402

HALVOX = None
MIC_TONE, PEER_TONE = 1000, 800
CALL_SECONDS = 3.0


class OpusCall(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="halvox-opus-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.mic = os.path.join(self.dir, "mic.wav")
        self.spk = os.path.join(self.dir, "speaker.wav")
        audio.write_wav(self.mic, audio.tone(MIC_TONE, CALL_SECONDS + 3, 48000, 0.3), 48000)

    def test_tone_both_ways_with_gstreamer(self):
        peer = gst.GstOpusPeer(self.dir, freq=PEER_TONE).start()
        self.addCleanup(peer.stop)
        eng = engine.Engine(HALVOX, os.path.join(self.dir, "engine"), mic_wav=self.mic, spk_wav=self.spk)
        self.addCleanup(eng.close)
        eng.start()
        eng.client_info()
        eng.start_stream("opus-1", engine.sdp(4000, "opus"), engine.sdp(peer.port, "opus"))
        engine.wait_for(lambda: peer.relay.packets(106), "the engine's first Opus packet")
        engine.wait_for(lambda: peer.relay.relayed_out > 0, "GStreamer's first packet")
        start = time.monotonic()
        # Real time: the call itself is the event under test.
        time.sleep(CALL_SECONDS)
        eng.stop_stream("opus-1")
        peer.stop()
        self.assertEqual(0, eng.close_and_wait(), eng.stderr_text())

        sent = peer.relay.packets(106)
        self.assertFalse([p for p in peer.relay.packets() if p.pt != 106], "only Opus expected")
        # About one packet per 20 ms of the call (a missing packet shows a fault).
        in_call = [p for p in sent if p.t >= start and p.t < start + CALL_SECONDS]
        self.assertGreaterEqual(len(in_call), int(CALL_SECONDS * 50 * 0.9))

        heard, rate, _ = audio.read_wav(peer.wav)
        found, frac, level = audio.tone_found(heard[rate // 2:], rate, MIC_TONE)
        self.assertTrue(found, "microphone tone at GStreamer: %.2f of the windows, %.1f dBFS" % (frac, level))
        played, rate, _ = audio.read_wav(self.spk)
        # The speaker runs from the stream's start; its first half second is GStreamer's
        # jitter buffer and the engine's filling up.
        found, frac, level = audio.tone_found(played[rate // 2:int(rate * CALL_SECONDS)], rate, PEER_TONE)
        self.assertTrue(found, "GStreamer's tone in the speaker: %.2f of the windows, %.1f dBFS" % (frac, level))
        self.assertNotIn("create error", eng.log_text())


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--halvox", required=True)
    args, rest = ap.parse_known_args()
    HALVOX = os.path.abspath(args.halvox)
    unittest.main(argv=[sys.argv[0]] + rest)
