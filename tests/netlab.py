"""Test networks of network namespaces, for the tests and benchmarks of WebRTC on real links.

Every address here exists only inside the namespaces that a `Network` makes, so nothing a test
sends leaves them. Needs root (`ip netns`, nftables); `Network()` raises unittest.SkipTest with the
reason where it cannot be built.

    import netlab
    with netlab.Network(["server", "viewer"]) as net:      # two hosts on one bridge
        srv = net.server.popen([LUMORA_WHEP, "--listen", "%s:8080" % net.server.addr4, ...])
        net.loss(30)                                     # 3% of UDP lost, each way
        ...
        net.outage(); time.sleep(5); net.clear()

The shape:
- `Network(hosts, nat=(), wires=None)` makes one namespace per host, all joined through a bridge in
  a middle namespace (`net.middle`). A host is an attribute of the network by its name
  (`net.viewer`) and `net.hosts[name]`. Host i (from 0) has `addr4` 10.0.0.(i+1)/24 and `addr6`
  fd00::(i+1)/64 on its interface `eth0`, and a default route (IPv4 and IPv6) out of it: Chromium
  leaves host candidates out of its offer without one.
- `nat`: names of hosts that sit behind a NAT of their own. Such a host is 10.(i+1).0.2/24 in a
  private network whose gateway, the namespace `net.nats[name]`, is 10.(i+1).0.1 there and
  10.0.0.(i+1) on the bridge, where it masquerades what the host sends. The host has no IPv6
  address (`addr6` None) and cannot be reached from outside: the hosts on the bridge ("public")
  are reachable from it, but two hosts behind NATs never reach each other except through a relay
  (a TURN server on a public host). `nat_mode="symmetric"` (the default) picks a new outside port
  for every destination, so that no hole punching through a STUN-learnt address works either;
  `"cone"` keeps one outside port per inside one, as home routers do, so that two hosts that
  learnt their outside addresses from a STUN server reach each other. Both drop what comes in
  unasked. `host.public4` is the address that others see (the NAT's, or `addr4`).
- `wires`: {host name: options} puts a wire of `vde_switch` + `wirefilter` between that host and
  the bridge: one-way `delay` (ms), `bandwidth` (bytes/s) and `buffer` (the queue, bytes), each a
  number or a wirefilter value string ("LR50" for towards the host only, "RL50" from it, "128K");
  packets queue in the wire rather than being dropped at once, as at a real bottleneck.
  `net.wire(name).set(delay=...)` changes them while a test runs.

Link conditions: nftables rules on the bridge's forward hook in the middle namespace, on UDP only
(the HTTP signalling over TCP goes through). `host` narrows a condition to the packets to and from
that host (default: every host's), `direction` to those it receives ("in") or sends ("out"):
- `net.loss(per_mille, host=None, direction=None)` drops that share of the packets at random;
- `net.rate(kbytes_per_second, host=None, direction=None)` drops what exceeds the rate (kbytes of
  1000 bytes, so 62.5 is 500 kbit/s; each host and direction its own budget; nothing queues);
- `net.outage(host=None)` drops every UDP packet, `net.clear(host=None)` lifts every condition (of
  that host). Conditions can be changed at any time; each call replaces that kind of condition for
  those packets: one without `host` replaces that kind everywhere, one with `host` (and
`direction`) only there. Without `host`, a packet is tested where it enters the bridge, so
`net.loss(30)` is 3% each way on every path; conditions on two hosts add up on the path between
them.

A host (`Host`) runs programs in its namespace: `host.popen(argv, **kw)` (subprocess.Popen under
`ip netns exec`; whatever still runs at the end is killed), `host.run(argv, **kw)`
(subprocess.run, checked, with a timeout), `host.cmd(argv)` (the argv that does so), `host.ns`
(the namespace's name, for `ip netns exec` or chromium.Browser(netns=...)), `with host.enter():`
(the calling thread's sockets are made in the host's namespace inside it, and so are threads it
starts: for aiortc or a socket of the test), `host.coturn(...)` (a TURN server, see `Turn`).

Each run's namespaces have names of their own ("lnl<pid>x<n>-<role>"), are removed with every
process in them when the `with` ends, the test fails or the process exits, and namespaces left by
a run that was killed are removed by the next `Network`.
"""

import atexit
import base64
import contextlib
import ctypes
import hashlib
import hmac
import itertools
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

TIMEOUT = 30  # seconds any one step may take
PREFIX = "lnl"
_NAME = re.compile(r"^%s(\d+)x\d+-" % PREFIX)
_counter = itertools.count()
_live = set()  # networks not yet closed, closed at exit
_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _path():
    return os.environ.get("PATH", os.defpath) + ":/usr/sbin:/sbin"


def _which(tool):
    return shutil.which(tool, path=_path())


def _ip(*args, check=True):
    r = subprocess.run([_which("ip")] + list(args), capture_output=True, text=True,
                       timeout=TIMEOUT)
    if check and r.returncode != 0:
        raise RuntimeError("ip %s: %s" % (" ".join(args), r.stderr.strip()))
    return r


def available():
    """None where test networks can be made here, else why not."""
    if os.geteuid() != 0:
        return "test networks need root (ip netns, nftables)"
    for tool in ("ip", "nft"):
        if _which(tool) is None:
            return "%s is missing (iproute2, nftables)" % tool
    return None


def _setns(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        if _libc.setns(fd, _CLONE_NEWNET) != 0:
            e = ctypes.get_errno()
            raise OSError(e, "setns %s: %s" % (path, os.strerror(e)))
    finally:
        os.close(fd)


def _kill_namespace(ns):
    """Kills every process in the namespace `ns` (but this one) and removes it."""
    for _ in range(20):
        r = _ip("netns", "pids", ns, check=False)
        pids = [int(p) for p in r.stdout.split() if p.isdigit() and int(p) != os.getpid()]
        if not pids:
            break
        for p in pids:
            with contextlib.suppress(OSError):
                os.kill(p, signal.SIGKILL)
        time.sleep(0.05)
    _ip("netns", "del", ns, check=False)


def clean_stale():
    """Removes the namespaces of runs whose process has ended."""
    r = _ip("netns", "list", check=False)
    for line in r.stdout.splitlines():
        ns = line.split()[0] if line.split() else ""
        m = _NAME.match(ns)
        if not m:
            continue
        pid = int(m.group(1))
        try:
            os.kill(pid, 0)
            continue  # still running
        except ProcessLookupError:
            pass
        except PermissionError:
            continue
        _kill_namespace(ns)


class Host:
    """One network namespace and its addresses (see the module's description)."""

    def __init__(self, network, name, ns, addr4=None, addr6=None, public4=None):
        self.network = network
        self.name = name
        self.ns = ns
        self.addr4 = addr4
        self.addr6 = addr6
        self.public4 = public4 or addr4
        self.port = None  # its port on the bridge, in the middle namespace

    def __repr__(self):
        return "<host %s %s>" % (self.name, self.addr4)

    def cmd(self, argv):
        return [_which("ip"), "netns", "exec", self.ns] + [str(a) for a in argv]

    def popen(self, argv, **kw):
        """subprocess.Popen of `argv` in this namespace; killed when the network ends."""
        p = subprocess.Popen(self.cmd(argv), **kw)
        self.network._procs.append(p)
        return p

    def run(self, argv, timeout=TIMEOUT, check=True, **kw):
        """subprocess.run of `argv` in this namespace, output captured unless told otherwise."""
        if "stdout" not in kw and "stderr" not in kw:
            kw["capture_output"] = True
        kw.setdefault("text", True)
        r = subprocess.run(self.cmd(argv), timeout=timeout, **kw)
        if check and r.returncode != 0:
            raise RuntimeError("%s in %s: status %s: %s" % (
                " ".join(map(str, argv)), self.name, r.returncode, (r.stderr or "").strip()))
        return r

    def nft(self, script):
        self.run(["nft", "-f", "-"], input=script)

    @contextlib.contextmanager
    def enter(self):
        """Inside it, the calling thread (and the threads it starts) is in this namespace."""
        saved = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        try:
            _setns("/run/netns/" + self.ns)
            try:
                yield self
            finally:
                if _libc.setns(saved, _CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "cannot return to the namespace")
        finally:
            os.close(saved)

    def coturn(self, users=None, secret=None, realm="lumora.test", port=3478):
        """A TURN (and STUN) server on this host's IPv4 address; see `Turn`."""
        t = Turn(self, users, secret, realm, port)
        self.network._turns.append(t)
        return t


class Wire:
    """A vde_switch + wirefilter wire between a host and the bridge; `set()` changes it."""

    def __init__(self, network, host, index, options):
        self.network = network
        self.dir = os.path.join(network.dir, "wire%d" % index)
        os.makedirs(self.dir)
        m = network.middle
        self.taps = ("t%da" % index, "t%db" % index)
        self.switches = []
        for i, tap in enumerate(self.taps):
            sock = os.path.join(self.dir, "sw%d" % i)
            # A switch ends when its standard input does, so with this process at the latest.
            self.switches.append(m.popen(
                ["vde_switch", "-t", tap, "-s", sock, "-n", "4"], stdin=subprocess.PIPE,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for tap in self.taps:
            _wait(lambda tap=tap: m.run(["ip", "link", "show", tap], check=False).returncode == 0,
                  "vde_switch made " + tap)
        self.mgmt = os.path.join(self.dir, "mgmt")
        argv = ["wirefilter", "-v", "%s:%s" % (os.path.join(self.dir, "sw0"),
                                               os.path.join(self.dir, "sw1")),
                "-M", self.mgmt] + _wire_args(options)
        log = os.path.join(self.dir, "wirefilter.log")
        with open(log, "wb") as err:
            self.proc = m.popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=err)
        _wait(lambda: os.path.exists(self.mgmt) or self.proc.poll() is not None,
              "wirefilter started")
        if self.proc.poll() is not None:
            with open(log, errors="replace") as f:
                raise RuntimeError("wirefilter %s: %s" % (" ".join(argv[1:]), f.read().strip()))
        self.options = dict(options)

    def set(self, **options):
        """Changes `delay`, `bandwidth`, `buffer`, `loss` (wirefilter's own, in %) at once."""
        _wire_args(options)  # checks the names
        cmds = ["%s %s" % (_WIRE[key][1], value) for key, value in options.items()]
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(self.mgmt)
            _mgmt_answer(s, "the greeting")  # what is sent before it is lost
            for c in cmds:
                s.sendall(c.encode() + b"\n")
                _mgmt_answer(s, c)
        self.options.update(options)


_WIRE = {"delay": ("-d", "delay"), "bandwidth": ("-b", "bandwidth"),
         "buffer": ("-c", "chanbufsize"), "loss": ("-l", "loss")}


_WIRE_VALUE = re.compile(r"^(LR|RL)?\d+(\.\d+)?(\+\d+(\.\d+)?)?[KMG]?[UN]?$")


def _wire_args(options):
    args = []
    for key, value in options.items():
        if key not in _WIRE:
            raise ValueError("unknown wire option %r (delay, bandwidth, buffer, loss)" % key)
        if not _WIRE_VALUE.match(str(value)):
            raise ValueError("bad wire %s %r (a number, or as 'LR50', '100+10N', '128K')" %
                             (key, value))
        args += [_WIRE[key][0], str(value)]
    return args


def _mgmt_answer(s, what):
    """Reads a wirefilter management answer up to its next prompt; fails unless its status is
    1000 (none, for the greeting)."""
    deadline = time.monotonic() + 5
    got = b""
    while not got.endswith(b"VDEwf$ "):
        if time.monotonic() > deadline:
            raise AssertionError("wirefilter did not answer %s: %r" % (what, got[-200:]))
        chunk = s.recv(4096)
        if not chunk:
            raise AssertionError("wirefilter closed on %s: %r" % (what, got[-200:]))
        got += chunk
    m = re.search(rb"(?:^|\n)(\d{4}) ([^\n]*)\n", got)
    if m and m.group(1) != b"1000":
        raise ValueError("wirefilter refused %s: %s" % (what, m.group(2).decode()))
    return got


def _wait(pred, what, seconds=TIMEOUT):
    deadline = time.monotonic() + seconds
    while not pred():
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %ss waiting for: %s" % (seconds, what))
        time.sleep(0.02)


class Network:
    """Hosts joined through a bridge, with conditions on its links (see the module's
    description). Leaving a `with` (or `close()`) removes it all."""

    def __init__(self, hosts=("a", "b"), nat=(), wires=None, nat_mode="symmetric"):
        why = available()
        if why:
            raise unittest.SkipTest(why)
        wires = dict(wires or {})
        names = list(hosts)
        for n in list(nat) + list(wires):
            if n not in names:
                raise ValueError("%r is not one of the hosts %r" % (n, names))
        if len(set(names)) != len(names) or not names:
            raise ValueError("host names must be distinct: %r" % (names,))
        if nat_mode not in ("symmetric", "cone"):
            raise ValueError("nat_mode is 'symmetric' or 'cone', not %r" % nat_mode)
        if wires and _which("vde_switch") is None:
            raise unittest.SkipTest("vde_switch and wirefilter are missing (vde2)")
        clean_stale()
        self.id = "%s%dx%d" % (PREFIX, os.getpid(), next(_counter))
        self.dir = tempfile.mkdtemp(prefix="netlab-")
        self._namespaces = []
        self._procs = []
        self._turns = []
        self._wires = {}
        self._rules = {}  # (kind, port, direction) -> rule text
        self.hosts = {}
        self.nats = {}
        _live.add(self)
        try:
            self._build(names, set(nat), wires, nat_mode)
        except BaseException:
            self.close()
            raise

    def _namespace(self, role):
        ns = "%s-%s" % (self.id, role)
        _ip("netns", "add", ns)
        self._namespaces.append(ns)
        _ip("-n", ns, "link", "set", "lo", "up")
        return ns

    def _build(self, names, nat, wires, nat_mode):
        self.middle = Host(self, "middle", self._namespace("m"))
        m = self.middle.ns
        _ip("-n", m, "link", "add", "br0", "type", "bridge")
        _ip("-n", m, "link", "set", "br0", "up")
        for i, name in enumerate(names):
            if not name.isidentifier() or hasattr(self, name):
                raise ValueError("%r cannot be a host's name" % name)
            ns = self._namespace("h%d" % i)
            bridged = ns  # the namespace whose eth0 is on the bridge
            public = "10.0.0.%d" % (i + 1)
            if name in nat:
                gw = Host(self, "nat-" + name, self._namespace("n%d" % i), "10.%d.0.1" % (i + 1))
                gw.public4 = public
                host = Host(self, name, ns, "10.%d.0.2" % (i + 1), None, public)
                self.nats[name] = gw
                _ip("-n", gw.ns, "link", "add", "lan", "type", "veth", "peer", "name", "eth0",
                    "netns", ns)
                _ip("-n", gw.ns, "addr", "add", gw.addr4 + "/24", "dev", "lan")
                _ip("-n", gw.ns, "link", "set", "lan", "up")
                _ip("-n", ns, "addr", "add", host.addr4 + "/24", "dev", "eth0")
                _ip("-n", ns, "link", "set", "eth0", "up")
                _ip("-n", ns, "route", "add", "default", "via", gw.addr4)
                bridged = gw.ns
                gw.run(["sysctl", "-qw", "net.ipv4.ip_forward=1"])
                # What comes in unasked is dropped before conntrack keeps it: an entry for it
                # would make the NAT move the host's next mapping to another port.
                gw.nft("table ip nat {\n chain post { type nat hook postrouting priority 100;\n"
                       '  oifname "eth0" masquerade%s\n }\n'
                       ' chain unasked { type filter hook input priority 0;\n'
                       '  iifname "eth0" ct state new drop\n }\n}\n' %
                       (" random" if nat_mode == "symmetric" else ""))
            else:
                host = Host(self, name, ns, public, "fd00::%d" % (i + 1))
            port = "p%d" % i
            host.port = port
            _ip("-n", m, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns",
                bridged)
            if name in wires:
                _ip("-n", m, "link", "add", "br%d" % (i + 1), "type", "bridge")
                _ip("-n", m, "link", "set", port, "master", "br%d" % (i + 1))
                _ip("-n", m, "link", "set", "br%d" % (i + 1), "up")
                w = Wire(self, host, i, wires[name])
                self._wires[name] = w
                _ip("-n", m, "link", "set", w.taps[0], "master", "br0")
                _ip("-n", m, "link", "set", w.taps[1], "master", "br%d" % (i + 1))
                for tap in w.taps:
                    _ip("-n", m, "link", "set", tap, "up")
            else:
                _ip("-n", m, "link", "set", port, "master", "br0")
            _ip("-n", m, "link", "set", port, "up")
            _ip("-n", bridged, "addr", "add", public + "/24", "dev", "eth0")
            if bridged == ns:
                _ip("-n", ns, "addr", "add", host.addr6 + "/64", "dev", "eth0", "nodad")
            _ip("-n", bridged, "link", "set", "eth0", "up")
            if bridged == ns:
                _ip("-n", ns, "route", "add", "default", "dev", "eth0")
                _ip("-n", ns, "-6", "route", "add", "default", "dev", "eth0")
            self.hosts[name] = host
            setattr(self, name, host)
        self.middle.nft("table bridge netlab {\n chain links {\n"
                        "  type filter hook forward priority 0; policy accept;\n }\n}\n")

    # Conditions

    def _ports(self, host, direction):
        if direction not in (None, "in", "out"):
            raise ValueError("direction is 'in', 'out' or None, not %r" % (direction,))
        hosts = [host] if host is not None else list(self.hosts.values())
        for h in hosts:
            if not isinstance(h, Host) or h.port is None:
                raise ValueError("%r is not a host of this network" % (h,))
        if host is None and direction is None:
            # Each packet enters the bridge at exactly one host's port: test it there.
            return [(h.port, "out") for h in hosts]
        return [(h.port, d) for h in hosts for d in ([direction] if direction else ("in", "out"))]

    def _set(self, kind, host, direction, rule):
        ports = self._ports(host, direction)
        for key in [k for k in self._rules if k[0] == kind]:
            if host is None or (key[1] == host.port and direction in (None, key[2])):
                del self._rules[key]
        for port, d in ports:
            if rule is not None:
                match = ('iifname "%s"' if d == "out" else 'oifname "%s"') % port
                self._rules[(kind, port, d)] = "%s meta l4proto udp %s" % (match, rule)
        self._apply()

    def _apply(self):
        order = {"outage": 0, "loss": 1, "rate": 2}
        rules = [r for k, r in sorted(self._rules.items(), key=lambda kv: order[kv[0][0]])]
        self.middle.nft("flush chain bridge netlab links\n" +
                        "".join("add rule bridge netlab links %s\n" % r for r in rules))

    def loss(self, per_mille, host=None, direction=None):
        """Drops `per_mille`/1000 of the UDP packets at random (0 lifts it)."""
        n = int(per_mille)
        if not 0 <= n <= 1000:
            raise ValueError("loss is 0..1000 per mille, not %r" % per_mille)
        self._set("loss", host, direction, "numgen random mod 1000 < %d drop" % n if n else None)

    def rate(self, kbytes_per_second, host=None, direction=None, burst_kbytes=None):
        """Drops the UDP that exceeds `kbytes_per_second` (of 1000 bytes: 62.5 is 500 kbit/s;
        None lifts it); nothing queues. `burst_kbytes`: what may pass at once above it (by default
        nftables lets about a second of the rate through at once)."""
        rule = None
        if kbytes_per_second is not None:
            rate = int(round(float(kbytes_per_second) * 1000))
            if rate <= 0:
                raise ValueError("rate is a positive number of kbytes/second, not %r" %
                                 kbytes_per_second)
            rule = "limit rate over %d bytes/second" % rate
            if burst_kbytes:
                rule += " burst %d bytes" % int(round(float(burst_kbytes) * 1000))
            rule += " drop"
        self._set("rate", host, direction, rule)

    def outage(self, host=None):
        """Drops every UDP packet (of `host`) until `clear()`."""
        self._set("outage", host, None, "drop")

    def clear(self, host=None):
        """Lifts every condition (of `host`)."""
        for kind in ("outage", "loss", "rate"):
            self._set(kind, host, None, None)

    def counters(self):
        """The chain's rules as nftables lists them (for a test's failure message)."""
        return self.middle.run(["nft", "list", "chain", "bridge", "netlab", "links"]).stdout

    def wire(self, name):
        return self._wires[name]

    # The end

    def close(self):
        for t in self._turns:
            t.close()
        self._turns = []
        for p in self._procs:
            if p.poll() is None:
                with contextlib.suppress(OSError):
                    p.kill()
        for p in self._procs:
            with contextlib.suppress(Exception):
                p.wait(5)
            for f in (p.stdin, p.stdout, p.stderr):
                if f is not None:
                    with contextlib.suppress(OSError):
                        f.close()
        self._procs = []
        for ns in reversed(self._namespaces):
            _kill_namespace(ns)
        self._namespaces = []
        shutil.rmtree(self.dir, ignore_errors=True)
        _live.discard(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


@atexit.register
def _close_all():
    for net in list(_live):
        net.close()


def _sigterm(signum, frame):
    raise SystemExit(128 + signum)


# A test ended by SIGTERM (a timeout) still removes its networks.
if threading.current_thread() is threading.main_thread() and \
        signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
    signal.signal(signal.SIGTERM, _sigterm)


class Turn:
    """coturn on a host, listening on its IPv4 address only (UDP and TCP `port`), relaying there.

    `users` ({name: password}) turns on long-term credentials; `secret` the shared-secret mode
    (`use-auth-secret`), where `credentials()` makes a time-limited pair. `url` is its turn: URL
    (`stun_url` the stun: one), `ice_server()` an RTCIceServer dictionary for a browser."""

    def __init__(self, host, users, secret, realm, port):
        if _which("turnserver") is None:
            raise unittest.SkipTest("turnserver is missing (coturn)")
        if not users and not secret:
            raise ValueError("a TURN server needs users or a secret")
        self.host = host
        self.users = dict(users or {})
        self.secret = secret
        self.realm = realm
        self.port = port
        self.url = "turn:%s:%d" % (host.addr4, port)
        self.stun_url = "stun:%s:%d" % (host.addr4, port)
        self.dir = tempfile.mkdtemp(prefix="turn-", dir=host.network.dir)
        self.log = os.path.join(self.dir, "turn.log")
        conf = [
            "listening-ip=%s" % host.addr4, "relay-ip=%s" % host.addr4,
            "listening-port=%d" % port, "realm=%s" % realm, "fingerprint",
            "no-tls", "no-dtls", "no-cli", "no-multicast-peers", "simple-log",
            "log-file=%s" % self.log, "pidfile=%s" % os.path.join(self.dir, "turn.pid"),
            "userdb=%s" % os.path.join(self.dir, "turndb"),
            "min-port=49152", "max-port=49999", "no-rfc5780", "no-stun-backward-compatibility",
        ]
        if secret:
            conf += ["use-auth-secret", "static-auth-secret=%s" % secret]
        else:
            conf.append("lt-cred-mech")
            conf += ["user=%s:%s" % (u, p) for u, p in self.users.items()]
        path = os.path.join(self.dir, "turnserver.conf")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("\n".join(conf) + "\n")
        err = os.path.join(self.dir, "stderr")
        with open(err, "wb") as f:
            self.proc = host.popen(["turnserver", "-c", path, "--no-stdout-log"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=f)
        deadline = time.monotonic() + TIMEOUT
        while True:
            if self.proc.poll() is not None:
                with open(err, errors="replace") as f:
                    raise RuntimeError("turnserver ended (status %s): %s" % (
                        self.proc.returncode, f.read().strip()))
            try:
                stun_binding(host, host.addr4, port, timeout=0.3)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise AssertionError("turnserver does not answer on %s:%d" %
                                         (host.addr4, port))

    def credentials(self, name="viewer", ttl=3600):
        """(username, password): the server's users' first, or in the shared-secret mode a pair
        valid for `ttl` seconds, as coturn's REST API scheme makes them."""
        if not self.secret:
            return next(iter(self.users.items()))
        user = "%d:%s" % (int(time.time()) + ttl, name)
        mac = hmac.new(self.secret.encode(), user.encode(), hashlib.sha1).digest()
        return user, base64.b64encode(mac).decode()

    def ice_server(self, name="viewer", ttl=3600):
        user, password = self.credentials(name, ttl)
        return {"urls": [self.url], "username": user, "credential": password}

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def stun_binding(host, addr, port=3478, timeout=1.0):
    """The (address, port) that a STUN server at addr:port sees a UDP socket of `host` come from;
    raises OSError (socket.timeout) when no answer comes within `timeout` seconds."""
    txid = os.urandom(12)
    request = struct.pack("!HHI", 0x0001, 0, 0x2112A442) + txid
    with host.enter():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with s:
        s.settimeout(timeout)
        s.sendto(request, (addr, port))
        deadline = time.monotonic() + timeout
        while True:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            data, _ = s.recvfrom(2048)
            if len(data) >= 20 and data[8:20] == txid and data[0:2] == b"\x01\x01":
                break
    pos = 20
    end = min(len(data), 20 + struct.unpack("!H", data[2:4])[0])
    while pos + 4 <= end:
        kind, length = struct.unpack("!HH", data[pos:pos + 4])
        value = data[pos + 4:pos + 4 + length]
        if kind == 0x0020 and len(value) >= 8 and value[1] == 1:  # XOR-MAPPED-ADDRESS, IPv4
            p = struct.unpack("!H", value[2:4])[0] ^ 0x2112
            a = bytes(x ^ y for x, y in zip(value[4:8], b"\x21\x12\xa4\x42"))
            return socket.inet_ntoa(a), p
        pos += 4 + length + (-length % 4)
    raise OSError("the STUN answer has no IPv4 XOR-MAPPED-ADDRESS")


def udp_probe(sender, receiver, addr=None, count=200, interval=0.005, size=100, port=9999,
              wait=1.0):
    """Sends `count` numbered UDP datagrams of `size` bytes from `sender` to `receiver` (at
    `addr`, its addr4 by default), echoed back by `receiver`; returns (round trips seen, their
    times in seconds, datagrams that reached `receiver`). Bounded: waits at most `wait` seconds
    after the last send."""
    addr = addr or receiver.addr4
    family = socket.AF_INET6 if ":" in addr else socket.AF_INET
    with receiver.enter():
        rx = socket.socket(family, socket.SOCK_DGRAM)
    with sender.enter():
        tx = socket.socket(family, socket.SOCK_DGRAM)
    arrived = [0]
    stop = threading.Event()

    def echo():
        rx.settimeout(0.05)
        while not stop.is_set():
            try:
                data, src = rx.recvfrom(65536)
            except socket.timeout:
                continue
            arrived[0] += 1
            rx.sendto(data[:12], src)

    with rx, tx:
        rx.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", port))
        t = threading.Thread(target=echo, daemon=True)
        t.start()
        sent_at = {}
        rtts = {}
        tx.setblocking(False)
        pad = b"\0" * max(0, size - 12)
        next_send = time.monotonic()
        i = 0
        deadline = None
        while True:
            now = time.monotonic()
            if i < count and now >= next_send:
                sent_at[i] = now
                with contextlib.suppress(BlockingIOError, PermissionError):
                    tx.sendto(struct.pack("!Id", i, now) + pad, (addr, port))
                i += 1
                next_send += interval
                if i == count:
                    deadline = time.monotonic() + wait
            if deadline is not None and (now > deadline or len(rtts) == count):
                break
            try:
                data = tx.recv(64)
                n = struct.unpack("!I", data[:4])[0]
                if n in sent_at and n not in rtts:
                    rtts[n] = time.monotonic() - sent_at[n]
            except BlockingIOError:
                time.sleep(min(0.001, interval / 4))
        stop.set()
        t.join(2)
    return len(rtts), sorted(rtts.values()), arrived[0]
