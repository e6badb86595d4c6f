#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_imapsession (bench/fuzz/corpus_imapsession/):
whole checks as a good server answers them, with the tags the session uses
(a1, a2, ... from its first command), so the fuzzer starts deep in the
protocol. The record format is described at the top of fuzz_imapsession.cpp.
The finding_* files beside them are inputs the fuzzer found faults with,
kept as they were."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus_imapsession")


class Control(bytes):
    """Record bytes that are no data (time passing, a hang-up): kept as they are."""


def records(*chunks):
    out = b""
    for chunk in chunks:
        if isinstance(chunk, Control):
            out += chunk
            continue
        while chunk:
            piece, chunk = chunk[:0xF9], chunk[0xF9:]
            out += bytes([len(piece)]) + piece
    return out


def header_fetch(seq, uid):
    h = b"From: S%d <s%d@example.org>\r\nSubject: Message %d\r\n\r\n" % (uid, uid, uid)
    return (b"* %d FETCH (UID %d RFC822.SIZE 100 BODY[HEADER] {%d}\r\n" % (seq, uid, len(h)) + h
            + b' BODYSTRUCTURE ("TEXT" "PLAIN" ("CHARSET" "us-ascii") NIL NIL "7BIT" 10 1 NIL NIL NIL NIL))\r\n')


def preview_fetch(seq, uid):
    t = b"Line one\r\n.dot\r\n"
    return b"* %d FETCH (UID %d BODY[TEXT]<0> {%d}\r\n" % (seq, uid, len(t)) + t + b")\r\n"


GREETING = b"* OK [CAPABILITY IMAP4rev1 IDLE UIDPLUS] ready\r\n"
LOGIN_OK = b"a1 OK [CAPABILITY IMAP4rev1 IDLE UIDPLUS] in\r\n"


def get_headers(first_tag=2, logout=True):
    t = first_tag
    steps = [b"* 2 EXISTS\r\n* OK [UIDVALIDITY 9] v\r\na%d OK\r\n" % t,
             b"* SEARCH 4 7\r\na%d OK\r\n" % (t + 1),
             header_fetch(1, 4) + header_fetch(2, 7) + b"a%d OK\r\n" % (t + 2),
             preview_fetch(1, 4) + preview_fetch(2, 7) + b"a%d OK\r\n" % (t + 3)]
    if logout:
        steps.append(b"* BYE bye\r\na%d OK\r\n" % (t + 4))
    return steps


# SCRAM: "{r}" stands for the client's nonce (the targets cap the count at
# 64); its key is handed over when time moves on (0xFB).
SCRAM_GREETING = b"* OK [CAPABILITY IMAP4rev1 IDLE UIDPLUS SASL-IR AUTH=SCRAM-SHA-256 AUTH=PLAIN] ready\r\n"
SERVER_FIRST = b"+ {r}srv,s=c2FsdA==,i=32\r\n"
TICK = bytes([0xFB, 0])
TLS = bytes([0x80, 0x02, 0xFA])
SIGNED_IN = b"a2 OK [CAPABILITY IMAP4rev1 IDLE UIDPLUS] in\r\n"

SEEDS = {
    "get_headers": bytes([0x00, 2]) + records(GREETING, LOGIN_OK, *get_headers()),
    "count_only": bytes([0x03, 0]) + records(GREETING, LOGIN_OK, b"* OK [UIDVALIDITY 9] v\r\na2 OK\r\n",
                                            b"* SEARCH 1 2 3\r\na3 OK\r\n", b"a4 OK\r\n"),
    "del_all": bytes([0x02, 0]) + records(GREETING, LOGIN_OK, b"* OK [UIDVALIDITY 9] v\r\na2 OK\r\n",
                                         b"* SEARCH 1 2\r\na3 OK\r\n", b"a4 OK\r\n", b"a5 OK\r\n", b"a6 OK\r\n"),
    "del_all_no_uidplus": bytes([0x02, 0]) + records(
        b"* OK [CAPABILITY IMAP4rev1] ready\r\n", b"a1 OK [CAPABILITY IMAP4rev1] in\r\n",
        b"* OK [UIDVALIDITY 9] v\r\na2 OK\r\n", b"* SEARCH 1 2\r\na3 OK\r\n", b"a4 OK\r\n",
        b"* SEARCH 1 2 5\r\na5 OK\r\n", b"a6 OK\r\n", b"a7 OK\r\n"),
    "login_refused": bytes([0x00, 0]) + records(GREETING, b"a1 NO [AUTHENTICATIONFAILED] no\r\n"),
    "login_literal": bytes([0x00, 1]) + records(b"* OK ready\r\n", b"* CAPABILITY IMAP4rev1 LOGINDISABLED\r\na1 OK\r\n",
                                               b"* BYE\r\na2 OK\r\n"),
    "push": bytes([0x04, 2]) + records(GREETING, LOGIN_OK, *get_headers(logout=False), b"+ idling\r\n",
                                       b"* 3 EXISTS\r\n", b"a6 OK done\r\n", b"* SEARCH 4 7 8\r\na7 OK\r\n",
                                       header_fetch(3, 8) + b"a8 OK\r\n", preview_fetch(3, 8) + b"a9 OK\r\n",
                                       b"+ idling\r\n", b"* BYE idle too long\r\n") + bytes([0xFB, 60]),
    "starttls": bytes([0x80, 0x82]) + records(b"* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] hi\r\n",
                                              b"a1 OK go\r\n") + bytes([0xFA]) + records(
        b"* CAPABILITY IMAP4rev1 IDLE\r\na2 OK\r\n", b"a3 OK in\r\n", b"* CAPABILITY IMAP4rev1\r\na4 OK\r\n",
        b"* OK [UIDVALIDITY 1] v\r\na5 OK\r\n", b"* SEARCH\r\na6 OK\r\n", b"a7 OK\r\n"),
    "tls": bytes([0x80, 0x02]) + bytes([0xFA]) + records(GREETING, LOGIN_OK, *get_headers()),
    "stop_midway": bytes([0x00, 2]) + records(GREETING, LOGIN_OK) + bytes([0xFD]),
    "literal_too_large": bytes([0x00, 2]) + records(GREETING, LOGIN_OK, b"* 1 FETCH (BODY[] {99999999}\r\n"),
    "scram_refused_then_plain": TLS + records(SCRAM_GREETING, SERVER_FIRST) + TICK + records(
        b"a1 NO [AUTHENTICATIONFAILED] no\r\n", SIGNED_IN, *get_headers(first_tag=3)),
    "scram_refused_inside": TLS + records(SCRAM_GREETING, SERVER_FIRST) + TICK + records(
        b"+ ZT1pbnZhbGlkLXByb29m\r\n", b"a1 BAD cancelled\r\n", SIGNED_IN, *get_headers(first_tag=3)),
    "scram_refused_in_clear": bytes([0x00, 2]) + records(SCRAM_GREETING, SERVER_FIRST) + TICK + records(
        b"a1 NO [AUTHENTICATIONFAILED] no\r\n"),
    "scram_too_costly": TLS + records(SCRAM_GREETING, b"+ {r}srv,s=c2FsdA==,i=65\r\n"),
    "scram_stop_while_deriving": bytes([0x00, 2]) + records(SCRAM_GREETING, SERVER_FIRST) + bytes([0xFD]),
}

# With bit 6 of byte 1 the caps are small (24 values per response, 6
# messages per check, 4 responses and 512 bytes per IDLE), so these pass them.
SMALL = 0x40
EXAMINE_OK = b"* OK [UIDVALIDITY 9] v\r\na2 OK\r\n"


def pause(tenths):
    return Control(bytes([0xFB, tenths - 1]))


def idle_after_get(*after):
    """Get Headers with push on, into IDLE (a6), then what the server sends."""
    return bytes([0x04, SMALL | 2]) + records(GREETING, LOGIN_OK, *get_headers(logout=False), b"+ idling\r\n", *after)


SEEDS.update({
    "search_over_cap": bytes([0x03, SMALL]) + records(
        GREETING, LOGIN_OK, EXAMINE_OK, b"* SEARCH 1 2 3 4\r\n* SEARCH 5 6 7\r\na3 OK\r\n", b"a4 OK\r\n"),
    "search_values_over_cap": bytes([0x03, SMALL]) + records(
        GREETING, LOGIN_OK, EXAMINE_OK, b"* SEARCH" + b" 1" * 30 + b"\r\na3 OK\r\n"),
    "search_unasked": bytes([0x00, SMALL | 2]) + records(
        GREETING, LOGIN_OK, b"* SEARCH 8\r\n" + EXAMINE_OK, b"* SEARCH 4 7\r\na3 OK\r\n",
        b"* SEARCH 9\r\n" + header_fetch(1, 4) + header_fetch(2, 7) + b"a4 OK\r\n",
        preview_fetch(1, 4) + preview_fetch(2, 7) + b"* SEARCH 1\r\na5 OK\r\n", b"* BYE bye\r\na6 OK\r\n"),
    "del_all_marked_over_cap": bytes([0x02, SMALL]) + records(
        b"* OK [CAPABILITY IMAP4rev1] ready\r\n", b"a1 OK [CAPABILITY IMAP4rev1] in\r\n", EXAMINE_OK,
        b"* SEARCH 1 2 3 4 5 6\r\na3 OK\r\n", b"a4 OK\r\n", b"* SEARCH 1 2 3 4 5 6 7\r\na5 OK\r\n",
        b"a6 OK\r\n", b"a7 OK\r\n"),
    "idle_search": idle_after_get(b"* SEARCH 1 2 3\r\n", b"* 3 EXISTS\r\n", b"a6 OK\r\n",
                                  b"* SEARCH 4 7\r\na7 OK\r\n", b"+ idling\r\n", pause(20)),
    "idle_flood": idle_after_get(*[b"* OK still here\r\n"] * 6),
    "idle_keepalives_renewed": idle_after_get(b"* OK still here\r\n", b"* OK sti", b"ll here\r\n",
                                              *[pause(256)] * 21, pause(30), b"a6 OK\r\n", b"+ idling\r\n",
                                              *[b"* OK still here\r\n"] * 3, b"* 3 EXISTS\r\n"),
    "idle_bytes": idle_after_get(b"* OK " + b"x" * 600 + b"\r\n"),
    "idle_line_stops": idle_after_get(b"* OK part", pause(15)),
    "idle_line_trickles": idle_after_get(b"* OK ", *[b"x", pause(5)] * 25),
})

os.makedirs(OUT, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
print(len(SEEDS), "seeds in", OUT)
