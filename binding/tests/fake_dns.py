#!/usr/bin/env python3
"""A fake DNS responder for the host's look-up tests, on UDP 127.0.0.1 (port 0: any).

Prints its port on the first line, then answers from the table below until its stdin closes:
NAPTR, SRV and A for example.test, records whose fields try to add records of their own, and
no answer at all for names under slow.example.test. A known name asked for another type gets
an empty answer; any other name NXDOMAIN.

Each argument adds a record (TTL 60, or the N of a last field "ttl=N") for a test whose
records name ports it only knows once it runs:
  "A name address"   "SRV name priority weight port target"
  "NAPTR name order preference flags services replacement"
or holds every answer for a name back (a slow name server that does answer):
  "HOLD name milliseconds"
Each question asked is counted by name and type; a line "COUNT name" on stdin is answered
on stdout with how many questions for that name came so far.
"""
import select
import socket
import struct
import sys
import time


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


HELD = {}
ASKED = {}


def add(argument):
    kind, owner, *fields = argument.split()
    ttl = 60
    if fields and fields[-1].startswith("ttl="):
        ttl = int(fields.pop()[4:])
    if kind == "HOLD":
        HELD[owner.lower()] = int(fields[0]) / 1000.0
        return
    if kind == "A":
        data, qtype = socket.inet_aton(fields[0]), A
    elif kind == "SRV":
        data, qtype = srv(int(fields[0]), int(fields[1]), int(fields[2]), name(fields[3])), SRV
    else:
        data, qtype = naptr(int(fields[0]), int(fields[1]), fields[2], fields[3], name(fields[4])), NAPTR
    TABLE.setdefault((owner.lower(), qtype), []).append((ttl, data))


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
    ASKED[asked] = ASKED.get(asked, 0) + 1
    if asked.endswith("slow.example.test"):
        return None
    records = TABLE.get((asked, qtype), [])
    rcode = 0 if asked in KNOWN else 3
    out = struct.pack("!HHHHHH", ident, 0x8180 | rcode, 1, len(records), 0, 0) + question
    for ttl, data in records:
        out += struct.pack("!HHHIH", 0xC00C, qtype, 1, ttl, len(data)) + data
    return out


def asked_name(query):
    at, labels = 12, []
    while at < len(query) and query[at] != 0:
        labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
        at += 1 + query[at]
    return ".".join(labels).lower()


def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    print(s.getsockname()[1], flush=True)
    held = []  # (when, reply, peer)
    typed = b""
    while True:
        now = time.monotonic()
        wait = max(0.0, min(h[0] for h in held) - now) if held else None
        ready, _, _ = select.select([s, sys.stdin], [], [], wait)
        if sys.stdin in ready:
            chunk = sys.stdin.buffer.read1(256)
            if not chunk:
                return
            typed += chunk
            while b"\n" in typed:
                line, typed = typed.split(b"\n", 1)
                words = line.decode("ascii", "replace").split()
                if len(words) == 2 and words[0] == "COUNT":
                    print(ASKED.get(words[1].lower(), 0), flush=True)
        if s in ready:
            query, peer = s.recvfrom(4096)
            reply = answer(query)
            if reply is not None:
                delay = HELD.get(asked_name(query))
                if delay:
                    held.append((time.monotonic() + delay, reply, peer))
                else:
                    s.sendto(reply, peer)
        now = time.monotonic()
        for h in [h for h in held if h[0] <= now]:
            held.remove(h)
            s.sendto(h[1], h[2])


main()
