"""Bad input at the node's HTTP edge: oversized headers, malformed requests, bodies that
never finish and thousands of idle keep-alive connections. The server has no time-outs;
these show that it keeps serving other clients meanwhile and that an idle connection
costs little memory and no thread.

Usage: edges_test.py BUILD_DIR
"""

import http.client
import resource
import socket
import sys
import time
import unittest

import api_support
import faults_support

STACK = None
NODE = None
CREDS = None
IDLE_CONNECTIONS = 2000


def setUpModule():
    global STACK, NODE, CREDS
    # Every idle connection is a descriptor on both sides; the node inherits this limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 2 * IDLE_CONNECTIONS + 512
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    STACK = faults_support.Stack(BUILD_DIR, prefix="vantrel-edges-")
    store = STACK.store("store")
    CREDS = STACK.provision(store.uri, STACK.redis())
    NODE = STACK.node(store.uri, [CREDS["VANTREL_CHAIN_ID"]])


def tearDownModule():
    if STACK is not None:
        STACK.stop()


def connect():
    return socket.create_connection(("127.0.0.1", NODE.port), timeout=30)


def signed_request(method="GET", path="/health", body=b""):
    client = faults_support.client_for(NODE, CREDS)
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: node", "Content-Length: %d" % len(body)]
    lines += ["%s: %s" % item for item in client.signed_headers(method, path, body).items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def read_answer(sock):
    """(status, body, whether the server closed the connection afterwards)."""
    response = http.client.HTTPResponse(sock)
    response.begin()
    body = response.read()
    return response.status, body, response.will_close


def raw_answer(data):
    """Sends raw bytes on a fresh connection; returns everything the server sends until it closes."""
    return api_support.raw_exchange(NODE.port, data)


def health_takes():
    """Seconds one signed /health on a fresh connection takes; asserts its 200."""
    started = time.monotonic()
    with connect() as sock:
        sock.sendall(signed_request())
        status, body, _ = read_answer(sock)
    assert (status, body) == (200, b""), (status, body)
    return time.monotonic() - started


def proc_status(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return int(fields["VmRSS"].split()[0]), int(fields["Threads"])


class EdgeTest(unittest.TestCase):
    def test_header_limit(self):
        too_large = (b"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     b"Connection: close\r\n\r\n431 Request Header Fields Too Large")
        fields = lambda count, size: b"".join(b"X-Pad-%d: %s\r\n" % (i, b"p" * size) for i in range(count))
        # Nearly a mebibyte of request header reaches the request steps.
        with connect() as sock:
            sock.sendall(b"GET /health HTTP/1.1\r\nHost: node\r\n" + fields(1000, 1000) + b"\r\n")
            self.assertEqual(read_answer(sock)[:2], (400, b'{"error": "invalid chain id"}'))
        cases = [
            ("past one mebibyte in all", fields(1100, 1000)),
            ("one value of 64 KiB", fields(1, 1 << 16)),
            ("one name of 64 KiB", b"X" * (1 << 16) + b": v\r\n"),
        ]
        for name, header in cases:
            with self.subTest(name):
                self.assertEqual(raw_answer(b"GET /health HTTP/1.1\r\nHost: node\r\n" + header + b"\r\n"), too_large)
        self.assertLess(health_takes(), 5)
        self.assertIsNone(NODE.process.poll(), NODE.stderr())

    def test_malformed_requests(self):
        bad_request = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                       b"\r\n400 Bad Request")
        cases = [
            (b"HELLO\r\n\r\n", bad_request),
            (b"GET /health HTTP/7.1\r\nHost: node\r\n\r\n", bad_request),
            (b"GET /health HTTP/1.1\r\nHost: node\r\nContent-Length: ten\r\n\r\n", bad_request),
            (b"GET /health HTTP/1.1\r\nHost: node\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", bad_request),
            (b"GET /health HTTP/1.1\r\nNo colon here\r\n\r\n", bad_request),
            (b"POST /transaction HTTP/1.1\r\nHost: node\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", bad_request),
            (b"GET /health HTTP/1.1\r\n\r\n", bad_request + b": missing required Host header"),
        ]
        for data, expected in cases:
            with self.subTest(data=data):
                self.assertEqual(raw_answer(data), expected)
        self.assertLess(health_takes(), 5)

    def test_bodies_that_never_finish(self):
        # Each client promises a body and stops sending part-way; none of them holds up others.
        stalled = []
        try:
            for i in range(200):
                sock = connect()
                head = signed_request("POST", "/transaction", b"x" * 1000)
                sock.sendall(head[:len(head) - 990])
                stalled.append(sock)
            for _ in range(5):
                self.assertLess(health_takes(), 2)
        finally:
            for sock in stalled:
                sock.close()
        self.assertLess(health_takes(), 5)

    def test_thousands_of_idle_keep_alive_connections(self):
        rss_before, threads_before = proc_status(NODE.process.pid)
        idle = []
        try:
            # Half have been served once and stay open for more; half never send a byte.
            for i in range(IDLE_CONNECTIONS):
                sock = connect()
                if i % 2 == 0:
                    sock.sendall(signed_request())
                    status, body, closed = read_answer(sock)
                    self.assertEqual((status, body, closed), (200, b"", False))
                idle.append(sock)
            time.sleep(0.5)
            rss_idle, threads_idle = proc_status(NODE.process.pid)
            slowest = max(health_takes() for _ in range(20))
            # The kept-alive ones still answer.
            for sock in idle[0:IDLE_CONNECTIONS:400]:
                sock.sendall(signed_request())
                self.assertEqual(read_answer(sock)[:2], (200, b""))
        finally:
            for sock in idle:
                sock.close()
        print("idle connections %d: VmRSS %d kB -> %d kB (%.1f kB each), threads %d -> %d, slowest /health %.1f ms"
              % (IDLE_CONNECTIONS, rss_before, rss_idle, (rss_idle - rss_before) / IDLE_CONNECTIONS, threads_before,
                 threads_idle, slowest * 1000), file=sys.stderr)
        self.assertLess(slowest, 2)
        # Generous bounds: an idle connection costs some kilobytes of buffers and no thread.
        self.assertLess(rss_idle - rss_before, 64 * IDLE_CONNECTIONS)
        self.assertLessEqual(threads_idle, threads_before + 4)
        self.assertIsNone(NODE.process.poll())


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: edges_test.py BUILD_DIR")
    BUILD_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
