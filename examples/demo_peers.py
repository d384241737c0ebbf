#!/usr/bin/env python3
"""The demo's small peers, on loopback only.

  demo_peers.py backend NAME PORT   a backend: greets each connection with
                                    "NAME\\n", then echoes until end of stream
  demo_peers.py hold PORT N         opens N connections one after another,
                                    tells which backend greeted each, and keeps
                                    them open until stdin ends; a connection
                                    the backend ends is closed and reported
  demo_peers.py once PORT TEXT      one connection: sends TEXT, shuts down its
                                    sending side, prints the whole reply
"""
import selectors
import socket
import sys
import threading

TIMEOUT = 10


def backend(name, port):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)

    def serve(conn):
        with conn:
            try:
                conn.sendall(f"{name}\n".encode())
                while data := conn.recv(65536):
                    conn.sendall(data)
            except ConnectionError:
                pass  # the demo ending resets its relays

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def greeting(conn):
    """The first line a backend sends: its name."""
    line = b""
    while not line.endswith(b"\n"):
        chunk = conn.recv(1)
        if not chunk:
            raise SystemExit("the connection ended before a backend greeted it")
        line += chunk
    return line.decode().strip()


def hold(port, count):
    selector = selectors.DefaultSelector()
    for i in range(1, count + 1):
        conn = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        name = greeting(conn)
        print(f"held connection {i} -> {name}", flush=True)
        conn.setblocking(False)
        selector.register(conn, selectors.EVENT_READ, (i, name))
    selector.register(sys.stdin, selectors.EVENT_READ, None)
    while True:
        for key, _ in selector.select():
            if key.data is None:
                return
            i, name = key.data
            if not key.fileobj.recv(65536):
                print(f"held connection {i} ({name}) was ended by its backend", flush=True)
                selector.unregister(key.fileobj)
                key.fileobj.close()


def once(port, text):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as conn:
        conn.sendall(text.encode() + b"\n")
        conn.shutdown(socket.SHUT_WR)
        reply = b""
        while data := conn.recv(65536):
            reply += data
    name, _, echoed = reply.decode().partition("\n")
    print(f"client -> {name}, echoed back: {echoed.strip()!r}")


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    if command == "backend":
        backend(args[0], int(args[1]))
    elif command == "hold":
        hold(int(args[0]), int(args[1]))
    elif command == "once":
        once(int(args[0]), args[1])
    else:
        raise SystemExit(__doc__)
