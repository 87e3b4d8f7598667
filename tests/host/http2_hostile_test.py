#!/usr/bin/python3
"""Hostile HTTP/2 clients against the real host and the test extension.

Each row of the table attacks one bound (rapid reset, CONTINUATION,
SETTINGS, PING, PRIORITY and empty-frame floods, a window held at zero, a
body that never comes, a header block that never ends, ...), checks how the
server answered it, and then that the server still serves another client.
Beside them, clients that are only slow or polite: a stream that reads
nothing does not stall the others on its connection, and a stop says GOAWAY
and finishes the streams in flight.

Usage: /usr/bin/python3 http2_hostile_test.py OSTREL_HOST TEST_EXTENSION
(Debian's python3-h2, which brings hyperframe and hpack).
"""

import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest

import h2.config
import h2.connection
import h2.events
import h2.settings
import hpack
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame,
                              PriorityFrame, RstStreamFrame, SettingsFrame)

HOST_BINARY = EXTENSION = None
SCRIPT = "/scripts/OstrelHelper.dll"
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, REFUSED_STREAM, CANCEL, ENHANCE_YOUR_CALM = 0x0, 0x1, 0x2, 0x7, 0x8, 0xB
# Every wait is bounded by this; none is a measurement.
PATIENCE = 60


class Host:
    """ostrel-host on free loopback ports, ended with the test."""

    def __init__(self, *options):
        self.process = subprocess.Popen(
            [HOST_BINARY, "--extension", EXTENSION, "--listen", "127.0.0.1:0", "--metrics-listen", "127.0.0.1:0",
             *options], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        lines = [self.process.stdout.readline().decode() for _ in range(2)]
        self.port = int(re.search(r"127\.0\.0\.1:(\d+)/", lines[0]).group(1))
        self.metrics_port = int(re.search(r"127\.0\.0\.1:(\d+)/", lines[1]).group(1))

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(PATIENCE)
        self.process.stdout.close()
        return code

    def metric(self, name):
        with socket.create_connection(("127.0.0.1", self.metrics_port), timeout=PATIENCE) as sock:
            sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            text = b""
            while chunk := sock.recv(65536):
                text += chunk
        match = re.search(rb"^" + re.escape(name.encode()) + rb" (\d+)$", text, re.M)
        return int(match.group(1)) if match else None


def request(path, method="GET", extra=()):
    return [(":method", method), (":scheme", "http"), (":authority", "127.0.0.1"), (":path", SCRIPT + path),
            *extra]


class Client:
    """A well-behaved client (python3-h2) on a connection of its own."""

    def __init__(self, port, settings=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE)
        config = h2.config.H2Configuration(client_side=True, header_encoding="utf-8")
        self.conn = h2.connection.H2Connection(config=config)
        self.conn.initiate_connection()
        if settings:
            self.conn.update_settings(settings)
        self.flush()
        self.replies = {}  # stream: {"headers", "body", "ended", "reset"}
        self.unread = set()  # streams whose data it never takes up: their windows stay shut
        self.goaway = None
        self.closed = False

    def flush(self):
        if data := self.conn.data_to_send():
            self.sock.sendall(data)

    def ask(self, path, method="GET", body=None, extra=()):
        stream = self.conn.get_next_available_stream_id()
        headers = request(path, method, extra)
        if body is not None:
            headers.append(("content-length", str(len(body))))
        self.conn.send_headers(stream, headers, end_stream=body is None)
        if body is not None:
            self.send_body(stream, body)
        self.replies[stream] = {"headers": None, "body": b"", "ended": False, "reset": None}
        self.flush()
        return stream

    def send_body(self, stream, body):
        # Within the windows the server gives, which are wide.
        while body:
            room = min(self.conn.local_flow_control_window(stream), self.conn.max_outbound_frame_size, len(body))
            if room == 0:
                self.pump()
                continue
            self.conn.send_data(stream, body[:room], end_stream=room == len(body))
            body = body[room:]
            self.flush()

    def pump(self):
        """Reads once and takes in what came; False once the connection has ended."""
        try:
            data = self.sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            data = b""
        if not data:
            self.closed = True
            return False
        for event in self.conn.receive_data(data):
            reply = self.replies.get(getattr(event, "stream_id", None))
            if isinstance(event, h2.events.ResponseReceived):
                reply["headers"] = dict(event.headers)
            elif isinstance(event, h2.events.DataReceived):
                reply["body"] += event.data
                if event.stream_id not in self.unread:
                    self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                reply["ended"] = True
            elif isinstance(event, h2.events.StreamReset):
                reply["reset"] = event.error_code
            elif isinstance(event, h2.events.ConnectionTerminated):
                self.goaway = event.error_code
        self.flush()
        return True

    def wait(self, done):
        until = time.monotonic() + PATIENCE
        while not done() and time.monotonic() < until and self.pump():
            pass
        return done()

    def get(self, path, **kwargs):
        stream = self.ask(path, **kwargs)
        self.wait(lambda: self.replies[stream]["ended"] or self.replies[stream]["reset"] is not None)
        return self.replies[stream]

    def close(self):
        self.sock.close()


class Peer:
    """A client that writes the frames of its choosing and reads the server's."""

    def __init__(self, port, preface=PREFACE + SettingsFrame(0).serialize()):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE)
        self.encoder = hpack.Encoder()
        self.pending = b""
        if preface:
            self.send(preface)

    def block(self, path, method="GET", extra=()):
        return self.encoder.encode(request(path, method, extra))

    def send(self, *parts):
        data = b"".join(part if isinstance(part, bytes) else part.serialize() for part in parts)
        try:
            self.sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # closed under the flood: what it read tells the rest
        return len(data)

    def frames(self):
        """The server's frames as they come, until it closes the connection."""
        until = time.monotonic() + PATIENCE
        while time.monotonic() < until:
            while len(self.pending) >= 9:
                frame, length = Frame.parse_frame_header(memoryview(self.pending[:9]))
                if len(self.pending) < 9 + length:
                    break
                frame.parse_body(memoryview(self.pending[9:9 + length]))
                self.pending = self.pending[9 + length:]
                yield frame
            try:
                data = self.sock.recv(65536)
            except (ConnectionResetError, socket.timeout):
                data = b""
            if not data:
                return
            self.pending += data

    def until_closed(self):
        """Every frame until the server closes; the GOAWAY among them, if any."""
        frames = list(self.frames())
        goaway = next((f for f in frames if isinstance(f, GoAwayFrame)), None)
        return frames, goaway

    def status(self, frame):
        decoder = getattr(self, "decoder", None) or hpack.Decoder()
        self.decoder = decoder
        return dict(decoder.decode(frame.data)).get(":status")

    def close(self):
        self.sock.close()


def raw_frame(kind, stream, payload, flags=0):
    """A frame as bytes, of any type (hyperframe frames its own types only)."""
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def headers_frame(stream, block, flags=("END_HEADERS",)):
    frame = HeadersFrame(stream)
    frame.data = block
    frame.flags = set(flags)
    return frame


def calls(port):
    """How many requests have reached the extension, the asking one included."""
    client = Client(port)
    reply = client.get("/count")
    client.close()
    return int(reply["body"])


class HostileClients(unittest.TestCase):
    """One host for the whole table, with short deadlines, and room for 100
    calls per connection: what keeps cancelled streams out of the extension
    is then the batch they come in, not the bound on calls."""

    @classmethod
    def setUpClass(cls):
        cls.host = Host("--send-timeout", "1", "--body-timeout", "1", "--head-timeout", "2", "--http2-max-calls",
                        "100")

    @classmethod
    def tearDownClass(cls):
        assert cls.host.stop() == 0

    def assertServes(self):
        client = Client(self.host.port)
        reply = client.get("/vars")
        client.close()
        self.assertEqual(reply["headers"][":status"], "200")
        self.assertIn("SERVER_PROTOCOL=HTTP/2", reply["body"].decode())

    def assertClosedForFlooding(self, peer):
        frames, goaway = peer.until_closed()
        self.assertIsNotNone(goaway, "the connection was not told why it ends")
        self.assertIn(goaway.error_code, (ENHANCE_YOUR_CALM, PROTOCOL_ERROR), frames[-3:])

    # --- the rows --------------------------------------------------------

    def rapid_reset(self):
        # CVE-2023-44487: streams opened and cancelled at once. Those whose
        # reset comes in the same read are never called; a connection that
        # goes on is closed.
        before = calls(self.host.port)
        peer = Peer(self.host.port)
        frames = []
        for i in range(3000):
            frames += [headers_frame(2 * i + 1, peer.block("/count"), ("END_HEADERS", "END_STREAM")),
                       RstStreamFrame(2 * i + 1, CANCEL)]
        peer.send(*frames)
        _, goaway = peer.until_closed()
        peer.close()
        # libnghttp2 says INTERNAL_ERROR past its rate of resets.
        self.assertIsNotNone(goaway)
        self.assertEqual(goaway.error_code, INTERNAL_ERROR)
        reached = calls(self.host.port) - before - 1
        self.assertLess(reached, 20, "cancelled streams reached the extension")

    def continuation_flood(self):
        # CVE-2024-27316 and kin: a header block that goes on and on.
        peer = Peer(self.host.port)
        piece = hpack.Encoder().encode([("x-flood", "a" * 100)])
        frames = [headers_frame(1, peer.block("/vars"), ())]
        for _ in range(5000):
            continuation = ContinuationFrame(1)
            continuation.data = piece
            frames.append(continuation)
        peer.send(*frames)
        frames, _ = peer.until_closed()
        peer.close()
        self.assertFalse(any(isinstance(f, HeadersFrame) for f in frames), "the flooded block was answered")

    def settings_flood(self):
        peer = Peer(self.host.port)
        peer.send(*[SettingsFrame(0) for _ in range(20000)])
        self.assertClosedForFlooding(peer)
        peer.close()

    def ping_flood(self):
        peer = Peer(self.host.port)
        peer.send(*[PingFrame(0, opaque_data=b"01234567") for _ in range(20000)])
        self.assertClosedForFlooding(peer)
        peer.close()

    def priority_flood(self):
        peer = Peer(self.host.port)
        peer.send(*[PriorityFrame(3, depends_on=1, stream_weight=16) for _ in range(20000)])
        self.assertClosedForFlooding(peer)
        peer.close()

    def empty_frame_flood(self):
        # CVE-2019-9518: frames that carry nothing, on a stream left open.
        peer = Peer(self.host.port)
        frames = [headers_frame(1, peer.block("/echo", "POST"))]
        frames += [DataFrame(1) for _ in range(20000)]
        peer.send(*frames)
        self.assertClosedForFlooding(peer)
        peer.close()

    def unknown_frame_flood(self):
        peer = Peer(self.host.port)
        peer.send(raw_frame(0x20, 0, b"x") * 20000)
        self.assertClosedForFlooding(peer)
        peer.close()

    def zero_window_held_forever(self):
        # The slow reader of HTTP/2: a client that never opens its window.
        # The reply waits the send timeout, then its stream is reset.
        peer = Peer(self.host.port, PREFACE + SettingsFrame(0, settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0})
                    .serialize())
        peer.send(headers_frame(1, peer.block("/stream?n=5000000"), ("END_HEADERS", "END_STREAM")))
        for frame in peer.frames():
            if isinstance(frame, RstStreamFrame) and frame.stream_id == 1:
                self.assertEqual(frame.error_code, CANCEL)
                break
            self.assertFalse(isinstance(frame, DataFrame) and frame.data, "bytes beyond a zero window")
        else:
            self.fail("the stalled reply was never given up")
        peer.close()

    def body_never_sent(self):
        peer = Peer(self.host.port)
        peer.send(headers_frame(1, peer.block("/echo", "POST", [("content-length", "10")])))
        status = next(peer.status(f) for f in peer.frames() if isinstance(f, HeadersFrame) and f.stream_id == 1)
        peer.close()
        self.assertEqual(status, "408")

    def header_block_never_ends(self):
        peer = Peer(self.host.port)
        peer.send(headers_frame(1, peer.block("/vars"), ()))
        started = time.monotonic()
        frames, _ = peer.until_closed()
        peer.close()
        self.assertLess(time.monotonic() - started, PATIENCE, "held open past the head timeout")
        self.assertFalse(any(isinstance(f, HeadersFrame) for f in frames))

    def preface_never_ends(self):
        peer = Peer(self.host.port, PREFACE[:10])
        frames, _ = peer.until_closed()
        peer.close()
        self.assertEqual(frames, [])

    def bad_preface(self):
        peer = Peer(self.host.port, PREFACE + b"\x00\x00\x04\x01\x00\x00\x00\x00\x00GARBAGE")
        frames, _ = peer.until_closed()
        peer.close()
        self.assertFalse(any(isinstance(f, HeadersFrame) for f in frames))

    def header_list_too_large(self):
        peer = Peer(self.host.port)
        block = peer.block("/vars", extra=[("x-large", "v" * 40000)])
        # Split as a client must past the frame size: HEADERS, then CONTINUATION.
        frames = [headers_frame(1, block[:16000], ("END_STREAM",))]
        for at in range(16000, len(block), 16000):
            continuation = ContinuationFrame(1)
            continuation.data = block[at:at + 16000]
            continuation.flags = {"END_HEADERS"} if at + 16000 >= len(block) else set()
            frames.append(continuation)
        peer.send(*frames)
        status = next(peer.status(f) for f in peer.frames() if isinstance(f, HeadersFrame))
        peer.close()
        self.assertEqual(status, "431")

    def too_many_streams(self):
        # Each stream stays open, waiting for its body until the body timeout,
        # so that none ends to make room for another before all have come.
        peer = Peer(self.host.port)
        peer.send(*[headers_frame(2 * i + 1, peer.block("/echo", "POST", [("content-length", "1")]))
                    for i in range(150)])
        answered, refused, goaway = 0, 0, None
        for frame in peer.frames():
            if isinstance(frame, HeadersFrame):
                answered += 1
            elif isinstance(frame, RstStreamFrame) and frame.error_code in (REFUSED_STREAM, PROTOCOL_ERROR):
                refused += 1
            elif isinstance(frame, GoAwayFrame):
                goaway = frame
            if answered + refused == 150 or goaway:
                break
        peer.close()
        self.assertLessEqual(answered, 100)
        self.assertTrue(refused >= 50 or goaway is not None, (answered, refused))

    def test_each_attack_is_bounded_and_the_server_stays_available(self):
        rows = [self.rapid_reset, self.continuation_flood, self.settings_flood, self.ping_flood, self.priority_flood,
                self.empty_frame_flood, self.unknown_frame_flood, self.zero_window_held_forever,
                self.body_never_sent, self.header_block_never_ends, self.preface_never_ends, self.bad_preface,
                self.header_list_too_large, self.too_many_streams]
        cut_before = self.host.metric("ostrel_host_http2_connections_cut_total")
        for row in rows:
            with self.subTest(row.__name__):
                row()
                self.assertServes()
        # Rapid reset and the five floods were cut, and counted.
        self.assertGreaterEqual(self.host.metric("ostrel_host_http2_connections_cut_total") - cut_before, 6)


class TotalsPerStream(unittest.TestCase):
    """The host's totals hold for each stream as for each HTTP/1.1 request:
    the temporary disk, the minimum send rate, and the slots of readers
    whose calls have ended."""

    def test_a_body_the_temporary_disk_has_no_room_for_is_refused_with_503(self):
        host = Host("--body-memory", "65536", "--temp-disk", "1048576")
        try:
            client = Client(host.port)
            stream = client.conn.get_next_available_stream_id()
            client.conn.send_headers(stream, request("/echo", "POST", [("content-length", "4000000")]))
            client.replies[stream] = {"headers": None, "body": b"", "ended": False, "reset": None}
            client.flush()
            client.wait(lambda: client.replies[stream]["headers"] is not None)
            headers = client.replies[stream]["headers"]
            self.assertEqual((headers[":status"], headers.get("retry-after")), ("503", "10"))
            client.close()
        finally:
            self.assertEqual(host.stop(), 0)

    def test_a_reply_taken_slower_than_the_minimum_rate_is_reset(self):
        # Each wait for the client is well within the send timeout; the
        # reply as a whole falls ever further behind the rate.
        host = Host("--send-timeout", "1", "--min-send-rate", "100000")
        try:
            client = Client(host.port, settings={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1000})
            client.conn.increment_flow_control_window(1 << 30)
            client.unread.add(client.conn.get_next_available_stream_id())
            stream = client.ask("/stream?n=5000000")
            until = time.monotonic() + PATIENCE
            reply = client.replies[stream]
            while time.monotonic() < until and client.pump() and reply["reset"] is None and not reply["ended"]:
                time.sleep(0.1)
                client.conn.increment_flow_control_window(1000, stream)
                client.flush()
            self.assertEqual(reply["reset"], CANCEL, f"{len(reply['body'])} bytes taken, no reset")
            client.close()
        finally:
            self.assertEqual(host.stop(), 0)

    def test_slow_readers_whose_calls_have_ended_give_up_their_slots_at_the_limit(self):
        # Every slot held by a connection with a large reply that it reads
        # none of: each call ends once its reply is held, and new connections
        # take the slots of those readers.
        host = Host("--max-connections", "8")
        try:
            readers = []
            for _ in range(8):
                reader = Client(host.port)
                reader.unread.add(reader.conn.get_next_available_stream_id())
                stream = reader.ask("/stream?n=3000000")
                self.assertTrue(reader.wait(lambda: reader.replies[stream]["body"]), "no reply under way")
                readers.append(reader)
            evicted_before = host.metric('ostrel_host_connections_evicted_total{stage="reply"}')
            for i in range(3):
                legit = Client(host.port)
                reply = legit.get("/legit")
                legit.close()
                self.assertEqual(reply["body"], b"test extension: /legit\n", f"the readers kept every slot, {i}")
            self.assertGreater(host.metric('ostrel_host_connections_evicted_total{stage="reply"}'), evicted_before,
                               "no reader made room")
            for reader in readers:
                reader.close()
        finally:
            self.assertEqual(host.stop(), 0)


class PoliteClients(unittest.TestCase):
    def test_a_stream_that_reads_nothing_does_not_stall_the_others(self):
        host = Host()
        try:
            client = Client(host.port)
            # The connection's window is wide; the slow stream's own stays shut.
            client.conn.increment_flow_control_window(1 << 30)
            client.unread.add(client.conn.get_next_available_stream_id())
            slow = client.ask("/stream?n=20000000")
            quick = [client.ask("/vars"), client.ask("/echo", "POST", body=os.urandom(1 << 20))]
            done = client.wait(lambda: all(client.replies[s]["ended"] for s in quick))
            self.assertTrue(done, "the other streams waited for the slow one")
            self.assertEqual([client.replies[s]["headers"][":status"] for s in quick], ["200", "200"])
            self.assertFalse(client.replies[slow]["ended"])
            self.assertLessEqual(len(client.replies[slow]["body"]), 65535)
            client.close()
        finally:
            self.assertEqual(host.stop(), 0)

    def test_a_stop_says_goaway_and_finishes_the_streams_in_flight(self):
        # Frame by frame: python3-h2 takes no stream's frames after a GOAWAY.
        host = Host()
        before = calls(host.port)
        peer = Peer(host.port)
        peer.send(headers_frame(1, peer.block("/pending?ms=1500"), ("END_HEADERS", "END_STREAM")))
        # Stopped once the request is inside the extension.
        until = time.monotonic() + PATIENCE
        while calls(host.port) < before + 3 and time.monotonic() < until:
            pass
        host.process.send_signal(signal.SIGTERM)
        frames, goaway = peer.until_closed()
        peer.close()
        self.assertIsNotNone(goaway, frames)
        self.assertEqual((goaway.error_code, goaway.last_stream_id), (NO_ERROR, 1))
        after = frames[frames.index(goaway):]
        self.assertEqual([peer.status(f) for f in after if isinstance(f, HeadersFrame)], ["200"])
        self.assertEqual(b"".join(f.data for f in after if isinstance(f, DataFrame)), b"answered later\n")
        self.assertEqual(host.process.wait(PATIENCE), 0)
        host.process.stdout.close()

    def test_an_idle_connection_is_told_goaway(self):
        host = Host("--idle-timeout", "0.5")
        try:
            client = Client(host.port)
            self.assertEqual(client.get("/vars")["headers"][":status"], "200")
            client.wait(lambda: client.closed)
            self.assertEqual(client.goaway, NO_ERROR)
        finally:
            self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    HOST_BINARY, EXTENSION = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
