"""A plain TCP peer for the end-to-end tests: one message on one connection.

Usage: python3 peer.py HOST PORT TEXT SECONDS
  connects to HOST:PORT, prints "port N" (its own port) at once, writes
  TEXT, ends its sending side and waits for the receiver to close the
  connection; then prints "closed". Exit 0 once closed, 1 if the connection
  failed, 2 if it was still open after SECONDS.
"""

import socket
import sys
import time


def main(host, port, text, seconds):
    deadline = time.monotonic() + seconds
    try:
        connection = socket.create_connection((host, port), timeout=seconds)
    except OSError as error:
        print(f"peer.py: cannot connect to {host}:{port}: {error}", file=sys.stderr)
        return 1
    with connection:
        print(f"port {connection.getsockname()[1]}", flush=True)
        connection.sendall(text.encode())
        connection.shutdown(socket.SHUT_WR)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                print(f"peer.py: {host}:{port} did not close the connection within {seconds} s",
                      file=sys.stderr)
                return 2
            connection.settimeout(left)
            try:
                if not connection.recv(256):
                    break
            except socket.timeout:
                continue
            except OSError as error:
                print(f"peer.py: the connection ended with {error}", file=sys.stderr)
                return 3
    print("closed", flush=True)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])))
