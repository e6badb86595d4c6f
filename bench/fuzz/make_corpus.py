#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_popsession: a few well-formed sessions and
the usual ways they break. Record format: see fuzz_popsession.cpp."""
import os
import sys

SECOND_GO, STOP, HANG_UP, ERROR = b"\xfc", b"\xfd", b"\xfe", b"\xff"
GET, DEL, DEL_ALL, NONE, TWICE = 0, 1, 2, 3, 4
IPV6, NO_LIMIT, BAD_NAME, FROM_DONE = 8, 16, 32, 64
TLS, HANDSHAKE = 128, b"\xfa"
# "{r}" stands for the client's SCRAM nonce; the fuzz targets cap the
# iteration count at 64.
SERVER_FIRST = "+ {r}srv,s=c2FsdA==,i=32\r\n"
E_INVALID_PROOF = "ZT1pbnZhbGlkLXByb29m"  # "e=invalid-proof"


def wait(tenths):
    """Time passes: `tenths` tenths of a second (1..256)."""
    return b"\xfb" + bytes([tenths - 1])


def chunk(text, piece=250):
    """Data arrivals of at most `piece` bytes each."""
    if isinstance(text, str):
        text = text.encode("latin-1")
    out = b""
    for at in range(0, len(text), piece):
        part = text[at:at + piece]
        out += bytes([len(part)]) + part
    return out


def top(n, lines=2):
    body = "".join("Line %d of %d\r\n" % (i, n) for i in range(1, lines + 1))
    return ("+OK\r\nReturn-Path: <a@example.org>\r\nFrom: Ann <a@example.org>\r\n"
            "Subject: Message %d\r\nDate: Mon, 3 Mar 2025 10:00:00 +0100\r\n\r\n%s.\r\n" % (n, body))


def capa(pipelining, extra=""):
    return chunk("+OK\r\nTOP\r\nUIDL\r\n" + extra + ("PIPELINING\r\n" if pipelining else "") + ".\r\n")


def login(capabilities=None):
    """Greeting, USER, PASS and the CAPA asked once logged in."""
    return (chunk("+OK Dovecot ready.\r\n") + chunk("+OK\r\n") + chunk("+OK Logged in.\r\n")
            + (capa(False) if capabilities is None else capabilities))


def uidl(count):
    return chunk("+OK\r\n" + "".join("%d uid-%d\r\n" % (n, n) for n in range(1, count + 1)) + ".\r\n")


def multipart(n, lines):
    """The reply to TOP n lines of a multipart/alternative message whose
    preamble takes the first two lines."""
    body = ["This is a multi-part message in MIME format.", "", "--b", "Content-Type: text/plain", "",
            "Text of %d" % n, "--b--"]
    return ("+OK\r\nFrom: b@example.org\r\nSubject: Multi %d\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/alternative; boundary=b\r\n\r\n%s.\r\n"
            % (n, "".join(line + "\r\n" for line in body[:lines])))


def get_headers(count, pipelining=False):
    out = login(capa(pipelining)) + chunk("+OK %d %d\r\n" % (count, 300 * count)) + uidl(count)
    if pipelining:
        # Replies back to back, cut anywhere, the next starting in the
        # piece that ends the one before.
        return out + chunk("".join(top(n) for n in range(1, count + 1)), piece=37) + chunk("+OK Logging out.\r\n")
    for n in range(1, count + 1):
        out += chunk(top(n), piece=7 + n)  # replies split anywhere
    return out + chunk("+OK Logging out.\r\n")


def seeds():
    yield "get_headers", bytes([GET, 2]) + get_headers(3)
    yield "get_headers_pipelined", bytes([GET, 2]) + get_headers(5, pipelining=True)
    yield "pipelined_refused_middle", bytes([GET, 2]) + login(capa(True)) + chunk("+OK 3 900\r\n") + uidl(3) + chunk(top(1) + "-ERR no such message\r\n" + top(3)) + chunk("+OK\r\n")
    yield "pipelined_hangup", bytes([GET, 2]) + login(capa(True)) + chunk("+OK 4 900\r\n") + uidl(4) + chunk(top(1) + top(2)[:20]) + HANG_UP
    yield "pipelined_trickle", bytes([GET, 2]) + login(capa(True)) + chunk("+OK 3 900\r\n") + uidl(3) + (chunk(top(1) + "+OK") + wait(9) + (chunk("x") + wait(5)) * 30)
    yield "get_headers_twice", bytes([GET | TWICE, 2]) + get_headers(2) + get_headers(1)
    yield "del_all", bytes([DEL_ALL, 0]) + login() + chunk("+OK 3 900\r\n") + chunk("+OK\r\n") * 3 + chunk("+OK\r\n")
    yield "del_one", bytes([DEL, 128 + 2]) + login() + chunk("+OK 5 900\r\n") + chunk("+OK\r\n") + chunk("+OK\r\n")
    yield "no_job", bytes([NONE, 0]) + login() + chunk("+OK 4 900\r\n") + chunk("+OK\r\n")
    yield "stat_zero", bytes([GET, 2]) + login() + chunk("+OK 0 0\r\n") + chunk("+OK\r\n")
    yield "stat_refused", bytes([GET, 2]) + login() + chunk("-ERR locked\r\n")
    yield "greeting_refused", bytes([GET, 2]) + chunk("-ERR go away\r\n")
    yield "pass_refused", bytes([GET, 2]) + chunk("+OK hi\r\n") + chunk("+OK\r\n") + chunk("-ERR [AUTH] no\r\n")
    yield "error_in_pass", bytes([GET, 2]) + chunk("+OK hi\r\n") + chunk("+OK\r\n") + chunk("+O") + ERROR
    yield "stop_in_top", bytes([GET, 2]) + login() + chunk("+OK 3 900\r\n") + chunk(top(1)) + chunk("+OK\r\nFrom:") + STOP
    yield "hangup_in_top", bytes([GET, 2]) + login() + chunk("+OK 2 900\r\n") + chunk(top(1)[:-3]) + HANG_UP
    yield "second_go", bytes([GET, 2]) + SECOND_GO + login() + SECOND_GO + chunk("+OK 1 9\r\n") + chunk(top(1)) + chunk("+OK\r\n")
    yield "top_refused", bytes([GET, 2]) + login() + chunk("+OK 2 900\r\n") + chunk("-ERR no such message\r\n") + chunk(top(2)) + chunk("+OK\r\n")
    yield "garbage_greeting", bytes([GET, 2]) + chunk("* OK IMAP4rev1\r\n")
    # Time: a slow but healthy server, a silence, and a trickle that keeps
    # the idle bound alive until the bound of the whole reply.
    yield "slow_server", bytes([GET, 2]) + wait(5) + chunk("+OK hi\r\n") + wait(9) + chunk("+OK\r\n") + wait(3) + chunk("+OK\r\n") + wait(9) + chunk("+OK 1 9\r\n") + chunk(top(1)) + chunk("+OK\r\n")
    yield "silence_after_login", bytes([GET, 2]) + login() + wait(11)
    yield "trickle_in_top", bytes([GET, 2]) + login() + chunk("+OK 1 9\r\n") + chunk("+OK 4711 octets\r\n") + (chunk("x") + wait(5)) * 30
    yield "trickle_line_rest", bytes([GET, 2]) + chunk("+OK") + (chunk("x") + wait(8)) * 20
    yield "no_limit_hangup", bytes([GET | NO_LIMIT, 2]) + login() + wait(200) + chunk("+OK 1 9\r\n")
    yield "bad_name", bytes([GET | BAD_NAME, 2])
    yield "restart_from_done", bytes([GET | TWICE | FROM_DONE, 2]) + get_headers(1) + get_headers(2)
    # Asked again with more lines: one at a time, and back to back.
    yield "multipart_again", bytes([GET, 2]) + login() + chunk("+OK 2 900\r\n") + uidl(2) + chunk(multipart(1, 2)) + chunk(top(2)) + chunk(multipart(1, 7)) + chunk("+OK\r\n")
    yield "multipart_again_pipelined", bytes([GET, 2]) + login(capa(True)) + chunk("+OK 3 900\r\n") + uidl(3) + chunk(multipart(1, 2) + top(2) + multipart(3, 2), piece=41) + chunk(multipart(1, 7) + "-ERR gone\r\n", piece=29) + chunk("+OK\r\n")
    yield "login_delay", bytes([NONE, 0]) + login(capa(False, "LOGIN-DELAY 300\r\n")) + chunk("+OK 4 900\r\n") + chunk("+OK\r\n")
    yield "capa_refused", bytes([GET, 2]) + login(chunk("-ERR unknown\r\n")) + chunk("+OK 1 9\r\n") + uidl(1) + chunk(top(1)) + chunk("+OK\r\n")
    yield "pass_in_use", bytes([GET, 2]) + chunk("+OK hi\r\n") + chunk("+OK\r\n") + chunk("-ERR [IN-USE] Mailbox in use\r\n")
    yield "uidl_duplicates", bytes([GET, 2]) + login() + chunk("+OK 2 900\r\n") + chunk("+OK\r\n1 same\r\n2\tsame \r\n.\r\n") + chunk(top(1)) + chunk(top(2)) + chunk("+OK\r\n")
    yield "del_all_quit_hangup", bytes([DEL_ALL, 0]) + login() + chunk("+OK 2 900\r\n") + chunk("+OK\r\n") * 2 + HANG_UP
    yield "over_sending", bytes([GET, 2]) + login() + chunk("+OK 1 9\r\n") + uidl(1) + chunk(top(1, lines=60))  + chunk("+OK\r\n")
    yield "restart_after_stop", bytes([GET | TWICE | FROM_DONE, 2]) + login() + STOP + get_headers(1)
    # SCRAM: its key is handed over when time moves on; a refusal inside
    # TLS is followed by one more method.
    scram_capa = chunk("+OK\r\nUSER\r\nSASL SCRAM-SHA-256 PLAIN\r\n.\r\n")
    after_login = capa(False) + chunk("+OK 1 9\r\n") + uidl(1) + chunk(top(1)) + chunk("+OK\r\n")
    yield "scram_refused_then_plain", bytes([GET | TLS, 2]) + HANDSHAKE + chunk("+OK hi\r\n") + scram_capa + chunk(SERVER_FIRST) + wait(1) + chunk("-ERR [AUTH] no\r\n") + chunk("+OK in\r\n") + after_login
    yield "scram_refused_inside_then_user", bytes([GET | TLS, 2]) + HANDSHAKE + chunk("+OK hi\r\n") + chunk("+OK\r\nUSER\r\nSASL SCRAM-SHA-256\r\n.\r\n") + chunk(SERVER_FIRST) + wait(1) + chunk("+ " + E_INVALID_PROOF + "\r\n") + chunk("-ERR cancelled\r\n") + chunk("+OK\r\n") + chunk("+OK in\r\n") + after_login
    yield "scram_refused_in_clear", bytes([GET, 2]) + chunk("+OK hi\r\n") + scram_capa + chunk(SERVER_FIRST) + wait(1) + chunk("-ERR [AUTH] no\r\n")
    yield "scram_too_costly", bytes([GET | TLS, 2]) + HANDSHAKE + chunk("+OK hi\r\n") + scram_capa + chunk("+ {r}srv,s=c2FsdA==,i=65\r\n")
    yield "scram_stop_while_deriving", bytes([GET, 2]) + chunk("+OK hi\r\n") + scram_capa + chunk(SERVER_FIRST) + STOP


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
