#!/usr/bin/env python3
"""The reference client of the IMAP header-fetch benchmarks: Python's standard
imaplib does what Mailvane's Get Headers does on IMAP: LOGIN, EXAMINE INBOX,
UID SEARCH UNSEEN, then per chunk of 250 UIDs one UID FETCH of (UID FLAGS
RFC822.SIZE BODY.PEEK[HEADER] BODYSTRUCTURE BODY.PEEK[TEXT]<0.n>), n = 2048 +
256 * LINES, and for the messages of more than one part one more UID FETCH of
BODY.PEEK[1]<0.n>, LOGOUT.
Usage: imaplib_fetch.py HOST PORT USER PASSWORD LINES
Prints: wall=<s> cpu=<s> count=<n> fetched=<n> (the session alone, connect
to LOGOUT)."""
import imaplib
import resource
import sys
import time

CHUNK = 250


def cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def uid_set(uids):
    """Runs of consecutive UIDs as a:b, as the program writes them."""
    out, i = [], 0
    while i < len(uids):
        j = i
        while j + 1 < len(uids) and uids[j + 1] == uids[j] + 1:
            j += 1
        out.append(str(uids[i]) if i == j else "%d:%d" % (uids[i], uids[j]))
        i = j + 1
    return ",".join(out)


def main():
    host, port, user, password, lines = sys.argv[1:6]
    preview = min(2048 + 256 * int(lines), 64 * 1024)
    cpu0, wall0 = cpu(), time.perf_counter()
    imap = imaplib.IMAP4(host, int(port))
    imap.login(user, password)
    imap.select("INBOX", readonly=True)
    _typ, data = imap.uid("SEARCH", "UNSEEN")
    uids = sorted(int(u) for u in data[0].split())
    fetched = 0
    for start in range(0, len(uids), CHUNK):
        chunk = uids[start:start + CHUNK]
        _typ, data = imap.uid("FETCH", uid_set(chunk),
                              "(UID FLAGS RFC822.SIZE BODY.PEEK[HEADER] BODYSTRUCTURE BODY.PEEK[TEXT]<0.%d>)" % preview)
        sections = {}
        uid = None
        for item in data:
            # A message's response comes in pieces: a tuple per literal
            # (what precedes it, its bytes), then the bytes after the last.
            head = item[0] if isinstance(item, tuple) else item
            if b"(UID " in head:
                uid = int(head.split(b"UID ", 1)[1].split(b" ", 1)[0])
                fetched += 1
            if b"BODYSTRUCTURE (" in head and uid is not None:
                structure = head.split(b"BODYSTRUCTURE (", 1)[1]
                # The text sits in the whole body of a one-part text
                # message, which came along; else in its first part.
                if structure[:6].upper() != b'"TEXT"':
                    sections.setdefault("1", []).append(uid)
        for section, group in sorted(sections.items()):
            imap.uid("FETCH", uid_set(group), "(BODY.PEEK[%s]<0.%d>)" % (section, preview))
    imap.logout()
    wall, used = time.perf_counter() - wall0, cpu() - cpu0
    print("wall=%.6f cpu=%.6f count=%d fetched=%d" % (wall, used, len(uids), fetched))


if __name__ == "__main__":
    main()
