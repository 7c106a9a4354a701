#!/usr/bin/env python3
"""The engine's RTP port rule: an even port of 8100..8298 whose pair (RTCP on the next
port) binds, else no stream; pairs never used first, in order, then the least recently
used, so a port just freed is not taken again while another binds. Checked exactly in a network namespace of the test's
own, where no other program takes or frees a port of that range meanwhile and the
test's own hold on the whole range stops no other engine. Skipped where the machine
allows no such namespace.

    test_ports.py --halvox <path of CitrixHalvox/Halvox>
"""
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools"))
from harness import e2e  # noqa: E402
from test_streams import MIC_HZ, Call, bound_port, toned, wait_run  # noqa: E402

FIRST, LIMIT = 8100, 8300


def hold(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", port))
    return s


class PortRule(unittest.TestCase):
    def test_first_free_even_pair_from_the_range_start_then_rotation(self):
        # 8100's RTP port and 8102's RTCP port are taken: both pairs are passed over.
        held = [hold(FIRST), hold(FIRST + 3)]
        try:
            c = Call(self)
            a, b = c.rtp_peer(400), c.rtp_peer()
            c.start("a", a)
            self.assertEqual(FIRST + 4, bound_port(c.engine.wait_log("AddStream 'a'"), "a"))
            wait_run(a, toned(MIC_HZ), 5)
            self.assertEqual({FIRST + 4}, {p.src[1] for p in a.packets()})
            c.start("b", b)
            self.assertEqual(FIRST + 6, bound_port(c.engine.wait_log("AddStream 'b'"), "b"))
        finally:
            for s in held:
                s.close()
        # The lowest pair never used, now free.
        c.start("c", c.rtp_peer())
        self.assertEqual(FIRST, bound_port(c.engine.wait_log("AddStream 'c'"), "c"))
        # Back to back: the next call does not get the pair the last one just left.
        c.ctl.send("StreamStopData", {"m_name": "c"})
        c.engine.wait_log("RemoveStream 'c'")
        c.start("d", c.rtp_peer())
        self.assertEqual(FIRST + 2, bound_port(c.engine.wait_log("AddStream 'd'"), "d"))
        c.finish()

    def test_every_port_held_then_a_stream_elsewhere(self):
        held = [hold(p) for p in range(FIRST, LIMIT)]
        try:
            c = Call(self)
            peer = c.rtp_peer()
            c.start("x", peer)
            log = c.engine.wait_log("Stream 'x' create error")
            self.assertIn("Unable to create udp media transport!", log)
        finally:
            for s in held:
                s.close()
        # The engine goes on: a stream of another name starts once ports are free.
        c.start("y", peer)
        self.assertEqual(FIRST, bound_port(c.engine.wait_log("AddStream 'y'"), "y"))
        self.assertNotIn("AddStream 'x'", c.engine.log_text())
        c.finish()


if __name__ == "__main__":
    if not e2e.private_network():
        print("skipped: this machine allows no private network namespace (unshare --net)")
        sys.exit(e2e.SKIPPED)
    e2e.main()
