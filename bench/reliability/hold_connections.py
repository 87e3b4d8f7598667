#!/usr/bin/env python3
"""Holds COUNT loopback connections to HOST:PORT for SECONDS, opened at RATE
per second, in one of two ways:
  idle    each sends one GET to TARGET, reads the reply and then stays idle
          (a keep-alive connection that never asks again)
  upload  each announces a POST body of 1 MB to TARGET, sends 60 KB of it
          and then nothing more
  tls_idle  as idle, over TLS (the server's certificate is not checked)
Prints how many it held at the end. Used by slow_clients.sh and
tls_idle_memory.sh."""
import resource
import selectors
import socket
import ssl
import sys
import time


def main():
    host, port, mode, target = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    count, rate, seconds = int(sys.argv[5]), float(sys.argv[6]), float(sys.argv[7])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    tls = None
    if mode == "tls_idle":
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        tls.check_hostname = False
        tls.verify_mode = ssl.CERT_NONE
        mode = "idle"
    if mode == "idle":
        request = f"GET {target} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    else:
        request = (f"POST {target} HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
                   f"Content-Length: 1000000\r\n\r\n").encode() + b"{" + b" " * 60000
    held = []
    selector = selectors.DefaultSelector()
    start = time.monotonic()
    end = start + seconds
    opened = 0
    while time.monotonic() < end:
        due = min(count, int((time.monotonic() - start) * rate) + 1)
        while opened < due:
            opened += 1
            try:
                s = socket.create_connection((host, port), timeout=5)
                if tls:
                    s = tls.wrap_socket(s, server_hostname=host)
                s.sendall(request)
                s.setblocking(False)
                held.append(s)
                if mode == "idle":
                    selector.register(s, selectors.EVENT_READ)
            except OSError:
                pass
        # Replies are read (and dropped) so that the server sees a reader;
        # a closed connection is gone from the count.
        for key, _ in selector.select(timeout=0.05):
            try:
                if not key.fileobj.recv(65536):
                    selector.unregister(key.fileobj)
                    key.fileobj.close()
            except ssl.SSLWantReadError:
                pass  # part of a record (or a session ticket) so far
            except OSError:
                selector.unregister(key.fileobj)
                key.fileobj.close()
    alive = 0
    for s in held:
        if s.fileno() >= 0:
            alive += 1
    print(alive)


if __name__ == "__main__":
    main()
