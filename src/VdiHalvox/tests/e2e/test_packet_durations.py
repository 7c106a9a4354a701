#!/usr/bin/env python3
"""Peers choose their packet duration: GStreamer sends a 600 Hz tone to the engine
program (file audio backend) in PCMU and G.722 packets of 10, 20, 30 and 60 ms and in
Opus packets of 10, 20, 40 and 60 ms (also SILK-only frames of 40 and 60 ms); the tone
must fill the speaker's recording (share of the tone's power per 100 ms block). A
packet duration the engine mishandles leaves stale or missing samples in every packet
(a share of 0.03 to 0.75). A real-time run on a loaded machine may also find the jitter
buffer dry now and then, when the sender or the engine's network thread was held back
for longer than the buffer covers (seen: 0.2 s that left two blocks a share of 0.2, six
stretches of 0.54 s in all at a load of 27 on 6 cores; a starved sender that left every
other read dry for a second): the engine's log says when and how long, and as many
blocks as such a stretch, or a run of stretches close together, may touch are left
out, the worst ones. A fault that dries the buffer at every packet leaves nothing to
judge, and one that plays stale samples dries nothing. The bar is 0.98 (Opus concealment and resampling),
while the media core's simulated-clock tests of the same peers hold 0.99 exactly.

    test_packet_durations.py --halvox <path of CitrixHalvox/Halvox>
"""
import math
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools"))
from harness import audio, e2e, gst, rtp  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_streams import PATIENCE, Call, bound_port, end_process  # noqa: E402

FREQ = 600
SECONDS = 4.0

# (name, SDP codec, GStreamer's sender from the raw tone to RTP, sample rate, buffer samples)
CASES = [("PCMU %d ms" % ms, "pcmu", "mulawenc ! rtppcmupay min-ptime=%d max-ptime=%d" % (ms * 10**6, ms * 10**6),
          8000, 80) for ms in (10, 20, 30, 60)]
CASES += [("G.722 %d ms" % ms, "g722", "avenc_g722 ! rtpg722pay min-ptime=%d max-ptime=%d" % (ms * 10**6, ms * 10**6),
           16000, 160) for ms in (10, 20, 30, 60)]
CASES += [("Opus %d ms" % ms, "opus", "opusenc frame-size=%d ! rtpopuspay pt=106" % ms, 48000, 480)
          for ms in (10, 20, 40, 60)]
CASES += [("Opus SILK %d ms" % ms, "opus", "opusenc frame-size=%d audio-type=voice bandwidth=wideband bitrate=16000 "
           "! rtpopuspay pt=106" % ms, 48000, 480) for ms in (40, 60)]


# The sender's end: the block of its last packet and the stream's concealment of the
# packets that no longer come (at most 240 ms, fading), which touches three more.
END_BLOCKS = 4


def block_shares(samples, rate):
    """The share of the tone's power in each 100 ms block from the first that carries
    sound to the last (a silent one between them has none), the first second (start-up:
    the jitter buffer's first measure of the arrivals) left out; returns those to judge
    and those of the sender's end."""
    blocks = audio.blocks(samples, rate // 10)
    loud = [i for i, b in enumerate(blocks) if audio.power(b) > 100.0 ** 2]
    if not loud:
        return [], []
    shares = [audio.tone_power(b, rate, FREQ) if audio.power(b) > 100.0 ** 2 else 0.0
              for b in blocks[loud[0]:loud[-1] + 1][10:]]
    return shares[:-END_BLOCKS], shares[-END_BLOCKS:]


def log_seconds(line):
    """The time of day of an engine log line ("HH:MM:SS.mmm ..."), in seconds."""
    h, m, s = line.split(" ", 1)[0].split(":")
    return int(h) * 3600 + int(m) * 60 + float(s)


def dry_stretches(log):
    """When (s, time of day) and how long (s) each stretch began and lasted in which the
    jitter buffer had nothing to play, from the first normal frame on; a stretch the
    call's end cuts is not counted."""
    out, start, playing = [], None, False
    for line in log.splitlines():
        if "Jitter buffer starts returning normal frames" in line:
            if playing and start is not None:
                out.append((start, (log_seconds(line) - start) % 86400))
            start, playing = None, True
        elif playing and start is None and ("Jitter buffer empty" in line or "Jitter buffer is bufferring" in line
                                            or "Frame lost" in line):
            start = log_seconds(line)
    return out


# Stretches closer than this share blocks: a run of them counts as one span.
SPAN_GAP = 0.2


def dry_spans(dry):
    """The dry stretches joined where less than SPAN_GAP lies between them: how long (s)
    each run lasted from its first stretch's start to its last one's end. A starved
    sender leaves every other read dry for a while: each of those touches the same two
    or three blocks as its neighbours."""
    spans = []
    for start, d in dry:  # in the log's order; a time of day wraps at midnight
        if spans and (start - spans[-1][1]) % 86400 < SPAN_GAP:
            spans[-1][1] = start + d
        else:
            spans.append([start, start + d])
    return [(end - start) % 86400 for start, end in spans]


def tone_share(shares, dry):
    """Mean of the block shares without the blocks the dry stretches may touch: each
    span of d seconds touches at most d / 0.1 + 1 blocks of 100 ms, the worst ones; 0
    when less than half a second is left to judge."""
    skip = sum(int(math.ceil(d / 0.1)) + 1 for d in dry_spans(dry))
    shares = sorted(shares)[skip:]
    if len(shares) < 5:
        return 0.0
    return sum(shares) / len(shares)


class PacketDurations(unittest.TestCase):
    @unittest.skipUnless(shutil.which("gst-launch-1.0"), "GStreamer not installed")
    def test_every_duration_fills_the_speaker(self):
        shares = {}
        for name, codec, sender, rate, spb in CASES:
            with self.subTest(name):
                c = Call(self, mic_seconds=10.0)
                local = rtp.sdp(4000, codec)
                gst_port = rtp.spare_udp_port()
                c.ctl.send("StreamStartData", {"m_name": "d", "m_localSdp": local,
                                               "m_remoteSdp": rtp.sdp(gst_port, codec)})
                c.engine.wait_log("AddStream 'd'")
                port = bound_port(c.engine.log_text(), "d")
                tx = subprocess.Popen(
                    ["timeout", "-s", "INT", "20", "gst-launch-1.0", "-e", "-q", "audiotestsrc", "is-live=true",
                     "freq=%d" % FREQ, "volume=0.3", "num-buffers=%d" % int(SECONDS * rate / spb),
                     "samplesperbuffer=%d" % spb, "!", "audio/x-raw,rate=%d,channels=1" % rate, "!"]
                    + sender.split() + ["!", "udpsink", "host=127.0.0.1", "port=%d" % port,
                                        "bind-port=%d" % gst_port],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.addCleanup(end_process, tx)
                tx.wait(PATIENCE)
                ended = time.strftime("%H:%M:%S", time.localtime()) + ".%03d" % (time.time() % 1 * 1000)
                log = c.finish()
                spk, spk_rate, _ = audio.read_wav(c.engine.speaker_wav, partial=False)
                blocks, end = block_shares(spk, spk_rate)
                dry = dry_stretches(log)
                shares[name] = tone_share(blocks, dry)
                # A failure shows each block's share, the dry stretches and what the
                # stream counted.
                stats = re.search(r"Stream 'd' statistics: [^\n]*", log)
                states = [line for line in log.splitlines() if "Jitter buffer" in line or "Frame lost" in line]
                why = "%s: blocks %s (the end's %s); dry %s s (spans %s s); %s; the sender ended at %s; " \
                      "the jitter buffer's last states:\n%s" % (
                          name, " ".join("%.2f" % s for s in blocks), " ".join("%.2f" % s for s in end),
                          " ".join("%.3f" % d for _, d in dry), " ".join("%.3f" % d for d in dry_spans(dry)),
                          stats.group(0) if stats else "no statistics", ended, "\n".join(states[-12:]))
                self.assertGreaterEqual(shares[name], 0.98, why)
        print("\n".join("tone share %-16s %.4f" % kv for kv in shares.items()))


if __name__ == "__main__":
    e2e.main()
