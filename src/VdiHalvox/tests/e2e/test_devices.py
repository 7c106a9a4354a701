#!/usr/bin/env python3
"""Devices through the engine program: a copy in a private folder on a private headless
PulseAudio server (or the null audio backend), the Python control peer as the
softphone's server and a Python RTP peer as the remote party.

    test_devices.py --halvox <path of CitrixHalvox/Halvox>
"""
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools"))
from harness import audio, e2e, engine, rtp  # noqa: E402
import hvpeer  # noqa: E402  (on the path through harness.e2e)
import pulseserver  # noqa: E402

PATIENCE = 30.0  # seconds; only a hang reaches it
LOCAL_PORT = 4000


class Softphone:
    """The engine connected to the control peer; every message it sent is kept."""

    def __init__(self, testcase, pulse=None, backend=None, config="HV_DelayExit = 0\n", mic_wav=None):
        self.engine = engine.Engine(e2e.halvox(), config=config, mic_wav=mic_wav)
        testcase.addCleanup(self.engine.close)
        self.engine.env.pop("HALVOX_AUDIO_BACKEND", None)
        if pulse:
            self.engine.env.update(pulse.client_vars())
        if backend:
            self.engine.env["HALVOX_AUDIO_BACKEND"] = backend
        self.pulse = pulse
        self.peer = hvpeer.Peer()
        testcase.addCleanup(self.peer.close)
        self.engine.start(self.peer.port)
        self.peer.accept(timeout=PATIENCE)
        self.testcase = testcase
        self.received = []

    def next(self, name, timeout=PATIENCE):
        """The next message of that name (the others are kept in received)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                item = self.peer.receive(timeout=max(0.01, deadline - time.monotonic()))
            except TimeoutError:
                raise TimeoutError("no %s; got %r" % (name, self.names())) from None
            if item is None:
                raise AssertionError("the engine closed the link waiting for %s" % name)
            if not isinstance(item, hvpeer.Packet):
                continue
            self.received.append(item)
            if item.name == name:
                return item.fields

    def settle(self):
        """Takes the device list and the volume the engine sends on connect."""
        self.next("AudioDeviceListUpdate")
        self.next("DevVolume")

    def rtp_peer(self):
        """A remote party that only listens, stopped at the test's end."""
        peer = rtp.RtpPeer(send=False, follow=False).start()
        self.testcase.addCleanup(peer.stop)
        return peer

    def start_call(self, peer=None):
        """A call with `peer` (by default a new listening one); returns the peer."""
        peer = peer or self.rtp_peer()
        self.send("StreamStartData", {"m_name": "call-1", "m_localSdp": rtp.sdp(LOCAL_PORT),
                                      "m_remoteSdp": rtp.sdp(peer.port)})
        return peer

    def packets(self, peer, n, **kw):
        """peer.wait_packets; a time-out shows what the call had: where the peer was
        reached from, the sound server's state and the engine's log."""
        try:
            return peer.wait_packets(n, timeout=PATIENCE, **kw)
        except TimeoutError as e:
            server = self.pulse.describe() if self.pulse else ""
            raise AssertionError("%s (%d in all, %d from another address); the sound server:\n%s"
                                 "the engine's log ends:\n%s" % (e, len(peer.packets()), peer.foreign, server,
                                                                engine.without_stacks(self.log())[-6000:])) from None

    def names(self):
        return [p.name for p in self.received]

    def send(self, name, fields):
        self.peer.send(name, fields)

    def set_devices(self, mic, spk):
        self.send("SetAudioDeviceRequest", {"m_microphone": {"m_pjName": "", "m_uiName": mic},
                                            "m_speaker": {"m_pjName": "", "m_uiName": spk}})

    def log(self):
        return self.engine.log_text()

    def wait_log(self, needle, count=1):
        return self.engine.wait_log(needle, timeout=PATIENCE, count=count)


def ui_names(lst):
    return [d["m_uiName"] for d in lst["m_devices"]]


class OnPulseAudio(unittest.TestCase):
    def setUp(self):
        self.pulse = pulseserver.PulseServer()
        self.addCleanup(self.pulse.close)

    def connect(self, config="HV_DelayExit = 0\n"):
        s = Softphone(self, pulse=self.pulse, config=config)
        s.next("ClientInfo")
        return s

    def call_on_speaker(self, speaker):
        """A connected softphone whose call runs on that speaker (its first 10 packets
        came); the softphone and the call's listening peer."""
        s = self.connect()
        s.settle()
        s.set_devices("Microphone", speaker)
        self.assertEqual(speaker, s.next("DevVolume")["m_deviceName"])
        peer = s.start_call()
        s.packets(peer, 10)
        return s, peer

    def test_lists_on_connect_then_volume(self):
        s = self.connect()
        lists = s.next("AudioDeviceListUpdate")
        self.assertEqual(["ClientInfo", "AudioDeviceListUpdate"], s.names())
        spk, mic = lists["m_speakers"], lists["m_microphones"]
        # The server's default comes first in the media core's order.
        self.assertEqual(["Speakers", "MicFeed"], ui_names(spk))
        self.assertEqual(0, spk["m_default"])
        self.assertFalse(spk["m_input"])
        self.assertEqual(["Microphone"], ui_names(mic))
        self.assertEqual(0, mic["m_default"])
        self.assertTrue(mic["m_input"])
        vol = s.next("DevVolume")
        self.assertEqual((1, "Speakers"), (vol["m_deviceType"], vol["m_deviceName"]))

    def test_set_audio_device_requests(self):
        s = self.connect()
        s.settle()
        # The current names: nothing happens.
        s.set_devices("Microphone", "Speakers")
        s.wait_log("OnSetAudioDevice skipped. Device name is same.")
        # Another speaker: a switch, reported by the volume of the new speaker.
        s.set_devices("Microphone", "MicFeed")
        self.assertEqual("MicFeed", s.next("DevVolume")["m_deviceName"])
        s.wait_log("HotSwitchDev to sys mic:'Microphone', spk:'MicFeed'")
        # An unknown name: the default device, whose name becomes current.
        s.set_devices("Microphone", "Nowhere")
        self.assertEqual("Speakers", s.next("DevVolume")["m_deviceName"])
        s.set_devices("Microphone", "Speakers")
        s.wait_log("OnSetAudioDevice skipped. Device name is same.", count=2)
        # A request never resends the lists.
        self.assertEqual(1, s.names().count("AudioDeviceListUpdate"))

    def test_request_before_the_connect_work(self):
        # Sent at once: whichever runs first, the requested speaker is the one in use.
        s = Softphone(self, pulse=self.pulse)
        s.set_devices("Microphone", "MicFeed")
        s.next("ClientInfo")
        self.assertEqual("AudioDeviceListUpdate", s.peer.receive(timeout=PATIENCE).name)
        names = [s.next("DevVolume")["m_deviceName"]]
        if names[-1] != "MicFeed":
            names.append(s.next("DevVolume")["m_deviceName"])
        self.assertEqual("MicFeed", names[-1])
        log = s.wait_log("HotSwitchDev complete.", count=len(names))
        self.assertIn("spk:'MicFeed'", log[log.rindex("HotSwitchDev to sys"):])

    def test_only_mic_mode(self):
        if self.pulse.pipewire():
            self.skipTest("PipeWire offers a dummy output while no speaker exists: no only-mic mode there")
        # A microphone of its own, so that both speakers can go.
        self.pulse.add_source("solo", "SoloMic")
        self.pulse.pactl("set-default-source", "solo")
        s = self.connect()
        s.settle()
        for sink in ("spk", "micfeed"):
            for line in self.pulse.pactl("list", "short", "modules").stdout.splitlines():
                if "sink_name=%s " % sink in line + " ":
                    self.pulse.unload_module(int(line.split()[0]))
        lists = s.next("AudioDeviceListUpdate")
        while ui_names(lists["m_speakers"]):  # the two unloads may come as two changes
            lists = s.next("AudioDeviceListUpdate")
        self.assertEqual(-1, lists["m_speakers"]["m_default"])
        s.wait_log("Only mic mode not supported!")

    def test_volume_request_and_outside_change(self):
        s = self.connect()
        s.settle()
        peer = s.start_call()
        s.packets(peer, 5)
        ours = [x for x in self.pulse.streams("sink-inputs") if x["pid"] == s.engine.proc.pid]
        self.assertEqual(1, len(ours), self.pulse.streams("sink-inputs"))
        s.send("DevVolume", {"m_deviceType": 1, "m_deviceName": "Speakers", "m_deviceVolume": 0.4})
        vol = s.next("DevVolume")
        self.assertAlmostEqual(0.4, vol["m_deviceVolume"], places=2)
        self.assertEqual(40, [x for x in self.pulse.streams("sink-inputs") if x["pid"] == s.engine.proc.pid][0]["volume"])
        # Types without a volume and values that are no number are refused, nothing changes.
        for kind, value in ((3, 0.1), (0, 0.1), (99, 0.1), (1, float("nan"))):
            s.send("DevVolume", {"m_deviceType": kind, "m_deviceName": "Speakers", "m_deviceVolume": value})
        s.wait_log("SetVolume failed", count=4)
        self.assertEqual(40, [x for x in self.pulse.streams("sink-inputs") if x["pid"] == s.engine.proc.pid][0]["volume"])
        # An outside change of our speaker stream.
        self.pulse.pactl("set-sink-input-volume", str(ours[0]["index"]), "70%")
        vol = s.next("DevVolume")
        self.assertAlmostEqual(0.7, vol["m_deviceVolume"], places=2)
        self.assertEqual("Speakers", vol["m_deviceName"])

    def test_hot_switch_during_a_call(self):
        s = self.connect()
        s.settle()
        peer = s.start_call()
        got = s.packets(peer, 5)[0]
        first, port = got.ssrc, got.src[1]
        s.send("GlobalState", {"m_muted": True, "m_micTrackiinkEnabled": True})
        s.wait_log("global state is changed, muted: true, MicTracking true")
        s.next("MicLevelTracking")

        index = self.pulse.add_sink("extra", "Extra")
        lists = s.next("AudioDeviceListUpdate")
        self.assertIn("Extra", ui_names(lists["m_speakers"]))
        # The list goes out after the old streams are gone. The restarted stream keeps
        # its port: the call's party goes on sending where it did.
        s.next("DevVolume")
        since = time.monotonic()
        after = s.packets(peer, 5, since=since, pred=lambda p: p.ssrc != first)
        self.assertEqual({port}, {p.src[1] for p in after})
        # Still muted after the switch: digital silence; tracking goes on.
        self.assertTrue(all(b == 0xFF for p in after for b in p.payload))
        log = s.wait_log("Restore state muted=true")
        switch = log.rindex("HotSwitchDev to sys mic:'Microphone', spk:'Speakers'")
        self.assertIn("Can`t enable MicTracking. Already enabled.", log[switch:])
        del s.received[:]
        s.next("MicLevelTracking")

        self.pulse.unload_module(index)
        lists = s.next("AudioDeviceListUpdate")
        self.assertNotIn("Extra", ui_names(lists["m_speakers"]))
        s.next("DevVolume")
        log = s.log()
        self.assertEqual(2, log.count("HotSwitchDev complete.") - 1)  # beside the one of the connect
        self.assertEqual(1, s.names().count("AudioDeviceListUpdate"))  # since the first switch
        self.assertIn("Restarts 1 streams and restore global state...", log)

    def test_speaker_switch_while_the_peer_talks_makes_before_it_breaks(self):
        # The speaker changes while the peer talks. The engine's switch is the server's
        # move of the playing stream (before, it tore the media down before the new
        # devices existed: 45-65 ms more silence, a new server stream and a new RTP
        # stream). Judged by what a loaded machine does not change: the same server
        # stream now on the new speaker, the same RTP stream without a packet left out.
        # Both speakers' monitors are recorded throughout, one recorder each, and the
        # silence from the last sound in one to the first in the other is shown beside
        # PulseAudio's own move of a playing stream: a real-time figure, which a machine
        # that holds the server back at either move lengthens (170 ms seen beside a
        # compile on the same two cores).
        if self.pulse.pipewire():
            self.skipTest("PipeWire's session manager may undo a client's move: the engine opens the playback anew there")
        rate, block = 16000, 16  # 1 ms blocks
        self.pulse.add_sink("one", "One")
        self.pulse.add_sink("two", "Two")
        paths = {}
        for sink in ("one", "two"):
            paths[sink] = os.path.join(self.pulse.dir, sink + ".raw")
            with open(paths[sink], "wb") as out:
                rec = subprocess.Popen(["parec", "--device=%s.monitor" % sink, "--rate=%d" % rate,
                                        "--format=s16le", "--channels=1", "--raw", "--latency-msec=10"],
                                       env=self.pulse.env(), stdout=out)
            self.addCleanup(rec.wait)
            self.addCleanup(rec.terminate)

        loud = {sink: [] for sink in paths}  # per 1 ms block of each recording: sound or not

        def blocks(sink):
            """The recording's blocks so far: sound (True) or not."""
            with open(paths[sink], "rb") as f:
                f.seek(len(loud[sink]) * block * 2)
                data = f.read()
            n = len(data) // 2 // block
            samples = struct.unpack("<%dh" % (n * block), data[:n * block * 2])
            loud[sink] += [max(samples[i:i + block]) > 1000 for i in range(0, n * block, block)]
            return loud[sink]

        def heard(sink, since, ms):
            """At least ms of sound in the recording since block `since`."""
            return sum(blocks(sink)[since:]) >= ms

        def quiet():
            """Both recordings end in 300 ms of silence: where they are now, both are
            past what was played before."""
            return all(len(blocks(k)) >= 300 and not any(loud[k][-300:]) for k in paths)

        def gap(since):
            """From the last sound in one to the first in two, since the blocks `since`."""
            last = max(i for i, on in enumerate(loud["one"]) if on and i >= since["one"])
            first = min(i for i, on in enumerate(loud["two"]) if on and i >= since["two"])
            return first - last

        def hole(since):
            """The longest silence inside the sound of either recording since `since`:
            what a machine's load alone (the server's underruns) costs a playing
            stream, which a move may meet as well. A stream's first 300 ms (its start
            fills the buffers) are left out."""
            longest = 0
            for k in paths:
                on = [i for i, x in enumerate(loud[k]) if x and i >= since[k]]
                on = [i for i in on if i >= on[0] + 300] if on else []
                longest = max([longest] + [b - a - 1 for a, b in zip(on, on[1:])])
            return longest

        # PulseAudio's own move of a playing stream.
        engine.wait_for(quiet, "the recordings")
        start = {k: len(loud[k]) for k in paths}
        wav = os.path.join(self.pulse.dir, "tone.wav")
        audio.write_wav(wav, audio.tone(600, 4.0, rate), rate)
        play = subprocess.Popen(["paplay", "--device=one", "--latency-msec=30", wav], env=self.pulse.env())
        self.addCleanup(play.wait)
        self.addCleanup(play.kill)
        engine.wait_for(lambda: heard("one", start["one"], 200), "the tone on one")
        ours = [x for x in self.pulse.streams("sink-inputs") if x["pid"] == play.pid]
        self.assertEqual(1, len(ours), self.pulse.streams("sink-inputs"))
        self.pulse.pactl("move-sink-input", str(ours[0]["index"]), "two")
        play.wait(timeout=PATIENCE)
        engine.wait_for(quiet, "the end of the tone")
        moved, slack = gap(start), hole(start)

        # The engine's switch, the same way.
        start = {k: len(loud[k]) for k in paths}
        s = self.connect()
        s.settle()
        s.set_devices("Microphone", "One")
        self.assertEqual("One", s.next("DevVolume")["m_deviceName"])
        peer = s.rtp_peer()
        peer.start_tone(600)
        s.start_call(peer)
        engine.wait_for(lambda: heard("one", start["one"], 500), "the call on one")
        before = [x["index"] for x in self.pulse.streams("sink-inputs") if x["pid"] == s.engine.proc.pid]
        asked = time.monotonic()
        s.set_devices("Microphone", "Two")
        self.assertEqual("Two", s.next("DevVolume")["m_deviceName"])
        answered = time.monotonic()
        engine.wait_for(lambda: heard("two", start["two"], 500), "the call on two")
        after = [(x["index"], x["device"]) for x in self.pulse.streams("sink-inputs") if x["pid"] == s.engine.proc.pid]
        two = [line.split("\t")[0] for line in self.pulse.pactl("list", "short", "sinks").stdout.splitlines()
               if line.split("\t")[1:2] == ["two"]]
        self.assertEqual([(before[0], int(two[0]))], after, "the same server stream, now on the new speaker")
        self.assertIn('Playback moved from "one" to "two"', s.log())
        s.send("StreamStopData", {"m_name": "call-1"})
        peer.hang_up()
        engine.wait_for(quiet, "the end of the call")
        switched, slack = gap(start), max(slack, hole(start))

        # The RTP stream around the switch: the same stream, no packet left out, no media
        # time skipped but what the device loop skipped when the machine held it back
        # (its statistics line says so).
        around = [p for p in peer.packets() if asked - 0.1 <= p.t <= answered + 0.2]
        pairs = list(zip(around, around[1:]))
        steps = [((b.ts - a.ts) & 0xFFFFFFFF) / 8.0 for a, b in pairs if a.ssrc == b.ssrc]
        arrivals = [(b.t - a.t) * 1000 for a, b in pairs]
        print("speaker silent %d ms longer than on PulseAudio's own move (%d against %d, the recordings' "
              "offset in both; the longest underrun while playing %d ms); RTP: the largest step %.0f ms "
              "of media, %.0f ms between arrivals" % (switched - moved, switched, moved, slack, max(steps), max(arrivals)))
        self.assertEqual(1, len({p.ssrc for p in around}), "the call's stream was made anew")
        self.assertEqual([1], sorted({(b.seq - a.seq) & 0xFFFF for a, b in pairs}))
        if max(steps) > 40:
            skipped = re.findall(r"Device buffers: .*skipped (\d+) ms", s.log())
            self.assertTrue(skipped and int(skipped[-1]) > 0, "media time left out at the switch")

    def test_switch_to_a_speaker_gone_from_the_server(self):
        # Asked for at once after it went, the speaker may still be in the engine's lists:
        # the move fails, or the name is unknown by then; either way the media are built
        # anew on the default speaker and the call goes on.
        self.pulse.add_sink("one", "One")
        index = self.pulse.add_sink("gone", "Gone")
        s, peer = self.call_on_speaker("One")
        self.pulse.unload_module(index)
        s.set_devices("Microphone", "Gone")
        while s.next("DevVolume")["m_deviceName"] != "Speakers":
            pass
        s.packets(peer, 25, since=time.monotonic())
        log = s.wait_log("Switching to resolved pj mic=Microphone spk=Speakers")
        self.assertIn("Restarts 1 streams and restore global state...", log)
        # PipeWire's pulse server (0.3.65) may crash as a client's streams close, and
        # the rebuild's open of the devices then fails on the way (logged with its
        # exception): the call must come back all the same, which the packets show.
        if not self.pulse.restarted():
            self.assertNotIn("Exception", log)

    def test_a_sound_server_that_crashed_and_came_back_carries_the_call_again(self):
        # A desktop's service manager starts a crashed sound server again (on PipeWire its
        # pulse server); every stream of the engine went with the old one. The call goes on
        # on the new server, on the devices it had (by name), from the same port, and the
        # softphone hears of the devices anew.
        s, peer = self.call_on_speaker("MicFeed")
        lists = s.names().count("AudioDeviceListUpdate")
        before = s.log()
        switches = before.count("HotSwitchDev complete.")
        back = self.pulse.crash_and_restart()
        got = s.packets(peer, 25, since=back)
        print("the call's packets came back %.0f ms after the new server answered" % ((got[0].t - back) * 1000))
        self.assertEqual(0, peer.foreign, "packets from another port")
        log = s.wait_log("HotSwitchDev complete.", count=switches + 1)
        after = log[len(before):]
        self.assertIn("Switching to resolved pj mic=Microphone spk=MicFeed", after)
        self.assertIn("Restarts 1 streams", after)
        self.assertEqual("MicFeed", s.next("DevVolume")["m_deviceName"])
        self.assertEqual(lists + 1, s.names().count("AudioDeviceListUpdate"))

    def stop_server(self):
        """SIGSTOP: the server stops answering; resume_server() or the test's end lets it go."""
        self.pulse.signal(signal.SIGSTOP)
        self.addCleanup(self.pulse.signal, signal.SIGCONT)
        return time.monotonic()

    def resume_server(self):
        self.pulse.signal(signal.SIGCONT)
        return time.monotonic()

    def test_device_switches_during_a_call_keep_its_packets_flowing(self):
        # A switch of the speaker (which moves the playback), then of the microphone, then of
        # both (which restart the device stream): the call's packets go on after a short gap,
        # at their rate (a device loop that waited for an idle sink to ask for data left
        # 2 s without any: a null sink as a server loads it by default, with rewinds,
        # renders 2 s ahead while idle; the backend's tests judge that loop on a sink that
        # never asks). The gap is the machine's pace too (a loaded server starts the new
        # streams late): shown, not judged; the rate after it is judged.
        self.pulse.add_source("second", "SecondMic")
        self.pulse.load_module("module-null-sink", "sink_name=plain", "sink_properties=device.description=Plain")
        s = self.connect()
        s.settle()
        peer = s.start_call()
        s.packets(peer, 50)
        for mic, spk in (("Microphone", "Plain"), ("SecondMic", "Plain"), ("Microphone", "Speakers")):
            with self.subTest(mic=mic, spk=spk):
                del s.received[:]
                asked = time.monotonic()
                s.set_devices(mic, spk)
                s.next("DevVolume")
                got = s.packets(peer, 150, since=asked - 0.2)
                times = [p.t for p in got]
                gaps = [(b - a, a) for a, b in zip(times, times[1:]) if b > asked]
                gap, at = max(gaps)
                # The whole second after it: a speaker that moves leaves no gap, and the
                # longest one may come late in what arrived so far.
                end = at + gap + 1.0
                engine.wait_for(lambda: peer.packets(since=end), "packets a second after the gap")
                after = [p for p in peer.packets(since=at + gap) if p.t < end]
                # The media time they carry (PCMU: 8000 a second): a machine that holds the
                # engine back makes it skip that time, which the RTP timestamps say; a loop
                # paced by a sink that asks late carries less time than it takes.
                media = (sum(min((b.ts - a.ts) & 0xFFFFFFFF, 16000) for a, b in zip(after, after[1:])) + 160) / 8000.0
                print("switch to %s/%s: the longest gap %.0f ms, %d packets (%.0f ms of media) in the second after it"
                      % (mic, spk, gap * 1000, len(after), media * 1000))
                self.assertGreaterEqual(media, 0.7)

    def test_stalled_sound_server_holds_up_no_request(self):
        # The sound server stops answering during a call (SIGSTOP): ending the call
        # releases the bridge, whose device thread waits on the server; the request
        # after it is still handled while the server is stopped.
        s = self.connect()
        s.settle()
        peer = s.start_call()
        s.packets(peer, 5)
        self.stop_server()
        s.send("StreamStopData", {"m_name": "call-1"})
        # The bridge goes a little after its last stream: the request that follows its
        # release is the one to answer.
        s.wait_log("going to kill bridge")
        sent = time.monotonic()
        s.send("GlobalState", {"m_muted": True, "m_micTrackiinkEnabled": False})
        # The server stays stopped until the answer came, however long a loaded machine
        # takes: an engine that waited for the server would never answer.
        s.engine.wait_log("global state is changed, muted: true", timeout=PATIENCE)
        print("GlobalState handled %.0f ms after it was sent" % ((time.monotonic() - sent) * 1000))
        # The server back: a new call carries audio again.
        self.resume_server()
        peer = s.start_call()
        s.packets(peer, 5)

    def test_stopped_server_answers_requests_and_the_switch_runs_when_it_is_back(self):
        # A call whose speaker then becomes MicFeed, whose monitor is the microphone: what
        # the peer sends, the engine plays, captures and sends back, so its RTP carries
        # the peer's tone only once audio flows both ways on the new devices. Noise
        # cancellation would take the steady looped tone for noise and remove it within
        # a second or two: whether the tone was seen first would depend on the machine.
        s = self.connect(config="HV_DelayExit = 0\nNoiseCancellation = false\n")
        s.settle()
        peer = rtp.RtpPeer(follow=False).start()
        self.addCleanup(peer.stop)
        peer.start_tone(1000)
        s.start_call(peer)
        s.packets(peer, 5)
        # The server stays stopped until every answer below came, however long a loaded
        # machine takes: an engine that waited for the server would never answer.
        self.stop_server()
        # A volume request: answered while the server is stopped, with the volume known
        # (the engine's last read, full volume).
        sent = time.monotonic()
        s.send("DevVolume", {"m_deviceType": 1, "m_deviceName": "Speakers", "m_deviceVolume": 0.4})
        vol = s.next("DevVolume", timeout=PATIENCE)
        self.assertEqual(("Speakers", 1.0), (vol["m_deviceName"], vol["m_deviceVolume"]))
        shown = "volume answered in %.0f ms" % ((time.monotonic() - sent) * 1000)
        # A switch of the speaker: answered as well, naming the speaker it will take; the
        # call goes on meanwhile.
        sent = time.monotonic()
        s.set_devices("Microphone", "MicFeed")
        vol = s.next("DevVolume", timeout=PATIENCE)
        self.assertEqual("MicFeed", vol["m_deviceName"])
        print("%s, switch answered in %.0f ms" % (shown, (time.monotonic() - sent) * 1000))
        s.engine.wait_log("the switch waits for it", timeout=PATIENCE)
        # A request behind them is not held up either.
        s.send("GlobalState", {"m_muted": False, "m_micTrackiinkEnabled": False})
        s.engine.wait_log("global state is changed, muted: false", timeout=PATIENCE)
        log = s.log()
        self.assertNotIn("No driver!", log)
        self.assertEqual(1, log.count("HotSwitchDev complete."))  # the connect's only
        # The server back: the switch runs, and the call's audio comes back both ways.
        resumed = self.resume_server()
        vol = s.next("DevVolume")
        self.assertEqual("MicFeed", vol["m_deviceName"])
        # The speaker alone changes: the call's stream goes on (the same SSRC).
        tone = lambda p: audio.has_tone(audio.ulaw_decode(p.payload), 8000, 1000)  # noqa: E731
        back = s.packets(peer, 5, since=resumed, pred=tone)
        print("the call's audio came back %.0f ms after the server resumed" % ((back[0].t - resumed) * 1000))
        log = s.wait_log("HotSwitchDev complete.", count=2)
        self.assertIn("The sound server answers again: the switch that waited runs", log)
        self.assertIn("Switching to resolved pj mic=Microphone spk=MicFeed", log)

    def test_a_stopped_sound_server_costs_the_call_no_burst(self):
        # The server stopped for 1.5 s during a call (SIGSTOP): once it runs again it
        # asks for all the time it missed. The engine skips that time (the RTP timestamp
        # jumps, as after a silence) instead of sending it late in one burst (79 packets,
        # 1.56 s of media, within 100 ms before), which a peer's jitter buffer drops.
        s = self.connect()
        s.settle()
        peer = s.start_call()
        s.packets(peer, 100)
        self.stop_server()
        time.sleep(1.5)
        resumed = self.resume_server()
        got = s.packets(peer, 100, since=resumed)
        # The packets in order of their sequence, from the last one before the stop on.
        allp = sorted(peer.packets(), key=lambda p: p.t)
        before = [p for p in allp if p.t < resumed - 1.0]
        seq = [before[-1]] + [p for p in allp if p.t >= resumed - 1.0]
        jump = max((b.ts - a.ts) & 0xFFFFFFFF for a, b in zip(seq, seq[1:]))
        burst = max(sum(1 for q in got if p.t <= q.t < p.t + 0.1) for p in got)
        # The packets sent after the resume that carry the stopped time: each one's media
        # time placed on the clock of the last packet before the stop. A machine that
        # holds the engine back after the resume delays later packets, which carry later
        # time, and they do not count.
        late = [p for p in got if seq[0].t + ((p.ts - seq[0].ts) & 0xFFFFFFFF) / 8000.0 < resumed - 0.1]
        print("RTP timestamp jump %.0f ms; %d packets of the stopped time after the resume; at most %d packets in "
              "100 ms after it" % (jump / 8.0, len(late), burst))
        self.assertGreaterEqual(jump, 8000 * 0.75)  # PCMU: 8000 a second; most of the 1.5 s
        self.assertLessEqual(len(late), 15)  # a catch-up of the sink's margin adds a few

    def test_long_latency_microphone_keeps_the_call_in_real_time(self):
        # A source of fixed, long latency (the server renders the sine source in 2 s
        # blocks) as the microphone: RTP keeps its 50 packets a second.
        if self.pulse.pipewire():
            self.skipTest("PipeWire's pulse server has no module-sine-source: no fixed long-latency source to try")
        self.pulse.load_module("module-sine-source", "source_name=sine", "rate=48000", "frequency=440")
        self.pulse.pactl("set-default-source", "sine")
        s = self.connect()
        s.settle()
        peer = s.start_call()
        first = s.packets(peer, 1)[0].t
        window = [p for p in s.packets(peer, 260, since=first) if p.t < first + 5.0]
        print("%d RTP packets in the call's first 5 s" % len(window))
        # 250 in real time; the loop paced by such a source made 80 to 110. The bound
        # sits between the two, far from both: a machine that holds the engine back a
        # whole second of the five still meets it (the real-time figure is the soak's).
        self.assertGreaterEqual(len(window), 175)

    def test_selected_microphone_removed(self):
        index = self.pulse.add_source("second", "SecondMic")
        s = self.connect()
        lists = s.next("AudioDeviceListUpdate")
        self.assertIn("SecondMic", ui_names(lists["m_microphones"]))
        s.set_devices("SecondMic", "Speakers")
        s.next("DevVolume")
        s.wait_log("Switching to resolved pj mic=SecondMic spk=Speakers")
        self.pulse.unload_module(index)
        s.next("AudioDeviceListUpdate")
        s.wait_log("HotSwitchDev to sys mic:'', spk:'Speakers'")
        s.wait_log("Switching to resolved pj mic=Microphone spk=Speakers")

    def test_mic_tracking(self):
        s = self.connect()
        s.settle()
        s.send("AgcCtrl", {"m_enable": False})
        s.wait_log("SetAgcEnable false")
        s.send("MicLevelTrackingEnable", {"m_enable": True})
        s.send("MicLevelTrackingEnable", {"m_enable": True})
        s.wait_log("Can`t enable MicTracking. Already enabled.")
        # A call runs the device: its levels reach the softphone, one in five frames' worth.
        s.start_call()
        for _ in range(3):
            level = s.next("MicLevelTracking")["m_level"]
            self.assertTrue(0 <= level <= 100, level)
        s.send("MicLevelTrackingEnable", {"m_enable": False})
        s.wait_log("Try EnableMicTracking false")


class OnFileBackend(unittest.TestCase):
    def test_tracking_series_of_a_constant_microphone(self):
        tmp = tempfile.TemporaryDirectory(prefix="halvox-mic-")
        self.addCleanup(tmp.cleanup)
        mic = os.path.join(tmp.name, "mic.wav")
        audio.write_wav(mic, [16384] * (16000 * 30), 16000)
        s = Softphone(self, backend="file", mic_wav=mic)
        s.next("ClientInfo")
        s.send("MicLevelTrackingEnable", {"m_enable": True})
        s.start_call()
        # The level step's series for this level is 0, 0, 22, 34, 41, 45, 47, 48, 49, 49, ...
        # of which the first of every five reaches the softphone.
        levels = [s.next("MicLevelTracking")["m_level"] for _ in range(3)]
        self.assertEqual([0, 45, 49], levels)


class OnNullBackend(unittest.TestCase):
    def test_volume_dummy(self):
        s = Softphone(self, backend="null")
        s.next("ClientInfo")
        lists = s.next("AudioDeviceListUpdate")
        # Without a watcher every media core name stands for itself, no default.
        self.assertEqual(-1, lists["m_speakers"]["m_default"])
        vol = s.next("DevVolume")
        self.assertEqual(-1.0, vol["m_deviceVolume"])
        s.send("DevVolume", {"m_deviceType": 1, "m_deviceName": "", "m_deviceVolume": 0.5})
        log = s.wait_log("SetVolume failed")
        self.assertIn("AudioDeviceVolume can`t be used.", log)
        self.assertIn("AudioDeviceWatcher can`t be used. Device switching on fly are not supported.", log)
        self.assertIn("Can`t create volume observer for ''", log)
        s.send("SetSpkDigitalLevel", {"m_level": 50})
        s.send("SetMicDigitalLevel", {"m_level": 50})
        s.wait_log("pjsua_conf_adjust_rx_level Level:50")
        self.assertIn("pjsua_conf_adjust_tx_level Level:50", s.log())


if __name__ == "__main__":
    e2e.main()
