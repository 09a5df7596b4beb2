"""A name server for tests, on 127.0.0.1:53 of the network namespace it runs
in: writes "ready" and then each name it is asked for, one a line, into
QUESTIONS; then never answers (silent), or answers that no such name exists
(nxdomain).

Usage: python3 name_server.py QUESTIONS silent|nxdomain
"""

import socket
import sys

if len(sys.argv) != 3 or sys.argv[2] not in ("silent", "nxdomain"):
    sys.exit(__doc__)
answer = sys.argv[2] == "nxdomain"
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind(("127.0.0.1", 53))
log = open(sys.argv[1], "a", buffering=1)
log.write("ready\n")
while True:
    question, peer = server.recvfrom(4096)
    labels, at = [], 12
    while at < len(question) and question[at]:
        labels.append(question[at + 1:at + 1 + question[at]].decode("ascii", "replace"))
        at += 1 + question[at]
    log.write(".".join(labels) + "\n")
    if answer:
        # Same id and question; flags: a response, recursion desired and
        # available, NXDOMAIN; no answers.
        header = question[:2] + bytes([0x81 | (question[2] & 0x01), 0x83]) + question[4:6] + bytes(6)
        server.sendto(header + question[12:at + 5], peer)
