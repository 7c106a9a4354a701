"""Harness for end-to-end runs of the engine: the program in a private folder on the
file audio backend (engine), test signals and their analysis (audio), a one-socket RTP
peer (rtp) and a GStreamer Opus peer (gst). Standard library only; GStreamer's
gst-launch-1.0 and espeak-ng as programs."""
