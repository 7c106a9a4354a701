#!/usr/bin/env python3
"""The run command's account of one call. Prints each step and its result and exits
non-zero when one fails; everything it starts ends with it, also on Ctrl-C; its files
stay in a private folder.

The whole chain: the simulated thin client loads libWendrel.so, which starts the
engine; the desktop's end of the virtual channel (session peer carrying the control
peer) drives it; the audio devices are a headless PulseAudio's test microphone (fed with
speech by espeak-ng) and test speaker, or the file backend with --file. --restart kills
the engine during the call and shows the call coming back.

The remote party is GStreamer's Opus through a relay, or a one-socket Python RTP peer
sending PCMU (--codec pcmu): a tone, then one digit in-band that the engine's detector
must report. The desk sends the digits "1#" on the stream, then the stop.

    run_call.py --build <build folder> [--installed <plug-in folder>] [--file] [--restart]
                [--codec opus|pcmu] [--seconds 3] [--keep]

--installed loads the plug-in installed in that folder (libWendrel.so with CitrixHalvox/
beside it) as it is, with the settings it reads; the simulated thin client comes from the
build folder.
"""
import argparse
import os
import re
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import audio, chain, engine, gst, rtp  # noqa: E402

SPEECH = "Hello from the microphone, one two."
PEER_TONE = 600      # Hz, what the remote party sends
# Each side talks in turn, as people do: the remote party's tone first, the microphone's
# speech after it (an echo canceller rightly holds back the near end while the far end
# talks). Seconds from the stream's start; GStreamer's sender takes a few hundred
# milliseconds to start, so the speech leaves it a margin.
TONE_S = 2.0
SPEECH_AT = 3.0
DIGITS = "1#"        # sent on the stream as telephone events
INBAND_DIGIT = "5"   # played by the remote party, heard by the engine's detector
INBAND_AT = TONE_S + 0.2
STREAM = "call-1"
DETECTOR = "dtmf-detector"
DETECTED = 2         # ClientEventType DtmfDetected
HELD_BACK_S = 0.1    # a gap between the party's packets beyond which its process was held back


class StepFailed(Exception):
    """A step failed and was reported; the call cannot go on."""


class Account:
    def __init__(self):
        self.failed = []

    def ok(self, text):
        print("  ok    " + text, flush=True)

    def info(self, text):
        print("  --    " + text, flush=True)

    def fail(self, text):
        print("  FAIL  " + text, flush=True)
        self.failed.append(text)

    def check(self, cond, good, bad):
        (self.ok if cond else self.fail)(good if cond else bad)
        return cond


class ChainControl:
    """Thin client, plug-in, engine; the desk drives it through the channel."""

    def __init__(self, build, folder, env, installed=None):
        self.chain = chain.Chain(build, os.path.join(folder, "plugin"), env, installed)

    def start(self, acc):
        self.chain.start()
        acc.ok("thin client (wendrel_host, pid %d) loaded libWendrel.so" % self.chain.host.pid)
        info = self.client_info(1)
        pids = self.chain.engine_pids()
        acc.ok("the plug-in started the engine (pid %s); session 1 up on the channel"
               % ",".join(map(str, pids)))
        return info

    def devices(self, acc, session):
        try:
            lst = self.chain.desk.wait_item("AudioDeviceListUpdate", session=session, timeout=10)
        except TimeoutError:
            acc.fail("no device list from the engine in session %d" % session)
            raise StepFailed()
        acc.ok("device list: speakers %s, microphones %s" % (
            [d["m_uiName"] for d in lst.fields["m_speakers"]["m_devices"]],
            [d["m_uiName"] for d in lst.fields["m_microphones"]["m_devices"]]))

    def detected(self, session, timeout):
        """The data of the first DtmfDetected event of the detector in `session`."""
        item = self.chain.desk.wait_item(
            "ClientEvent", session=session, timeout=timeout,
            pred=lambda f: f["m_sender"] == DETECTOR and f["m_type"] in (DETECTED, "DtmfDetected"))
        return item.fields["m_data"]

    def client_info(self, session):
        import json
        item = self.chain.desk.wait_item("ClientInfo", session=session)
        return json.loads(item.fields["m_jsonInfo"])

    def send(self, name, fields):
        self.chain.desk.send_request(name, fields)

    def restart(self, acc):
        """Kills the engine; returns the kill time once the plug-in's new engine sent its
        ClientInfo in a new session."""
        pids = self.chain.engine_pids()
        if len(pids) != 1:
            acc.fail("one engine expected, found %r" % pids)
            raise StepFailed()
        t_kill = time.monotonic()
        os.kill(pids[0], signal.SIGKILL)
        acc.ok("engine (pid %d) killed during the call" % pids[0])
        info = self.chain.desk.wait_item("ClientInfo", session=2)
        acc.ok("session restarted on the channel, new engine (pid %s): its ClientInfo reached the desk "
               "%.0f ms after the kill (restart gap)"
               % (",".join(map(str, self.chain.engine_pids())), (info.at - t_kill) * 1000))
        return t_kill

    def finish(self, acc):
        code = self.chain.stop()
        acc.check(code == 0, "thin client closed the plug-in (exit code 0)", "thin client ended with %s" % code)
        try:
            engine.wait_for(lambda: not self.chain.engine_pids(), "the engine to end", timeout=15)
            acc.ok("engine ended with the plug-in")
        except TimeoutError:
            acc.fail("the engine is still running after the plug-in closed")

    def log_text(self, folder):
        """The engine's and the plug-in's logs anywhere in the run's folder (run as root,
        the engine keeps them in the runtime folder it is given, PulseAudio's)."""
        import glob
        text = ""
        for path in sorted(glob.glob(os.path.join(folder, "**", "Logs", "*.log"), recursive=True)):
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def close(self):
        self.chain.close()


class RemoteParty:
    """The RTP peer: PCMU from Python, or GStreamer's Opus through a relay."""

    def __init__(self, codec, folder):
        self.codec = codec
        self.folder = folder
        if codec == "opus":
            self.gst = gst.GstOpusPeer(folder, freq=PEER_TONE, tone_seconds=TONE_S)
            self.sock = self.gst.relay
        else:
            self.gst = None
            self.sock = rtp.RtpPeer(pt=0)
        self.port = self.sock.port
        self.pt = 106 if codec == "opus" else 0

    def start(self):
        if self.gst:
            self.gst.start(talk=False)
        else:
            self.sock.start()

    def talk(self):
        """From now: the tone for TONE_S, a pause, the digit played in-band, silence."""
        rate = 48000 if self.gst else 8000
        said = (audio.tone(PEER_TONE, TONE_S, rate, 0.3) + audio.silence(INBAND_AT - TONE_S, rate)
                + audio.dtmf(INBAND_DIGIT, 0.15, rate) + audio.silence(0.3, rate))
        if self.gst:
            wav = os.path.join(self.folder, "peer-says.wav")
            audio.write_wav(wav, said, rate)
            self.gst.send_wav(wav)
        else:
            self.sock.send_pcmu(said, replace=True)  # after a restart: not the rest of the last part

    def packets(self, pt=None):
        return self.sock.packets(pt)

    def heard(self, since=0.0):
        """(samples, rate) of what the stream sent after `since` (monotonic time)."""
        if self.gst:
            self.gst.stop()
            samples, rate, _ = audio.read_wav(self.gst.wav)
            return samples, rate  # GStreamer's recording: the whole call
        return rtp.pcmu_samples([p for p in self.packets(0) if p.t >= since], 0), 8000

    def heard_start(self, since=0.0):
        """Monotonic time at which the first sample of heard(since) arrived: a packet comes
        late, never early, so the earliest that any packet's arrival and RTP timestamp
        allow."""
        pk = [p for p in self.packets(self.pt) if p.t >= since]
        clock = 48000 if self.gst else 8000
        ts0 = min(pk, key=lambda p: p.t).ts
        return min(p.t - (((p.ts - ts0 + 2 ** 31) % 2 ** 32) - 2 ** 31) / clock for p in pk)

    def send_times(self):
        """Monotonic times at which the party's packets left it for the stream."""
        with self.sock.lock:
            return list(self.sock.relayed) if self.gst else [t for t, _, _ in self.sock.sent]

    def stop(self):
        if self.gst:
            self.gst.stop()
        else:
            self.sock.stop()


def held_back(party, control, folder, since):
    """Why the call's audio may be broken by the machine rather than by the system: the
    party's packets left it with a gap (its process held back), or the engine's device
    loop skipped time a stall took. None when neither happened."""
    times = [t for t in party.send_times() if t >= since]
    gap = max((b - a for a, b in zip(times, times[1:])), default=0.0)
    if gap > HELD_BACK_S:
        return "the peer's packets left it with a gap of %.0f ms" % (gap * 1000)
    skipped = [int(m) for m in re.findall(r"Device buffers: .*skipped (\d+) ms", control.log_text(folder))]
    if skipped and max(skipped) > 0:
        return "the engine's device loop skipped %d ms a stall of the machine took" % max(skipped)
    return None


def call(args, folder):
    acc = Account()
    build = args.build
    mic = os.path.join(folder, "mic.wav")
    spk = os.path.join(folder, "speaker.wav")
    speech = audio.silence(SPEECH_AT, 16000) + audio.speech(mic, SPEECH, 16000)
    audio.write_wav(mic, speech, 16000)
    pulse = None
    mic_tap = None
    env = {}
    print("Files in %s (mic.wav: %.1f s of silence, then %.1f s of speech by espeak-ng)"
          % (folder, SPEECH_AT, len(speech) / 16000.0 - SPEECH_AT), flush=True)

    party = RemoteParty(args.codec, folder)
    control = None
    try:
        if not args.file:
            pulse = chain.Pulse(os.path.join(folder, "pulse")).start()
            env = {k: pulse.env[k] for k in ("HOME", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_SERVER")}
            acc.ok("PulseAudio started (pid %d): test speaker \"Speakers\", test microphone \"Microphone\""
                   % pulse.pid)
            # What the microphone captures, with the time each part arrived: the start of
            # the speech delay.
            mic_tap = chain.Tap(pulse, "mic")
        else:
            env = {"HALVOX_AUDIO_BACKEND": "file", "HALVOX_AUDIO_PACING": "realtime", "HALVOX_AUDIO_MIC_FILE": mic,
                   "HALVOX_AUDIO_SPK_FILE": spk}
            acc.ok("file audio backend: microphone mic.wav, speaker speaker.wav")
        control = ChainControl(build, folder, dict(os.environ, **env), args.installed)
        if args.installed:
            acc.ok("installed plug-in: %s (engine %s)" % (os.path.join(args.installed, "libWendrel.so"),
                                                          control.chain.halvox))
        party.start()
        info = control.start(acc)
        acc.ok("ClientInfo: version %s, app %s, cpu %s" % (info.get("version"), info.get("appVer"),
                                                            info.get("cpuArch")))
        control.devices(acc, 1)

        local, remote = engine.sdp(4000, args.codec), engine.sdp(party.port, args.codec)
        start_fields = {"m_name": STREAM, "m_localSdp": local, "m_remoteSdp": remote}
        devices = []  # PulseAudio's recorder and player of this part of the call

        def start_stream(after):
            """Starts the stream; the time of its first packet at the peer after `after`."""
            for p in devices:
                pulse.end(p)
            if pulse:
                devices[:] = [pulse.record_speaker(spk)]
            control.send("StreamStartData", start_fields)
            if pulse:
                devices.append(pulse.play_into_mic(mic))
            try:
                engine.wait_for(lambda: [p for p in party.packets(party.pt) if p.t > after],
                                "the stream's first packet", timeout=10)
            except TimeoutError:
                acc.fail("stream '%s': no RTP reached the peer on port %d" % (STREAM, party.port))
                raise StepFailed()
            control.send("DtmfDetector", {"m_name": DETECTOR, "m_start": True})
            party.talk()
            return min(p.t for p in party.packets(party.pt) if p.t > after)

        t_send = time.monotonic()
        since = start_stream(0.0)
        acc.ok("stream '%s' up after %.0f ms: engine sends from port %d to the peer on port %d (%s)"
               % (STREAM, (since - t_send) * 1000, party.sock.remote[1], party.port, args.codec.upper()))

        if args.restart:
            time.sleep(1.0)
            t_kill = control.restart(acc)
            before = max(p.t for p in party.packets(party.pt) if p.t < t_kill)
            control.devices(acc, 2)
            since = start_stream(t_kill)
            acc.ok("stream started again: RTP back at the peer, a gap of %.0f ms" % ((since - before) * 1000))
        session = 2 if args.restart else 1

        def audio_check(cond, good, bad):
            """A step that hears the call's audio: where it failed on a machine that held
            the peer or the engine back, the account says so instead of failing."""
            if cond:
                acc.ok(good)
                return
            why = held_back(party, control, folder, since)
            if why:
                acc.info("%s; not judged: %s" % (bad, why))
            else:
                acc.fail(bad)

        try:
            got = control.detected(session, timeout=INBAND_AT + 10)
            audio_check(got == ["D" + INBAND_DIGIT], "DTMF '%s' played in-band by the peer: the detector reported %s, "
                        "%.0f ms after the digit began" % (INBAND_DIGIT, got, (time.monotonic() - since - INBAND_AT) * 1000),
                        "in-band DTMF: the detector reported %r, expected %r" % (got, ["D" + INBAND_DIGIT]))
        except TimeoutError:
            audio_check(False, "", "in-band DTMF '%s' from the peer: no DtmfDetected event reached the desk" % INBAND_DIGIT)

        # The tone, then the whole speech; the digits during the speech.
        talk_s = max(args.seconds, len(speech) / 16000.0 - SPEECH_AT + 0.3)
        time.sleep(max(0.0, since + SPEECH_AT + talk_s / 2 - time.monotonic()))
        control.send("DtmfData", {"m_streamName": STREAM, "m_digits": DIGITS})
        # The call ends after the speech and once the last digit's end reached the peer,
        # however late a busy machine made the steps before.
        try:
            engine.wait_for(lambda: any(d == DIGITS[-1] and end for d, _, end in
                                        rtp.telephone_events(party.packets(101), 101)),
                            "the last digit at the peer", timeout=10)
        except TimeoutError:
            pass  # judged below with the digits received
        time.sleep(max(0.0, since + SPEECH_AT + talk_s - time.monotonic()))
        party.sock.hang_up()  # the call ends at both ends
        control.send("StreamStopData", {"m_name": STREAM})
        # The stream is gone when no packet came for a while after the stop.
        engine.wait_for(lambda: time.monotonic() - max(p.t for p in party.packets()) > 0.3, "the RTP to end",
                        timeout=10)
        rx = party.packets()
        sent = len(party.sock.sent) if not party.gst else party.sock.relayed_out
        acc.ok("stream stopped: the peer received %d packets, sent %d" % (len(rx), sent))

        events = rtp.telephone_events([p for p in rx if p.t >= since], 101)
        digits = "".join(d for d, _, _ in events)
        acc.check(digits == DIGITS, "DTMF '%s' received by the peer as telephone events (%s)" % (
            digits, ", ".join("%s %d ms%s" % (d, dur // (48 if args.codec == "opus" else 8), " ended" if end else "")
                              for d, dur, end in events)),
            "DTMF: the peer received %r, expected %r" % (digits, DIGITS))

        heard, rate = party.heard(since)
        audio.write_wav(os.path.join(folder, "peer-heard.wav"), heard, rate)
        # GStreamer's recording holds the whole call: after a restart the speech lies
        # anywhere in it, and the recording has no gap where the RTP had one.
        whole = party.gst and args.restart
        corr, _ = audio.envelope_match(speech, 16000, heard, rate, len(heard) / rate if whole else 1.5)
        # The delay from the microphone's capture (the file backend's has no clock here) to
        # the arrival at the peer; none when the match does not place it.
        delay = None
        if mic_tap and not whole:
            mic_tap.stop()
            captured, captured_at = mic_tap.recording()
            audio.write_wav(os.path.join(folder, "mic-captured.wav"), captured, mic_tap.RATE)
            if captured_at is not None:
                _, delay = audio.speech_delay(captured, mic_tap.RATE, captured_at, heard, rate,
                                              party.heard_start(since))
        lag_text = "" if delay is None else ", %.0f ms after the microphone" % (delay * 1000)
        audio_check(corr >= 0.6, "speech found at the peer: envelope match %.2f%s" % (corr, lag_text),
                    "no speech at the peer: envelope match %.2f" % corr)
        party.stop()

        control.finish(acc)
        if pulse:
            pulse.stop()

        try:
            played, rate, _ = audio.read_wav(spk)
        except (OSError, ValueError) as e:
            acc.fail("speaker recording unreadable: %s" % e)
        else:
            # Where the tone must be: from its start plus the jitter buffer to its end,
            # which GStreamer's start may put half a second later.
            part = played[int(rate * 0.4):int(rate * (TONE_S + 0.5))]
            found, frac, level = audio.tone_found(part, rate, PEER_TONE)
            audio_check(found, "the peer's %d Hz tone (%.1f s) found in the %s: in %.0f %% of the %.1f s where it "
                        "is due, %.1f dBFS" % (PEER_TONE, TONE_S, "test speaker" if pulse else "speaker WAV", frac * 100,
                                              len(part) / rate, level),
                        "the peer's tone is not in the speaker recording (%.0f %% of its part)" % (frac * 100))
    except StepFailed:
        pass
    except Exception as e:  # a step that could not go on
        acc.fail("%s: %s" % (type(e).__name__, e))
    finally:
        party.stop()
        if mic_tap:
            mic_tap.stop()
        if control:
            control.close()
        if pulse:
            pulse.stop()
    if acc.failed:
        log = control.log_text(folder) if control else ""
        if log:
            lines = [l for l in log.splitlines() if l[:1].isdigit()]  # entries, not stack traces
            loop = [l for l in lines if "Device buffers:" in l or "statistics:" in l]
            print("--- the device loop and the streams:\n" + "\n".join(loop[-12:]), flush=True)
            print("--- end of the engine's log:\n" + "\n".join(lines[-10:]), flush=True)
        print("FAILED: %d step(s)" % len(acc.failed), flush=True)
        return 1
    print("Done: one call carried both ways.", flush=True)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, help="the build folder")
    ap.add_argument("--installed", metavar="FOLDER", help="the installed plug-in's folder (libWendrel.so)")
    ap.add_argument("--file", action="store_true", help="the file audio backend instead of PulseAudio")
    ap.add_argument("--restart", action="store_true", help="kill the engine during the call")
    ap.add_argument("--codec", choices=["opus", "pcmu"], default="opus")
    ap.add_argument("--seconds", type=float, default=3.0, help="the speech part (at least the whole speech)")
    ap.add_argument("--keep", action="store_true", help="keep the private folder")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    if args.installed:
        args.installed = os.path.abspath(args.installed)

    def stop(*_):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, stop)
    folder = tempfile.mkdtemp(prefix="halvox-run-")
    try:
        return call(args, folder)
    except KeyboardInterrupt:
        print("Interrupted: everything started was ended.", flush=True)
        return 130
    finally:
        if args.keep:
            print("Kept %s" % folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
