#!/usr/bin/env python3
"""Holds COUNT loopback connections to HOST:PORT for SECONDS, opened at RATE
per second, in one of these ways:
  idle    each sends one GET to TARGET, reads the reply and then stays idle
          (a keep-alive connection that never asks again)
  upload  each announces a POST body of 1 MB to TARGET, sends 60 KB of it
          and then nothing more
  tls_idle  as idle, over TLS (the server's certificate is not checked)
  unread  each sends one GET to TARGET (a large file) and reads nothing;
          one the server closes is opened again at once, so that the
          server holds COUNT such replies throughout
  trickle as unread, but through a 4 KiB receive buffer each reads 512
          bytes of its reply a second, as slowly as a client may that
          still keeps its slot; again reopened when closed
Prints how many it held at the end. Used by slow_clients.sh and
tls_idle_memory.sh."""
import resource
import selectors
import socket
import ssl
import struct
import sys
import time

TCP_CLOSE_WAIT = 8  # tcpi_state once the server has closed its end


def server_closed(s):
    """Whether the server has closed a connection whose bytes go unread."""
    try:
        return s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] == TCP_CLOSE_WAIT
    except OSError:
        return True


def hold_replies(host, port, target, count, rate, seconds, trickle):
    """The unread and trickle modes: COUNT replies held open until SECONDS end."""
    request = f"GET {target} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    held = {}
    start = time.monotonic()
    end = start + seconds
    opened = reopened = 0
    next_check = start
    while time.monotonic() < end:
        due = min(count, int((time.monotonic() - start) * rate) + 1)
        while len(held) < due:
            try:
                s = socket.socket()
                if trickle:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.settimeout(5)
                s.connect((host, port))
                s.sendall(request)
                s.setblocking(False)
                held[s.fileno()] = s
                opened += 1
            except OSError:
                s.close()
                time.sleep(0.01)
                break
        now = time.monotonic()
        if now >= next_check:
            next_check = now + 1
            for fd, s in list(held.items()):
                if trickle:
                    try:
                        if s.recv(512) == b"":
                            raise ConnectionError
                        continue
                    except BlockingIOError:
                        continue
                    except OSError:
                        pass
                elif not server_closed(s):
                    continue
                s.close()
                del held[fd]
                reopened += 1
        time.sleep(0.01)
    print(len(held), f"({opened} opened, {reopened} closed by the server)")


def main():
    host, port, mode, target = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    count, rate, seconds = int(sys.argv[5]), float(sys.argv[6]), float(sys.argv[7])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if mode in ("unread", "trickle"):
        hold_replies(host, port, target, count, rate, seconds, mode == "trickle")
        return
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
