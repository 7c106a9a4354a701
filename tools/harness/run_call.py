#!/usr/bin/env python3
"""The run command's account of one call. Prints each step and its result and exits
non-zero when one fails; everything it starts ends with it, also on Ctrl-C; its files
stay in a private folder.

Engine alone (default): the engine in a private folder on the file audio backend (its
microphone a WAV of speech made by espeak-ng, its speaker a WAV), the Python control
peer playing the softphone.

Whole chain (--chain): the simulated thin client loads libWendrel.so, which starts the
engine; the desktop's end of the virtual channel (session peer carrying the control
peer) drives it; the audio devices are a headless PulseAudio's test microphone (fed with
the speech) and test speaker, or the file backend with --file. --restart kills the
engine during the call and shows the call coming back.

The remote party is a one-socket RTP peer sending a tone (PCMU), or GStreamer's Opus
through a relay (--codec opus). One stream, the digits "1#" sent on it, the stop.

    run_call.py --build <build folder> [--chain [--file] [--restart]] [--codec pcmu|opus]
                [--seconds 3] [--keep]
"""
import argparse
import os
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import audio, engine, gst, rtp  # noqa: E402

SPEECH = "Hello from the microphone. One, two, three."
PEER_TONE = 600      # Hz, what the remote party sends
# Each side talks in turn, as people do: the remote party's tone first, the microphone's
# speech after it (an echo canceller rightly holds back the near end while the far end
# talks). Seconds from the stream's start.
TONE_S = 2.0
SPEECH_AT = 2.5
DIGITS = "1#"
STREAM = "call-1"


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


class DirectControl:
    """The engine alone, its control connection to the Python peer."""

    def __init__(self, build, folder, mic, spk, env):
        self.eng = engine.Engine(os.path.join(build, "CitrixHalvox", "Halvox"), os.path.join(folder, "engine"),
                                 mic_wav=mic, spk_wav=spk, config="HV_DelayExit = 500\n", extra_env=env)

    def start(self, acc):
        self.eng.start()
        acc.ok("engine started: CitrixHalvox/Halvox %s (pid %d)" % (" ".join(self.eng.args), self.eng.proc.pid))
        return self.eng.client_info()

    def devices(self, acc):
        pass

    def send(self, name, fields):
        self.eng.peer.send(name, fields)

    def finish(self, acc):
        code = self.eng.close_and_wait()
        acc.check(code == 0, "engine ended (exit code 0) after the control connection closed",
                  "engine ended with exit code %s: %s" % (code, self.eng.stderr_text()[-500:]))

    def log_text(self):
        return self.eng.log_text()

    def close(self):
        self.eng.close()


class ChainControl:
    """Thin client, plug-in, engine; the desk drives it through the channel."""

    def __init__(self, build, folder, env):
        from harness import chain
        self.chain = chain.Chain(build, os.path.join(folder, "plugin"), env)

    def start(self, acc):
        self.chain.start()
        acc.ok("thin client (wendrel_host, pid %d) loaded libWendrel.so" % self.chain.host.pid)
        info = self.client_info(1)
        pids = self.chain.engine_pids()
        acc.ok("the plug-in started the engine (pid %s); session 1 up on the channel"
               % ",".join(map(str, pids)))
        return info

    def devices(self, acc):
        try:
            lst = self.chain.desk.wait_item("AudioDeviceListUpdate", timeout=3)
            acc.ok("device list: speakers %s, microphones %s" % (
                [d["m_uiName"] for d in lst.fields["m_speakers"]["m_devices"]],
                [d["m_uiName"] for d in lst.fields["m_microphones"]["m_devices"]]))
        except TimeoutError:
            acc.info("no device list from the engine (it sends none yet)")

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
        self.client_info(2)
        acc.ok("session restarted on the channel, new engine (pid %s) sent ClientInfo after %.0f ms"
               % (",".join(map(str, self.chain.engine_pids())), (time.monotonic() - t_kill) * 1000))
        return t_kill

    def finish(self, acc):
        code = self.chain.stop()
        acc.check(code == 0, "thin client closed the plug-in (exit code 0)", "thin client ended with %s" % code)
        try:
            engine.wait_for(lambda: not self.chain.engine_pids(), "the engine to end", timeout=15)
            acc.ok("engine ended with the plug-in")
        except TimeoutError:
            acc.fail("the engine is still running after the plug-in closed")

    def log_text(self):
        import glob
        text = ""
        for path in sorted(glob.glob(os.path.join(self.chain.root, "**", "*.log"), recursive=True)):
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def close(self):
        self.chain.close()


class RemoteParty:
    """The RTP peer: PCMU from Python, or GStreamer's Opus through a relay."""

    def __init__(self, codec, folder, seconds):
        self.codec = codec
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
            self.gst.start()
        else:
            self.sock.start()

    def talk(self):
        """The tone for TONE_S from now (silence after it)."""
        if self.gst:
            self.gst.send_tone()
        else:
            self.sock.send_pcmu(audio.tone(PEER_TONE, TONE_S, 8000, 0.3))

    def packets(self, pt=None):
        return self.sock.packets(pt)

    def heard(self, since=0.0):
        """(samples, rate) of what the stream sent after `since` (monotonic time)."""
        if self.gst:
            self.gst.stop()
            samples, rate, _ = audio.read_wav(self.gst.wav)
            return samples, rate  # GStreamer's recording: the whole call
        return rtp.pcmu_samples([p for p in self.packets(0) if p.t >= since], 0), 8000

    def stop(self):
        if self.gst:
            self.gst.stop()
        else:
            self.sock.stop()


def call(args, folder):
    acc = Account()
    build = args.build
    mic = os.path.join(folder, "mic.wav")
    spk = os.path.join(folder, "speaker.wav")
    speech = audio.silence(SPEECH_AT, 16000) + audio.speech(mic, SPEECH, 16000)
    audio.write_wav(mic, speech, 16000)
    pulse = None
    env = {}
    print("Files in %s (mic.wav: %.1f s of silence, then %.1f s of speech by espeak-ng)"
          % (folder, SPEECH_AT, len(speech) / 16000.0 - SPEECH_AT), flush=True)

    party = RemoteParty(args.codec, folder, args.seconds)
    control = None
    try:
        if args.chain and not args.file:
            from harness import chain
            pulse = chain.Pulse(os.path.join(folder, "pulse")).start()
            env = {k: pulse.env[k] for k in ("HOME", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_SERVER")}
            acc.ok("PulseAudio started (pid %d): test speaker \"Speakers\", test microphone \"Microphone\""
                   % pulse.pid)
        else:
            env = {"HALVOX_AUDIO_BACKEND": "file", "HALVOX_AUDIO_PACING": "realtime", "HALVOX_AUDIO_MIC_FILE": mic,
                   "HALVOX_AUDIO_SPK_FILE": spk}
        if args.chain:
            control = ChainControl(build, folder, dict(os.environ, **env))
        else:
            control = DirectControl(build, folder, mic, spk, {})
        party.start()
        info = control.start(acc)
        acc.ok("ClientInfo: version %s, app %s, cpu %s" % (info.get("version"), info.get("appVer"),
                                                            info.get("cpuArch")))
        control.devices(acc)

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
            since = start_stream(t_kill)
            acc.ok("stream started again: RTP back at the peer, a gap of %.0f ms" % ((since - before) * 1000))

        # The tone, then the speech; the digits during the speech.
        time.sleep(max(0.0, since + SPEECH_AT + args.seconds / 2 - time.monotonic()))
        control.send("DtmfData", {"m_streamName": STREAM, "m_digits": DIGITS})
        time.sleep(max(0.0, since + SPEECH_AT + args.seconds - time.monotonic()))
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
        corr, lag = audio.envelope_match(speech, 16000, heard, rate)
        acc.check(corr >= 0.6, "speech found at the peer: envelope match %.2f, %.0f ms after the microphone"
                  % (corr, lag * 1000), "no speech at the peer: envelope match %.2f" % corr)
        party.stop()

        control.finish(acc)
        if pulse:
            pulse.stop()

        try:
            played, rate, _ = audio.read_wav(spk)
        except (OSError, ValueError) as e:
            acc.fail("speaker recording unreadable: %s" % e)
        else:
            # Where the tone must be: from its start plus the jitter buffer to its end.
            part = played[int(rate * 0.4):int(rate * (TONE_S - 0.1))]
            found, frac, level = audio.tone_found(part, rate, PEER_TONE)
            acc.check(found, "the peer's %d Hz tone found in the %s: %.0f %% of its %.1f s, %.1f dBFS"
                      % (PEER_TONE, "test speaker" if pulse else "speaker WAV", frac * 100, TONE_S, level),
                      "the peer's tone is not in the speaker recording (%.0f %% of its part)" % (frac * 100))
    except StepFailed:
        pass
    except Exception as e:  # a step that could not go on
        acc.fail("%s: %s" % (type(e).__name__, e))
    finally:
        party.stop()
        if control:
            control.close()
        if pulse:
            pulse.stop()
    if acc.failed:
        log = control.log_text() if control else ""
        if log:
            lines = [l for l in log.splitlines() if l[:1].isdigit()]  # entries, not stack traces
            print("--- end of the engine's log:\n" + "\n".join(lines[-10:]), flush=True)
        print("FAILED: %d step(s)" % len(acc.failed), flush=True)
        return 1
    print("Done: one call carried both ways.", flush=True)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, help="the build folder")
    ap.add_argument("--chain", action="store_true", help="the whole chain through the plug-in")
    ap.add_argument("--file", action="store_true", help="with --chain: the file backend instead of PulseAudio")
    ap.add_argument("--restart", action="store_true", help="kill the engine during the call (implies --chain)")
    ap.add_argument("--codec", choices=["pcmu", "opus"], default=None)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--keep", action="store_true", help="keep the private folder")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.chain = args.chain or args.restart
    if args.codec is None:
        args.codec = "opus" if args.chain else "pcmu"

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
