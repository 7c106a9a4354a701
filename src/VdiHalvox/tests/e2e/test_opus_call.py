#!/usr/bin/env python3
"""An Opus call through the engine program against GStreamer: the engine (a copy in a
private folder, file audio backend, microphone a 1000 Hz tone) runs one stream with the
standard "opus/48000/2" map; GStreamer's opusenc/rtpopuspay sends an 800 Hz tone and its
rtpopusdepay/opusdec records what the engine sends, both through a one-socket relay so
the engine sees one symmetric address. Each tone must be found at the other end. The two
sides take turns, GStreamer first, as people do (where the microphone hears the speaker,
the echo canceller rightly holds it back while the far end is heard).

    test_opus_call.py --halvox <path of CitrixHalvox/Halvox>
"""
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools"))
from harness import audio, e2e, engine, gst  # noqa: E402

MIC_TONE, PEER_TONE = 1000, 800
PEER_TALKS = 1.5  # seconds of GStreamer's tone from the stream's start
MIC_TALKS = 2.0   # the microphone's tone from then on
CALL_SECONDS = 3.8


class OpusCall(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="halvox-opus-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.mic = os.path.join(self.dir, "mic.wav")
        self.spk = os.path.join(self.dir, "speaker.wav")
        audio.write_wav(self.mic, audio.silence(MIC_TALKS, 48000) + audio.tone(MIC_TONE, CALL_SECONDS, 48000, 0.3),
                        48000)

    def test_tone_both_ways_with_gstreamer(self):
        peer = gst.GstOpusPeer(self.dir, freq=PEER_TONE, tone_seconds=PEER_TALKS).start(talk=False)
        self.addCleanup(peer.stop)
        eng = engine.Engine(e2e.halvox(), os.path.join(self.dir, "engine"), mic_wav=self.mic, spk_wav=self.spk)
        self.addCleanup(eng.close)
        eng.start()
        eng.client_info()
        eng.start_stream("opus-1", engine.sdp(4000, "opus"), engine.sdp(peer.port, "opus"))
        engine.wait_for(lambda: peer.relay.packets(106), "the engine's first Opus packet")
        start = time.monotonic()
        peer.send_tone()
        engine.wait_for(lambda: peer.relay.relayed_out > 0, "GStreamer's first packet")
        # Real time: the call itself is the event under test.
        time.sleep(CALL_SECONDS)
        eng.stop_stream("opus-1")
        peer.stop()
        self.assertEqual(0, eng.close_and_wait(), eng.stderr_text())

        sent = peer.relay.packets(106)
        self.assertFalse([p for p in peer.relay.packets() if p.pt != 106], "only Opus expected")
        # At least a second's worth (the count over real time is not what is tested here).
        self.assertGreaterEqual(len([p for p in sent if p.t >= start]), 50)
        # GStreamer's recording starts with the stream; the microphone talks from MIC_TALKS.
        heard, rate, _ = audio.read_wav(peer.wav)
        found, frac, level = audio.tone_found(heard[int(rate * (MIC_TALKS + 0.4)):int(rate * (CALL_SECONDS - 0.2))],
                                              rate, MIC_TONE)
        self.assertTrue(found, "microphone tone at GStreamer: %.2f of the windows, %.1f dBFS" % (frac, level))
        played, rate, _ = audio.read_wav(self.spk)
        # The speaker runs from the stream's start; GStreamer's start-up and the jitter
        # buffers come before its tone.
        found, frac, level = audio.tone_found(played[int(rate * 0.6):int(rate * PEER_TALKS)], rate, PEER_TONE)
        self.assertTrue(found, "GStreamer's tone in the speaker: %.2f of the windows, %.1f dBFS" % (frac, level))
        self.assertNotIn("create error", eng.log_text())


if __name__ == "__main__":
    e2e.main()
