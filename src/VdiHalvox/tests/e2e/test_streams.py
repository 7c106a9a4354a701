#!/usr/bin/env python3
"""Calls through the engine program: a copy in a private folder on the file audio
backend (a microphone WAV with a tone, a speaker WAV), the Python control peer as the
softphone's server and Python RTP peers as the remote parties.

    test_streams.py --halvox <path of CitrixHalvox/Halvox>
"""
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools"))
from harness import audio, e2e, engine, rtp  # noqa: E402
import hvpeer  # noqa: E402  (on the path through harness.e2e)

PATIENCE = 30.0  # seconds; only a hang reaches it
PEER_SECONDS = "120"  # the longest a peer process runs: longer than any test that ends it
MIC_HZ = 1000
MIC_RATE = 16000
LOCAL_PORT = 4000  # what the softphone writes in its own SDP; the engine binds elsewhere
CRYPTO_KEY = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz"


def local_sdp():
    return rtp.sdp(LOCAL_PORT)


def silent(packet):
    return packet.pt == rtp.PCMU and all(s == 0 for s in audio.ulaw_decode(packet.payload))


def toned(freq):
    def pred(packet):
        return packet.pt == rtp.PCMU and audio.has_tone(audio.ulaw_decode(packet.payload), 8000, freq)
    return pred


def wait_until(pred, what, timeout=PATIENCE):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.01)


def socket_inodes(pid):
    """The inodes of the sockets process pid holds (none once it has ended)."""
    inodes = set()
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return inodes
    for fd in fds:
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    return inodes


def syn_sent_to(port, pid):
    """True while a socket of process pid waits for the answer to its SYN to
    127.0.0.1:port; other processes' sockets in the system's table do not count."""
    inodes = socket_inodes(pid)
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[3] == "02" and fields[2] == "0100007F:%04X" % port and fields[9] in inodes:
                return True
    return False


def wait_run(peer, pred, n, since=0.0, timeout=PATIENCE):
    """Waits for n packets in a row (arrived after since) that match pred; each packet
    is looked at once."""
    deadline = time.monotonic() + timeout
    seen = k = 0
    while True:
        packets = peer.packets(since=since)
        for p in packets[seen:]:
            k = k + 1 if pred(p) else 0
            if k >= n:
                return
        seen = len(packets)
        if time.monotonic() > deadline:
            raise TimeoutError("no run of %d matching packets" % n)
        time.sleep(0.02)


class Call:
    """An engine on the file backend with a tone in its microphone, connected to the
    control peer, whose first messages have been read."""

    def __init__(self, testcase, mic_seconds=30.0, config="HV_DelayExit = 0\n", start=True):
        self.tmp = tempfile.TemporaryDirectory(prefix="halvox-call-")
        testcase.addCleanup(self.tmp.cleanup)
        mic = os.path.join(self.tmp.name, "mic.wav")
        audio.write_wav(mic, audio.tone(MIC_HZ, mic_seconds, MIC_RATE, rtp.TONE_AMPLITUDE), MIC_RATE)
        self.engine = engine.Engine(e2e.halvox(), config=config, mic_wav=mic,
                                    spk_wav=os.path.join(self.tmp.name, "speaker.wav"))
        testcase.addCleanup(self.engine.close)
        self.ctl = hvpeer.Peer()
        testcase.addCleanup(self.ctl.close)
        self.peers = []
        testcase.addCleanup(self.close_peers)
        self.first = []
        if start:
            self.engine.start(self.ctl.port)
            self.ctl.accept(timeout=PATIENCE)
            self.first = [self.ctl.receive(timeout=PATIENCE).name for _ in range(2)]

    def close_peers(self):
        for p in self.peers:
            p.stop()

    def rtp_peer(self, freq=None):
        peer = rtp.RtpPeer(send=False, follow=False).start()
        self.peers.append(peer)
        if freq:
            peer.start_tone(freq)
        return peer

    def start(self, name, peer):
        self.ctl.send("StreamStartData", {"m_name": name, "m_localSdp": local_sdp(),
                                          "m_remoteSdp": rtp.sdp(peer.port)})

    def finish(self):
        """Lets the engine end (parent gone) and returns its log."""
        self.assert_exit_code(self.engine.stop())
        return self.engine.log_text()

    def assert_exit_code(self, code):
        if code != 0:
            raise AssertionError("engine exit code %r\n%s" % (code, self.engine.stderr_text()[-3000:]))


def bound_port(log, name):
    """The RTP port of the stream's transport line (its RTCP port must follow it)."""
    m = re.search(r"Stream '%s' transport RTP [0-9.]+:(\d+), RTCP [0-9.]+:(\d+)" % re.escape(name), log)
    if not m or int(m.group(2)) != int(m.group(1)) + 1:
        raise AssertionError("no transport line for %r" % name)
    return int(m.group(1))


def engine_port(testcase, log, name):
    """The stream's RTP port as the engine reports it: an even one of its range. Which
    one depends on the other programs of the machine (test_ports.py checks the rule)."""
    port = bound_port(log, name)
    testcase.assertTrue(8100 <= port <= 8298 and port % 2 == 0, port)
    return port


class FirstCall(unittest.TestCase):
    def test_audio_dtmf_mute_and_stop(self):
        c = Call(self)
        self.assertEqual(["ClientInfo", "AudioDeviceListUpdate"], c.first)
        peer = c.rtp_peer(400)
        c.start("call-1", peer)
        log = c.engine.wait_log("AddStream 'call-1'")
        port = engine_port(self, log, "call-1")
        self.assertIn("StreamStarted 'call-1' stream-info from SDP: Remote RTP 127.0.0.1:%d; Codec PCMU/8000"
                      % peer.port, log)

        # The microphone's tone reaches the peer from that port.
        wait_run(peer, toned(MIC_HZ), 10)
        self.assertEqual({port}, {p.src[1] for p in peer.packets()})

        # DTMF as RFC 4733 events.
        c.ctl.send("DtmfData", {"m_streamName": "call-1", "m_digits": "1#"})
        events = peer.wait_packets(2, pred=lambda p: p.pt == rtp.EVENT_PT and p.payload[1] & 0x80 and
                                   rtp.dtmf_digits([p]) == "#")
        self.assertEqual("1#", rtp.dtmf_digits(peer.packets()))
        self.assertTrue(events)

        # Mute is digital silence at the peer; unmute brings the tone back.
        c.ctl.send("GlobalState", {"m_muted": True, "m_micTrackiinkEnabled": False})
        t = time.monotonic()
        wait_run(peer, silent, 20, since=t)
        c.ctl.send("GlobalState", {"m_muted": False, "m_micTrackiinkEnabled": False})
        t = time.monotonic()
        wait_run(peer, toned(MIC_HZ), 10, since=t)

        # The stop ends the RTP; the bridge goes 3000 ms later.
        peer.hang_up()  # the call ends at both ends
        c.ctl.send("StreamStopData", {"m_name": "call-1"})
        c.engine.wait_log("RemoveStream 'call-1'")
        c.engine.wait_log("going to kill bridge")

        log = c.finish()
        # The peer's tone was played (the file is complete once the engine has ended).
        spk, rate, _ = audio.read_wav(c.engine.speaker_wav, partial=False)
        self.assertGreater(audio.tone_blocks(spk, rate, 400), 10,
                           "%.1f s played, %d blocks of 100 ms loud; %s" % (
                               len(spk) / float(rate), sum(1 for b in audio.blocks(spk, rate // 10)
                                                          if audio.power(b) > 100 ** 2),
                               re.findall(r"Stream 'call-1' statistics: [^\n]*", log)[-1:]))
        self.assertTrue(engine.in_order(log, [
            "HotSwitchDev to sys mic:'', spk:''", "SetSndDevice: mic- spk-", "HotSwitchDev complete.",
            "stream is started 'call-1'", "AddStream 'call-1'", "send dtmf to stream call-1",
            "global state is changed, muted: true, MicTracking false",
            "global state is changed, muted: false, MicTracking false", "stream is stopped 'call-1'",
            "RemoveStream 'call-1'", "Stream 'call-1' statistics: ", "going to kill bridge"]), log[-5000:])
        self.assertNotIn("Exception while executing", log)
        # The stream's counters when it went: the peer's packets taken, ours sent, nothing dropped.
        stats = ([None] + list(re.finditer(r"Stream 'call-1' statistics: rx=(\d+) .* tx=(\d+) .* strangers=(\d+) ",
                                           log)))[-1]  # the last: those of a period may come before
        self.assertTrue(stats, log[-5000:])
        self.assertGreater(int(stats.group(1)), 0)
        self.assertGreater(int(stats.group(2)), 0)
        self.assertEqual("0", stats.group(3))
        # Nothing sent once the stream went: the peer got no more than the stream had sent
        # when it logged its counters (a count no slow delivery can change).
        got = [p for p in peer.packets() if p.src[1] == port]
        self.assertLessEqual(len(got), int(stats.group(2)),
                             "packets after the stream went: %s" % [(p.seq, p.pt) for p in got[int(stats.group(2)):]])

    def test_a_start_within_the_delay_keeps_the_bridge(self):
        c = Call(self)
        c.start("a", c.rtp_peer())
        c.engine.wait_log("AddStream 'a'")
        c.ctl.send("StreamStopData", {"m_name": "a"})
        peer = c.rtp_peer()
        c.start("b", peer)
        c.engine.wait_log("AddStream 'b'")
        # 4 s of the engine's own packets: the first removal's check has run meanwhile.
        since = time.monotonic()
        peer.wait_packets(200, since=since, timeout=PATIENCE)
        self.assertNotIn("going to kill bridge", c.engine.log_text())
        c.ctl.send("StreamStopData", {"m_name": "b"})
        log = c.engine.wait_log("going to kill bridge")
        self.assertTrue(engine.in_order(log, ["RemoveStream 'a'", "AddStream 'b'", "RemoveStream 'b'",
                                              "going to kill bridge"]), log[-3000:])
        self.assertEqual(1, log.count("going to kill bridge"))
        c.finish()

    def test_request_that_arrives_before_the_connect_work(self):
        # A softphone that sends at once (an engine restarted during a call): the engine is
        # held (SIGSTOP) while its connection completes and a start request arrives. Whether
        # the request is then queued before the connected link's work is up to two engine
        # threads; the seam holds that work until a request comes, so the early order is
        # the one tried every time (every other test has the usual one).
        c = Call(self, start=False)
        c.engine.env["KT_TEST_CONNECT_WORK_ON_REQUEST"] = "1"
        dummy = socket.create_connection(("127.0.0.1", c.ctl.port))  # fills the backlog
        self.addCleanup(dummy.close)
        c.ctl.listener.listen(0)
        c.engine.start(c.ctl.port)
        wait_until(lambda: syn_sent_to(c.ctl.port, c.engine.proc.pid), "engine's connection attempt")
        os.kill(c.engine.proc.pid, signal.SIGSTOP)
        self.addCleanup(lambda: c.engine.proc.poll() is None and os.kill(c.engine.proc.pid, signal.SIGCONT))
        c.ctl.listener.accept()[0].close()  # the dummy
        c.ctl.accept(timeout=PATIENCE)  # completed by the kernel at the next SYN
        peer = c.rtp_peer(400)
        c.start("early", peer)
        os.kill(c.engine.proc.pid, signal.SIGCONT)
        names = [c.ctl.receive(timeout=PATIENCE).name for _ in range(2)]
        self.assertEqual(["ClientInfo", "AudioDeviceListUpdate"], names)
        c.engine.wait_log("AddStream 'early'")
        try:
            peer.wait_packets(5)
        except TimeoutError as e:
            raise AssertionError("%s; engine log:\n%s" % (e, c.engine.log_text()[-6000:])) from None
        log = c.finish()
        self.assertTrue(engine.in_order(log, ["StartStream before the connect work: that work runs first",
                                              "HotSwitchDev complete.", "stream is started 'early'",
                                              "AddStream 'early'"]), log[-4000:])


class Conference(unittest.TestCase):
    def test_two_streams_hear_each_other_and_the_microphone(self):
        # Noise cancellation would take the steady microphone tone for noise. Once the
        # microphone has reached both, it is muted: the near end is heard also while a
        # far end talks, and its tone would take half of what the other party hears.
        c = Call(self, config="HV_DelayExit = 0\nNoiseCancellation = false\n")
        a = c.rtp_peer()
        b = c.rtp_peer()
        a.start_tone(None)
        b.start_tone(None)
        c.start("a", a)
        c.start("b", b)
        log = c.engine.wait_log("AddStream 'b'")
        self.assertNotEqual(engine_port(self, log, "a"), engine_port(self, log, "b"))
        wait_run(a, toned(MIC_HZ), 10)
        wait_run(b, toned(MIC_HZ), 10)
        c.ctl.send("GlobalState", {"m_muted": True, "m_micTrackiinkEnabled": False})
        since = time.monotonic()
        wait_run(a, silent, 10, since=since)
        wait_run(b, silent, 10, since=since)
        for talker, listener, freq in ((a, b, 400), (b, a, 700)):
            with self.subTest(freq=freq):
                talker.set_tone(freq)
                since = time.monotonic()
                wait_run(listener, toned(freq), 25, since=since)
                # nobody hears itself
                self.assertLess(audio.mean_tone_power(rtp.pcmu_samples(talker.packets(since=since)), 8000, freq), 0.02)
                talker.set_tone(None)
        c.finish()
        spk, rate, _ = audio.read_wav(c.engine.speaker_wav, partial=False)
        self.assertGreater(audio.tone_blocks(spk, rate, 400), 3)
        self.assertGreater(audio.tone_blocks(spk, rate, 700), 3)


def end_process(p):
    if p.poll() is None:
        p.kill()
    p.communicate()


class GStreamer(unittest.TestCase):
    """PCMU both ways with GStreamer's payloader and depayloader. The relay of
    tools/rtppeer gives the engine one remote address for both pipelines."""

    @unittest.skipUnless(shutil.which("gst-launch-1.0"), "GStreamer not installed")
    def test_pcmu_both_ways(self):
        c = Call(self)
        out_wav = os.path.join(c.tmp.name, "gst.wav")
        rx_port = rtp.spare_udp_port()
        caps = "application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0"
        # The peers outlive the test, which ends them: on a loaded machine the engine's and
        # GStreamer's starts alone took most of a fixed 20 s, and the peers then ended
        # before the second half of the audio had crossed.
        rx = subprocess.Popen(["timeout", "-s", "INT", PEER_SECONDS, "gst-launch-1.0", "-e", "-q",
                               "udpsrc", "port=%d" % rx_port, "caps=%s" % caps, "!", "rtppcmudepay", "!",
                               "mulawdec", "!", "wavenc", "!", "filesink", "location=%s" % out_wav],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(end_process, rx)
        relay = subprocess.Popen([sys.executable, os.path.join(e2e.TOOLS, "rtppeer", "rtppeer.py"), "--mode", "relay",
                                  "--ours-first", "--forward", str(rx_port), "--seconds", PEER_SECONDS],
                                 stdout=subprocess.PIPE, text=True)
        self.addCleanup(end_process, relay)
        relay_port = int(relay.stdout.readline())
        c.ctl.send("StreamStartData", {"m_name": "gst", "m_localSdp": local_sdp(),
                                       "m_remoteSdp": rtp.sdp(relay_port)})
        c.engine.wait_log("AddStream 'gst'")
        # Each side talks in turn, as people do: first 2.5 s of the engine's audio (8000 Hz,
        # 16 bits) with GStreamer silent, which also lets the relay learn the stream before
        # GStreamer sends.
        wait_until(lambda: os.path.exists(out_wav) and os.path.getsize(out_wav) >= 44 + 40000,
                   "GStreamer received too little of the microphone")
        got, rate, _ = audio.read_wav(out_wav)  # still being written: read to its end
        self.assertGreater(audio.tone_blocks(got, rate, MIC_HZ), 10)
        tx = subprocess.Popen(["timeout", "-s", "INT", PEER_SECONDS, "gst-launch-1.0", "-e", "-q",
                               "audiotestsrc", "is-live=true", "freq=600", "volume=0.3", "!",
                               "audio/x-raw,rate=8000,channels=1", "!", "mulawenc", "!", "rtppcmupay", "!",
                               "udpsink", "host=127.0.0.1", "port=%d" % relay_port],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(end_process, tx)
        # Then GStreamer's tone for 2.5 s more, found in the speaker file.
        target = os.path.getsize(out_wav) + 40000
        wait_until(lambda: os.path.getsize(out_wav) >= target, "GStreamer received too little")
        for p in (tx, rx):
            p.send_signal(2)
            p.wait(PATIENCE)
        c.finish()
        spk, rate, _ = audio.read_wav(c.engine.speaker_wav, partial=False)
        self.assertGreater(audio.tone_blocks(spk, rate, 600), 10)


class StreamList(unittest.TestCase):
    def test_rules_of_the_stream_list_end_the_engine_in_order(self):
        cases = [
            ("second start", [("StreamStartData", "x"), ("StreamStartData", "x")], "StartStream",
             "stream already exists"),
            ("stop unknown", [("StreamStopData", "x")], "StopStream", "stream doesn't exist"),
            ("dtmf unknown", [("DtmfData", "x", "12")], "SendDtmf", "stream doesn't exist"),
            ("empty digits", [("StreamStartData", "x"), ("DtmfData", "x", "")], "SendDtmf", "digits is empty"),
        ]
        for title, requests, what, text in cases:
            with self.subTest(title):
                c = Call(self)
                peer = c.rtp_peer()
                for r in requests:
                    if r[0] == "StreamStartData":
                        c.start(r[1], peer)
                    elif r[0] == "StreamStopData":
                        c.ctl.send("StreamStopData", {"m_name": r[1]})
                    else:
                        c.ctl.send("DtmfData", {"m_streamName": r[1], "m_digits": r[2]})
                # The engine closes the link and ends by itself.
                self.assertTrue(c.ctl.wait_closed(timeout=PATIENCE))
                c.assert_exit_code(c.engine.wait())
                log = c.engine.log_text()
                self.assertTrue(engine.in_order(log, ["Exception while executing '%s': " % what, text,
                                                      "RequestExit selfDestroy=false", "Delayed exit"]),
                                log[-4000:])

    def test_bad_sdps_are_reported_with_their_keys_masked(self):
        crypto = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + CRYPTO_KEY
        cases = [
            ("remote does not parse", local_sdp(), "v=0\r\nthis is no sdp\r\n" + crypto + "\r\n",
             "Can't parse SDP, error '"),
            ("secure profile refused", rtp.sdp(LOCAL_PORT, extra=[crypto]).replace("RTP/AVP", "RTP/SAVP"),
             rtp.sdp(5000, extra=[crypto]).replace("RTP/AVP", "RTP/SAVP"), "stream info creation fail, local:"),
        ]
        c = Call(self)
        for i, (title, local, remote, text) in enumerate(cases):
            with self.subTest(title):
                name = "bad-%d" % i
                c.ctl.send("StreamStartData", {"m_name": name, "m_localSdp": local, "m_remoteSdp": remote})
                log = c.engine.wait_log("Stream '%s' create error" % name)
                self.assertIn(text, log)
                self.assertIn("inline:***", log)
        # Still up: a good stream starts.
        peer = c.rtp_peer()
        c.start("good", peer)
        c.engine.wait_log("AddStream 'good'")
        log = c.finish()
        self.assertNotIn(CRYPTO_KEY, log)

class Sources(unittest.TestCase):
    """Who the stream listens and sends to: strangers that reach its port, the peer's
    hold, a peer the transport cannot reach."""

    def test_strangers_are_never_heard_and_never_answered(self):
        c = Call(self)
        peer = c.rtp_peer()  # silent until its tone starts
        c.start("s", peer)
        port = engine_port(self, c.engine.wait_log("AddStream 's'"), "s")
        stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(stranger.close)
        stranger.bind(("127.0.0.1", 0))
        # Before the peer speaks: one byte from the stranger moves nothing, nor does one
        # valid packet (a run of one does not pass the probation).
        tone = audio.ulaw_encode(audio.tone(2000, 0.02, 8000, rtp.TONE_AMPLITUDE))
        stranger.sendto(b"\x80", ("127.0.0.1", port))
        stranger.sendto(struct.pack("!BBHII", 0x80, 0, 2999, 90000 - 160, 0x5742A9E1) + tone, ("127.0.0.1", port))
        wait_run(peer, toned(MIC_HZ), 10, since=time.monotonic())
        peer.start_tone(400)
        peer.wait_packets(25, since=time.monotonic())  # the engine hears the peer
        # 50 valid PCMU packets of another source, one every 100 to 120 ms.
        for i in range(50):
            stranger.sendto(struct.pack("!BBHII", 0x80, 0, 3000 + i, 90000 + 160 * i, 0x5742A9E1) + tone,
                            ("127.0.0.1", port))
            time.sleep(0.1 + 0.02 * (i % 2))
        stranger.setblocking(False)
        with self.assertRaises(BlockingIOError):
            stranger.recv(2048)  # we never answered it
        peer.hang_up()
        log = c.finish()
        # Counted on the network thread, written by the engine when the stream went.
        stats = re.search(r"Stream 's' statistics: .* strangers=(\d+) probation=(\d+) ", log)
        self.assertTrue(stats, log[-3000:])
        # The packet before the peer's first began a probation run (nothing was latched
        # yet); the later ones are a stranger's (the peer talks).
        self.assertEqual((50, 1), (int(stats.group(1)), int(stats.group(2))))
        spk, rate, _ = audio.read_wav(c.engine.speaker_wav, partial=False)
        blocks = audio.blocks(spk, rate // 100)  # 10 ms
        peer_blocks = [i for i, b in enumerate(blocks) if audio.has_tone(b, rate, 400)]
        self.assertTrue(peer_blocks)
        heard = [i for i, b in enumerate(blocks) if audio.has_tone(b, rate, 2000, min_share=0.2)]
        self.assertEqual([], heard)
        # The peer is heard throughout (its first and last second aside: start and end).
        # The stream's own test shows each frame; here a loaded machine may let a few
        # packets of the Python peer come late.
        first, last = peer_blocks[0] + 100, peer_blocks[-1] - 100
        self.assertGreater(last - first, 300)  # the 5 s of strangers lie inside
        gaps = [i for i in range(first, last) if not audio.has_tone(blocks[i], rate, 400)]
        self.assertLess(len(gaps), (last - first) // 10, gaps)

    def test_hold_and_off_hold_by_new_sdps_keep_the_port_the_party_sends_to(self):
        # The softphone stops the call's stream and starts one for each new SDP of the
        # same party: the party puts us on hold (a=sendonly, music on hold) and takes
        # us off it (a=sendrecv). The party never reads our new SDP's port: it goes on
        # sending where it did, 3 s of a 400 Hz tone in all.
        c = Call(self)
        party = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(party.close)
        party.bind(("127.0.0.1", 0))

        def start(direction):
            sdp = rtp.sdp(party.getsockname()[1]).replace("a=sendrecv", direction)
            c.ctl.send("StreamStartData", {"m_name": "call", "m_localSdp": local_sdp(), "m_remoteSdp": sdp})

        start("a=sendrecv")
        port = engine_port(self, c.engine.wait_log("AddStream 'call'"), "call")
        tone = audio.ulaw_encode(audio.tone(400, 3.0, 8000, rtp.TONE_AMPLITUDE))
        t0 = time.monotonic()
        restarts = {50: "a=sendonly", 100: "a=sendrecv"}
        late = []  # how late each packet left (s): a loaded machine holds this sender back
        for i in range(150):
            time.sleep(max(0.0, t0 + 0.02 * i - time.monotonic()))
            if i in restarts:
                c.ctl.send("StreamStopData", {"m_name": "call"})
                start(restarts[i])
            late.append(time.monotonic() - t0 - 0.02 * i)
            party.sendto(struct.pack("!BBHII", 0x80, 0, 7000 + i, 160 * i, 0x9A27) + tone[160 * i:160 * (i + 1)],
                         ("127.0.0.1", port))
        log = c.finish()
        self.assertEqual([port] * 3, [int(p) for p in re.findall(r"Stream 'call' transport RTP [0-9.]+:(\d+)", log)])
        # Each of the three streams took the party's packets, none as a stranger's.
        stats = re.findall(r"Stream 'call' statistics: rx=(\d+) .* strangers=(\d+) ", log)
        self.assertEqual(3, len(stats), stats)
        self.assertTrue(all(int(rx) > 0 and strangers == "0" for rx, strangers in stats), stats)
        # 10 ms blocks of the speaker from the tone's first, two a packet give or take the
        # buffer's delay: each restart's own gap (the old stream's buffer goes with it,
        # the new one fills again) lasts at most 100 ms. Elsewhere the party is heard but
        # for a tenth: a loaded machine may hold a packet back here or in the engine now
        # and then, which the buffer conceals (a port the party no longer reaches would
        # leave two thirds unheard). A gap where this sender was held back says nothing.
        spk, rate, _ = audio.read_wav(c.engine.speaker_wav, partial=False)
        heard = [audio.has_tone(b, rate, 400) for b in audio.blocks(spk, rate // 100)]
        self.assertIn(True, heard)
        first = heard.index(True)
        span = heard[first:first + 290]
        gaps = []
        for i, h in enumerate(span):
            if not h:
                if gaps and gaps[-1][1] == i:
                    gaps[-1][1] = i + 1
                else:
                    gaps.append([i, i + 1])
        held = [i for i, d in enumerate(late) if d > 0.03]
        excused = [g for g in gaps if any(2 * i - 20 <= g[1] and g[0] <= 2 * i + 20 + late[i] * 100 for i in held)]
        gaps = [g for g in gaps if g not in excused]
        why = "gaps (10 ms blocks from the tone's first): %s; while this sender was held back: %s" % (gaps, excused)
        windows = [(2 * r - 20, 2 * r + 20) for r in restarts]
        for lo, hi in windows:
            self.assertLessEqual(sum(min(g[1], hi) - max(g[0], lo) for g in gaps if g[0] < hi and lo < g[1]), 10, why)
        others = sum(g[1] - g[0] for g in gaps if not any(g[0] < hi and lo < g[1] for lo, hi in windows))
        self.assertLessEqual(others, len(span) // 10, why)

    def test_hold_sends_nothing_and_an_ipv6_peer_or_a_host_name_is_a_create_error(self):
        c = Call(self)
        held = c.rtp_peer()
        c.ctl.send("StreamStartData", {"m_name": "held", "m_localSdp": local_sdp(),
                                       "m_remoteSdp": rtp.sdp(held.port).replace("c=IN IP4 127.0.0.1",
                                                                                 "c=IN IP4 0.0.0.0")})
        c.ctl.send("StreamStartData", {"m_name": "v6", "m_localSdp": local_sdp(),
                                       "m_remoteSdp": rtp.sdp(5000, host="::1").replace("IN IP4", "IN IP6")})
        c.ctl.send("StreamStartData", {"m_name": "named", "m_localSdp": local_sdp(),
                                       "m_remoteSdp": rtp.sdp(5000).replace("c=IN IP4 127.0.0.1",
                                                                            "c=IN IP4 localhost")})
        log = c.engine.wait_log("Stream 'named' create error")
        self.assertIn("AddStream 'held'", log)
        self.assertIn("Remote address [::1]:5000 cannot be reached", log)
        # A host name is no address: the stream is refused (PJMEDIA_EINVALIDIP), not resolved.
        self.assertRegex(log, r"Stream 'named' create error: Exception \n\|\|\|\|>>>\n\|\|\|\|stream info creation fail")
        # The engine goes on: another stream carries the microphone, and meanwhile the
        # held party got nothing.
        peer = c.rtp_peer()
        c.start("b", peer)
        wait_run(peer, toned(MIC_HZ), 50)
        self.assertEqual([], [(p.seq, p.src) for p in held.packets()])
        c.finish()

class EchoCancellerStart(unittest.TestCase):
    def test_near_end_is_heard_while_the_far_end_plays_from_the_start(self):
        # The file backend has no echo path: the microphone's tone must reach the peer
        # while the peer's tone, near its pitch, plays from the call's first packet (the
        # canceller's default start held the microphone down for 6 s). Noise
        # cancellation would take a steady tone for noise.
        c = Call(self, config="HV_DelayExit = 0\nNoiseCancellation = false\n")
        peer = c.rtp_peer(700)
        c.start("x", peer)
        c.engine.wait_log("AddStream 'x'")
        wait_until(lambda: peer.sent, "the peer's first packet")
        start = peer.sent[0][0]
        peer.wait_packets(150, since=start + 0.3)
        got = peer.packets(since=start + 0.3)[:150]
        toned_share = sum(1 for p in got if toned(MIC_HZ)(p)) / len(got)
        self.assertGreater(toned_share, 0.9)
        c.finish()


if __name__ == "__main__":
    e2e.main()
