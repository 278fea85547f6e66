#!/usr/bin/env python3
"""Prints each IP address in standard input that is neither listed on the command line nor
loopback nor unspecified, one a line; exits 1 when it found one. Independent of the tool's own
redaction: every run of hexadecimal digits, dots and colons that is not inside a word is a
candidate, tried whole, without a trailing dot or colon, and without a port or a prefix
length."""
import ipaddress
import re
import sys

kept = {ipaddress.ip_address(a) for a in sys.argv[1:]}
found = []
for token in re.findall(r"(?<![\w.:])[0-9A-Fa-f.:]+(?:/[0-9]+)?(?!\w)", sys.stdin.read()):
    tries = [token, token.split("/")[0]]
    tries += [t.rstrip(".:") for t in list(tries)]
    tries += [t.rsplit(":", 1)[0] for t in list(tries) if t.count(":") == 1]
    for t in tries:
        try:
            a = ipaddress.ip_address(t)
        except ValueError:
            continue
        if a not in kept and not a.is_loopback and not a.is_unspecified:
            found.append(f"{a} (in {token!r})")
        break
for f in found:
    print(f)
sys.exit(1 if found else 0)
