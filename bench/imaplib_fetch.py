#!/usr/bin/env python3
"""The reference client of the IMAP header-fetch benchmarks: Python's standard
imaplib does what Mailvane's Get Headers does on IMAP: LOGIN, EXAMINE INBOX,
UID SEARCH UNSEEN, then per chunk of 250 UIDs one UID FETCH of (UID
RFC822.SIZE BODY.PEEK[HEADER] BODYSTRUCTURE) and one UID FETCH of the first
bytes of the text part (BODY.PEEK[TEXT]<0.n> for a message of one text part,
BODY.PEEK[1]<0.n> otherwise, n = 2048 + 256 * LINES), LOGOUT.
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
        _typ, data = imap.uid("FETCH", uid_set(chunk), "(UID RFC822.SIZE BODY.PEEK[HEADER] BODYSTRUCTURE)")
        sections = {}
        for k, item in enumerate(data):
            if not isinstance(item, tuple):
                continue
            fetched += 1
            head = item[0]
            uid = int(head.split(b"UID ", 1)[1].split(b" ", 1)[0])
            # BODYSTRUCTURE comes before the header's literal or after it.
            after = data[k + 1] if k + 1 < len(data) and isinstance(data[k + 1], bytes) else b""
            rest = head if b"BODYSTRUCTURE" in head else after
            structure = rest.split(b"BODYSTRUCTURE (", 1)[-1]
            # The text sits in the whole body of a one-part text message,
            # else in its first part.
            section = "TEXT" if structure[:6].upper() == b'"TEXT"' else "1"
            sections.setdefault(section, []).append(uid)
        for section, group in sorted(sections.items()):
            imap.uid("FETCH", uid_set(group), "(BODY.PEEK[%s]<0.%d>)" % (section, preview))
    imap.logout()
    wall, used = time.perf_counter() - wall0, cpu() - cpu0
    print("wall=%.6f cpu=%.6f count=%d fetched=%d" % (wall, used, len(uids), fetched))


if __name__ == "__main__":
    main()
