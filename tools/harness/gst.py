"""An Opus RTP peer made of GStreamer pipelines (gst-launch-1.0), joined to the stream
under test through an RtpPeer in relay mode, so that the stream sees one address that
sends from the port it receives on.

    sender:   audiotestsrc (tone) -> opusenc -> rtpopuspay -> udpsink (to the relay,
              from a fixed port the relay knows)
    receiver: udpsrc (from the relay) -> rtpjitterbuffer -> rtpopusdepay -> opusdec ->
              wavenc -> the peer's WAV

The receiver runs with -e and ends with SIGINT, so its WAV is complete.
"""
import os
import signal
import subprocess

from . import rtp

OPUS_CAPS = "application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS,payload=%d"


class GstOpusPeer:
    def __init__(self, folder, freq=800, pt=106, fec=False, volume=0.3, tone_seconds=None, record=True):
        self.folder = folder
        self.record = record  # false: the receiver decodes into nothing (hours of calls)
        self.freq = freq
        self.pt = pt
        self.fec = fec
        self.volume = volume
        self.tone_seconds = tone_seconds  # None: the tone until stop()
        self.wav = os.path.join(folder, "gst-received.wav")
        self.relay = rtp.RtpPeer(pt=pt, send=False)
        self.port = self.relay.port  # the address the stream's remote SDP names
        self.procs = []
        self.sender = None

    def start(self, talk=True):
        """Starts the relay and the receiver, and the sender unless `talk` is false
        (then send_tone() starts it)."""
        rx_port, self.tx_port = rtp.spare_udp_port(), rtp.spare_udp_port()
        self.relay.relay_to(rx_port, self.tx_port)
        self.relay.start()
        sink = ("audioconvert ! audioresample ! audio/x-raw,format=S16LE,channels=1,rate=48000 ! wavenc ! "
                "filesink location=%s" % self.wav) if self.record else "fakesink sync=false"
        rx = ("gst-launch-1.0 -e -q udpsrc address=127.0.0.1 port=%d caps=\"%s\" ! rtpjitterbuffer latency=60 ! "
              "rtpopusdepay ! opusdec ! %s" % (rx_port, OPUS_CAPS % self.pt, sink))
        self._launch(rx)
        if talk:
            self.send_tone()
        return self

    def send_tone(self):
        """Starts a sender: the tone for `tone_seconds` (or until stop()), from the port
        the relay knows."""
        self._end_sender()
        count = "num-buffers=%d " % int(self.tone_seconds * 50) if self.tone_seconds else ""
        self.sender = self._launch("gst-launch-1.0 -q audiotestsrc is-live=true %swave=sine freq=%d volume=%.2f "
                     "samplesperbuffer=960 ! audio/x-raw,format=S16LE,channels=1,rate=48000 ! "
                     "opusenc frame-size=20 inband-fec=%s ! rtpopuspay pt=%d ! "
                     "udpsink host=127.0.0.1 port=%d bind-address=127.0.0.1 bind-port=%d"
                     % (count, self.freq, self.volume, "true" if self.fec else "false", self.pt, self.port,
                        self.tx_port))

    def send_wav(self, wav):
        """Starts a sender of a mono WAV, in real time, in place of the tone's."""
        self._end_sender()
        self.sender = self._launch("gst-launch-1.0 -q filesrc location=%s ! wavparse ! audioconvert ! audioresample ! "
                                   "audio/x-raw,format=S16LE,channels=1,rate=48000 ! opusenc frame-size=20 "
                                   "inband-fec=%s ! rtpopuspay pt=%d ! udpsink host=127.0.0.1 port=%d "
                                   "bind-address=127.0.0.1 bind-port=%d"
                                   % (wav, "true" if self.fec else "false", self.pt, self.port, self.tx_port))

    def _end_sender(self):
        if self.sender is not None and self.sender.poll() is None:
            self.sender.send_signal(signal.SIGINT)
            self.sender.wait(timeout=10)

    def _launch(self, cmd):
        p = subprocess.Popen(["sh", "-c", "exec " + cmd], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             start_new_session=True)
        self.procs.append(p)
        return p

    def stop(self):
        """Ends both pipelines (the receiver by EOS, so its WAV is complete) and the relay."""
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.relay.stop()

    def errors(self):
        return [p.stderr.read().decode(errors="replace") for p in self.procs if p.stderr]
