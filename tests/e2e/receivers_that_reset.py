"""Receivers for courier's end-to-end tests, on one port, one mode each.

Usage: python3 receivers_that_reset.py LOG PORT MODE
  part:   reads 3 bytes of each message and closes with the rest unread
          (the kernel answers with a reset);
  reset:  reads until the peer has nothing more for 0.3 s, then resets
          the connection (SO_LINGER 0);
  plain:  reads until the peer ends the connection, like harbor;
  silent: accepts nothing, and its queue is full: connection attempts get
          no answer at all.
Each connection that brought bytes becomes a line of LOG: the bytes read.
"ready" is the first line.
"""

import socket
import struct
import sys
import threading


def serve(connection, mode, log):
    with connection:
        got = b""
        if mode == "part":
            got = connection.recv(3)
        else:
            connection.settimeout(None)
            while True:
                if mode == "reset" and got:
                    connection.settimeout(0.3)
                try:
                    chunk = connection.recv(256)
                except (socket.timeout, OSError):
                    break
                if not chunk:
                    break
                got += chunk
        if got:
            log.write(got.decode("latin-1") + "\n")
        if mode == "reset":
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def main(path, port, mode):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    log = open(path, "a", buffering=1)
    if mode == "silent":
        server.listen(0)
        filler = socket.create_connection(("127.0.0.1", port))  # fills the queue
        log.write("ready\n")
        threading.Event().wait()
        filler.close()
        return
    server.listen(16)
    log.write("ready\n")
    while True:
        connection = server.accept()[0]
        threading.Thread(target=serve, args=(connection, mode, log), daemon=True).start()


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(sys.argv[1], int(sys.argv[2]), sys.argv[3])
