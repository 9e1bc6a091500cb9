#!/usr/bin/env python3
"""A fake DNS responder for the host's look-up tests, on UDP 127.0.0.1 (port 0: any).

Prints its port on the first line, then answers from the table below until its stdin closes:
NAPTR, SRV and A for example.test, records whose fields try to add records of their own, and
no answer at all for names under slow.example.test. A known name asked for another type gets
an empty answer; any other name NXDOMAIN.

Each argument adds a record (TTL 60) for a test whose records name ports it only knows once
it runs:
  "A name address"   "SRV name priority weight port target"
  "NAPTR name order preference flags services replacement"
"""
import select
import socket
import struct
import sys


def name(text):
    return b"".join(bytes([len(l)]) + l.encode() for l in text.split(".") if l) + b"\0"


def raw_name(*labels):
    return b"".join(bytes([len(l)]) + l for l in labels) + b"\0"


def cs(text):
    b = text.encode()
    return bytes([len(b)]) + b


def naptr(order, pref, flags, services, replacement):
    return struct.pack("!HH", order, pref) + cs(flags) + cs(services) + cs("") + replacement


def srv(priority, weight, port, target):
    return struct.pack("!HHH", priority, weight, port) + target


A, SRV, NAPTR = 1, 33, 35
TABLE = {
    ("example.test", NAPTR): [(3600, naptr(100, 10, "S", "SIP+D2U", name("_sip._udp.example.test"))),
                              (3600, naptr(100, 20, "S", "SIP+D2T", name("_sip._tcp.example.test")))],
    ("_sip._udp.example.test", SRV): [(300, srv(10, 60, 25060, name("pbx.example.test")))],
    ("_sip._tcp.example.test", SRV): [(300, srv(10, 60, 25060, name("pbx.example.test")))],
    ("pbx.example.test", A): [(60, socket.inet_aton("127.0.0.1"))],
    # A target label with a comma and blanks would add a record to the engine's text.
    ("_sip._udp.inject.example.test", SRV): [
        (300, srv(10, 60, 5060, raw_name(b"pbx,300 1 1 5060 evil", b"example", b"test"))),
        (300, srv(20, 10, 5060, name("good.example.test"))),
    ],
    ("inject.example.test", NAPTR): [
        (3600, naptr(100, 10, "S", 'SIP+D2U,3600 1 1 "S" SIP+D2T', name("_sip._tcp.example.test"))),
        (3600, naptr(100, 20, "S", "SIP D2T", name("_sip._tcp.example.test"))),
    ],
}


def add(argument):
    kind, owner, *fields = argument.split()
    if kind == "A":
        data, qtype = socket.inet_aton(fields[0]), A
    elif kind == "SRV":
        data, qtype = srv(int(fields[0]), int(fields[1]), int(fields[2]), name(fields[3])), SRV
    else:
        data, qtype = naptr(int(fields[0]), int(fields[1]), fields[2], fields[3], name(fields[4])), NAPTR
    TABLE.setdefault((owner.lower(), qtype), []).append((60, data))


for argument in sys.argv[1:]:
    add(argument)
KNOWN = {n for n, _ in TABLE}


def answer(query):
    if len(query) < 12:
        return None
    ident, _flags, qd = struct.unpack("!HHH", query[:6])
    at, labels = 12, []
    while at < len(query) and query[at] != 0:
        n = query[at]
        labels.append(query[at + 1:at + 1 + n].decode("ascii", "replace"))
        at += 1 + n
    at += 1
    qtype, _qclass = struct.unpack("!HH", query[at:at + 4])
    question = query[12:at + 4]
    asked = ".".join(labels).lower()
    if asked.endswith("slow.example.test"):
        return None
    records = TABLE.get((asked, qtype), [])
    rcode = 0 if asked in KNOWN else 3
    out = struct.pack("!HHHHHH", ident, 0x8180 | rcode, 1, len(records), 0, 0) + question
    for ttl, data in records:
        out += struct.pack("!HHHIH", 0xC00C, qtype, 1, ttl, len(data)) + data
    return out


def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    print(s.getsockname()[1], flush=True)
    while True:
        ready, _, _ = select.select([s, sys.stdin], [], [])
        if sys.stdin in ready and not sys.stdin.buffer.read1(64):
            return
        if s in ready:
            query, peer = s.recvfrom(4096)
            reply = answer(query)
            if reply is not None:
                s.sendto(reply, peer)


main()
