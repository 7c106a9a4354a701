#!/usr/bin/env python3
"""The run command's account of one call: the engine in a private folder on the file
audio backend (its microphone a WAV of speech made by espeak-ng, its speaker a WAV),
the Python control peer playing the softphone, and a one-socket RTP peer playing the
remote party with a tone. One stream (PCMU and telephone-event), DTMF on it, then the
stop and the engine's end. Prints each step and exits non-zero when one fails.

    run_call.py --halvox <path of CitrixHalvox/Halvox> [--seconds 3] [--keep]
"""
import argparse
import os
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import audio, engine, rtp  # noqa: E402

SPEECH = "Hello from the engine's microphone. One, two, three, four, five."
PEER_TONE = 600      # Hz, what the remote party sends
DIGITS = "1#"
STREAM = "call-1"


class StepFailed(Exception):
    """A step failed and was reported; the call cannot go on."""


class Account:
    def __init__(self):
        self.failed = []

    def ok(self, text):
        print("  ok    " + text, flush=True)

    def fail(self, text):
        print("  FAIL  " + text, flush=True)
        self.failed.append(text)

    def check(self, cond, good, bad):
        (self.ok if cond else self.fail)(good if cond else bad)
        return cond


def run(halvox, seconds, folder):
    acc = Account()
    mic = os.path.join(folder, "mic.wav")
    spk = os.path.join(folder, "speaker.wav")
    speech = audio.speech(mic, SPEECH, 16000)
    print("Files in %s (mic.wav: %.1f s of speech by espeak-ng)" % (folder, len(speech) / 16000.0), flush=True)

    peer = rtp.RtpPeer(pt=0)
    eng = engine.Engine(halvox, os.path.join(folder, "engine"), mic_wav=mic, spk_wav=spk, config="HV_DelayExit = 500\n")
    try:
        peer.send_pcmu(audio.tone(PEER_TONE, seconds + 2, 8000, 0.3))
        peer.start()
        eng.start()
        acc.ok("engine started: CitrixHalvox/Halvox %s (pid %d)" % (" ".join(eng.args), eng.proc.pid))
        info = eng.client_info()
        acc.ok("ClientInfo: version %s, app %s, cpu %s" % (info.get("version"), info.get("appVer"),
                                                            info.get("cpuArch")))

        eng.start_stream(STREAM, engine.sdp(4000, "pcmu"), engine.sdp(peer.port, "pcmu"))
        try:
            engine.wait_for(lambda: peer.packets(0), "the stream's first packet", timeout=10)
        except TimeoutError:
            acc.fail("stream '%s': no RTP reached the peer on port %d" % (STREAM, peer.port))
            raise StepFailed()
        acc.ok("stream '%s' up: engine sends from port %d to the peer on port %d (PCMU)"
               % (STREAM, peer.remote[1], peer.port))

        time.sleep(seconds / 2)
        eng.dtmf(STREAM, DIGITS)
        time.sleep(seconds / 2)
        eng.stop_stream(STREAM)
        # The stream is gone when no packet came for a while after the stop.
        engine.wait_for(lambda: time.monotonic() - max(p.t for p in peer.packets()) > 0.3,
                        "the RTP to end", timeout=10)
        rx = peer.packets()
        acc.ok("stream stopped: the peer received %d packets, sent %d" % (len(rx), len(peer.sent)))
        peer.stop()

        events = rtp.telephone_events(rx, 101)
        digits = "".join(d for d, _, _ in events)
        acc.check(digits == DIGITS, "DTMF '%s' received by the peer as telephone events (%s)" % (
            digits, ", ".join("%s %d ms%s" % (d, dur // 8, " ended" if end else "") for d, dur, end in events)),
            "DTMF: the peer received %r, expected %r" % (digits, DIGITS))

        heard = rtp.pcmu_samples(rx, 0)
        corr, lag = audio.envelope_match(speech, 16000, heard, 8000)
        acc.check(corr >= 0.6, "speech found at the peer: envelope match %.2f, %.0f ms after the microphone"
                  % (corr, lag * 1000), "no speech at the peer: envelope match %.2f" % corr)

        code = eng.close_and_wait()
        acc.check(code == 0, "engine ended (exit code 0) after the control connection closed",
                  "engine ended with exit code %s: %s" % (code, eng.stderr_text()[-500:]))

        try:
            played, rate, _ = audio.read_wav(spk)
        except (OSError, ValueError) as e:
            acc.fail("speaker WAV unreadable: %s" % e)
        else:
            found, frac, level = audio.tone_found(played, rate, PEER_TONE)
            acc.check(found, "the peer's %d Hz tone found in the speaker WAV (%.1f s at %d Hz): "
                      "%.0f %% of it, %.1f dBFS" % (PEER_TONE, len(played) / rate, rate, frac * 100, level),
                      "the peer's tone is not in the speaker WAV (%.0f %% of %.1f s)"
                      % (frac * 100, len(played) / max(1, rate)))
    except StepFailed:
        pass
    except Exception as e:  # a step that could not go on
        acc.fail("%s: %s" % (type(e).__name__, e))
    finally:
        peer.stop()
        eng.close()
    if acc.failed:
        log = eng.log_text()
        if log:
            lines = [l for l in log.splitlines() if l[:1].isdigit()]  # entries, not stack traces
            print("--- end of the engine's log:\n" + "\n".join(lines[-10:]), flush=True)
        print("FAILED: %d step(s)" % len(acc.failed), flush=True)
        return 1
    print("Done: one call carried both ways.", flush=True)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--halvox", required=True)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--keep", action="store_true", help="keep the private folder")
    args = ap.parse_args()

    def stop(*_):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, stop)
    folder = tempfile.mkdtemp(prefix="halvox-run-")
    try:
        return run(args.halvox, args.seconds, folder)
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
