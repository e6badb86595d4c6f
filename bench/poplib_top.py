#!/usr/bin/env python3
"""The reference client of the header-fetch benchmark: Python's standard
poplib sends USER, PASS, STAT, TOP i <lines> for every message, QUIT; with
"uidl" after LINES also UIDL after STAT, with "capa" also CAPA after PASS, as
Mailvane's Get Headers does.
Usage: poplib_top.py HOST PORT USER PASSWORD LINES [uidl] [capa]
Prints: wall=<s> cpu=<s> count=<n> (the session alone, connect to QUIT)."""
import poplib
import resource
import sys
import time


def cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def main():
    host, port, user, password, lines = sys.argv[1:6]
    cpu0, wall0 = cpu(), time.perf_counter()
    pop = poplib.POP3(host, int(port))
    pop.user(user)
    pop.pass_(password)
    if "capa" in sys.argv[6:]:
        pop.capa()
    count, _size = pop.stat()
    if "uidl" in sys.argv[6:]:
        pop.uidl()
    fetched = 0
    for number in range(1, count + 1):
        _resp, body, _octets = pop.top(number, int(lines))
        fetched += bool(body)
    pop.quit()
    wall, used = time.perf_counter() - wall0, cpu() - cpu0
    print("wall=%.6f cpu=%.6f count=%d fetched=%d" % (wall, used, count, fetched))


if __name__ == "__main__":
    main()
