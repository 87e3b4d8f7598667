#!/usr/bin/python3
"""Resumable uploads over HTTP/2 whose PATCH ends early, against the real
host and the real extension: what arrived before the stream was reset, the
connection went, or the body stalled is stored, as over HTTP/1.1, so that
HEAD tells the client where to go on, and the finished image is byte-exact.

Usage: /usr/bin/python3 http2_cut_short_test.py OSTREL_HOST SITE_DIR
(Debian's python3-h2).
"""

import base64
import os
import shutil
import sys
import tempfile
import time
import unittest

import h2.events
import http2_hostile_test as h2test
from http2_hostile_test import PATIENCE, Client, Host

SITE_DIR = None
UPLOADS = "/uploads/"
TUS = [("tus-resumable", "1.0.0")]
IMAGE = os.urandom(3 * 1024 * 1024 + 5)
# What each PATCH sends before it ends early.
SENT = 1024 * 1024 + 3


def metadata(name):
    return ",".join(f"{key} {base64.b64encode(value.encode()).decode()}"
                    for key, value in (("sessionid", "42"), ("filename", name)))


class CutShortPatches(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ostrel-h2-cut-")
        cls.site = os.path.join(cls.root, "site")
        shutil.copytree(SITE_DIR, cls.site)
        os.makedirs(os.path.join(cls.site, "MobileLog", "42"))
        h2test.EXTENSION = os.path.join(cls.site, "OstrelHelper.dll")
        cls.host = Host("--body-timeout", "1")

    @classmethod
    def tearDownClass(cls):
        try:
            assert cls.host.stop() == 0
        finally:
            shutil.rmtree(cls.root, ignore_errors=True)

    def create(self, name):
        client = Client(self.host.port)
        reply = client.get(UPLOADS, method="POST",
                           extra=[*TUS, ("upload-length", str(len(IMAGE))), ("upload-metadata", metadata(name))])
        client.close()
        self.assertEqual(reply["headers"][":status"], "201", reply)
        return reply["headers"]["location"].split(h2test.SCRIPT, 1)[1]

    def offset(self, upload):
        client = Client(self.host.port)
        reply = client.get(upload, method="HEAD", extra=TUS)
        client.close()
        self.assertEqual(reply["headers"][":status"], "200", reply)
        return int(reply["headers"]["upload-offset"])

    def finish(self, upload):
        client = Client(self.host.port)
        reply = client.get(upload, method="PATCH", body=IMAGE[SENT:], extra=[
            *TUS, ("upload-offset", str(SENT)), ("content-type", "application/offset+octet-stream")])
        client.close()
        return reply["headers"][":status"]

    def begin_patch(self, upload):
        """A PATCH for the whole image of which SENT bytes go out."""
        client = Client(self.host.port)
        stream = client.conn.get_next_available_stream_id()
        client.conn.send_headers(stream, h2test.request(upload, "PATCH", [
            *TUS, ("upload-offset", "0"), ("content-type", "application/offset+octet-stream"),
            ("content-length", str(len(IMAGE)))]))
        client.replies[stream] = {"headers": None, "body": b"", "ended": False, "reset": None}
        body = IMAGE[:SENT]
        while body:
            room = min(client.conn.local_flow_control_window(stream), client.conn.max_outbound_frame_size, len(body))
            if room == 0:
                client.pump()
                continue
            client.conn.send_data(stream, body[:room])
            body = body[room:]
        # Its answer comes once the server has read all before it, and what
        # came with it is taken: a close then loses nothing in between.
        client.conn.ping(b"cutshort")
        client.flush()
        until = time.monotonic() + PATIENCE
        acked = False
        while not acked and time.monotonic() < until:
            data = client.sock.recv(65536)
            self.assertTrue(data, "the connection ended before the ping's answer")
            acked = any(isinstance(e, h2.events.PingAckReceived) for e in client.conn.receive_data(data))
            client.flush()
        self.assertTrue(acked)
        return client, stream

    def reset(self, client, stream):
        client.conn.reset_stream(stream, h2test.CANCEL)
        client.flush()

    def lose_connection(self, client, stream):
        client.close()

    def stall(self, client, stream):
        # Past the body timeout the server resets the stream itself.
        client.wait(lambda: client.replies[stream]["reset"] is not None)
        self.assertEqual(client.replies[stream]["reset"], h2test.CANCEL)
        client.close()

    def test_what_arrived_of_a_patch_ended_early_is_stored(self):
        for end in (self.reset, self.lose_connection, self.stall):
            with self.subTest(end.__name__):
                name = end.__name__ + ".png"
                upload = self.create(name)
                client, stream = self.begin_patch(upload)
                end(client, stream)
                # The cut-short call stores in its own time: wait for it.
                until = time.monotonic() + PATIENCE
                while (offset := self.offset(upload)) != SENT and time.monotonic() < until:
                    time.sleep(0.05)
                self.assertEqual(offset, SENT)
                client.close()
                # The rest from there; 423 while the call that stored it lets go.
                while (status := self.finish(upload)) == "423" and time.monotonic() < until:
                    time.sleep(0.05)
                self.assertEqual(status, "204")
                with open(os.path.join(self.site, "MobileLog", "42", name), "rb") as stored:
                    self.assertTrue(stored.read() == IMAGE, "the stored image differs from the one sent")


if __name__ == "__main__":
    h2test.HOST_BINARY, SITE_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
