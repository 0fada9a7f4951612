#!/usr/bin/env python3
"""The test networks themselves: a condition drops what it says, in the direction it says, and
lifting it lets everything through again.

    python3 tests/netlab_test.py
"""

import math
import unittest

import netlab
import program


class NetlabTest(unittest.TestCase):
    def test_loss_outage_and_clear_act_on_the_packets_they_name(self):
        count = 1000
        with netlab.Network(["a", "b"]) as net:
            # (condition, datagrams a -> b expected to arrive, round trips expected) as shares,
            # over IPv4 but where the case names IPv6.
            cases = [
                ("clean", lambda: net.clear(), 1.0, 1.0),
                ("10% towards b", lambda: net.loss(100, host=net.b, direction="in"), 0.9, 0.9),
                ("and 10% from b", lambda: net.loss(100, host=net.b, direction="out"), 0.9,
                 0.81),
                ("only from b", lambda: net.loss(0, host=net.b, direction="in"), 1.0, 0.9),
                ("5% each way", lambda: net.loss(50), 0.95, 0.95 * 0.95),
                ("5% each way, IPv6", lambda: None, 0.95, 0.95 * 0.95),
                ("outage", lambda: net.outage(), 0.0, 0.0),
                ("cleared", lambda: net.clear(), 1.0, 1.0),
            ]
            for name, apply, arrive, back in cases:
                with self.subTest(name):
                    apply()
                    addr = net.b.addr6 if "IPv6" in name else net.b.addr4
                    rtts, _, arrived = netlab.udp_probe(net.a, net.b, addr, count=count,
                                                        interval=0.001, wait=0.3)
                    for got, share in ((arrived, arrive), (rtts, back)):
                        # Five standard deviations of a binomial count, and one datagram.
                        slack = 5 * math.sqrt(count * share * (1 - share)) + 1
                        self.assertLessEqual(abs(got - count * share), slack,
                                             "%s: %d of %d (arrived %d)\n%s" %
                                             (name, got, count, arrived, net.counters()))


if __name__ == "__main__":
    program.main()
