"""The node's HTTP edge against clients without credentials: bodies sent to no chain are
not kept, a Transfer-Encoding that a proxy could frame another way is refused, one
chain's hung Redis stalls no other chain, and a fresh node under a descriptor limit
outlasts more idle connections than it has descriptors.

Usage: attack_test.py BUILD_DIR
"""

import json
import os
import resource
import signal
import socket
import statistics
import sys
import threading
import time
import unittest

import api_support
import faults_support

TXN_TYPE = "attack-test"


def setUpModule():
    # The descriptor attack opens more connections than the node may have descriptors.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))


def connect(port, timeout=30):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout)


def read_head(sock):
    """The status line and header of one answer, and what followed them."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(65536)
        if not piece:
            break
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def read_to_close(sock):
    data = b""
    while True:
        try:
            piece = sock.recv(65536)
        except ConnectionResetError:
            return data
        if not piece:
            return data
        data += piece


def vm_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class AttackTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = faults_support.Stack(BUILD_DIR, prefix="vantrel-attack-")
        cls.store = cls.stack.store("store")
        cls.creds = cls.stack.provision(cls.store.uri, cls.stack.redis())
        cls.node = cls.stack.node(cls.store.uri, [cls.creds["VANTREL_CHAIN_ID"]])
        cls.client = faults_support.client_for(cls.node, cls.creds)

    @classmethod
    def tearDownClass(cls):
        cls.stack.stop()

    def signed(self, method, path, body=b"", creds=None):
        client = faults_support.client_for(self.node, creds or self.creds)
        lines = ["%s %s HTTP/1.1" % (method, path), "Host: node", "Content-Length: %d" % len(body)]
        lines += ["%s: %s" % item for item in client.signed_headers(method, path, body).items()]
        return ("\r\n".join(lines) + "\r\n\r\n").encode() + body

    def test_bodies_for_no_chain_are_refused_after_their_headers_and_never_kept(self):
        declared = 90 << 20
        rss_before = vm_rss_kb(self.node.process.pid)
        socks = [connect(self.node.port) for _ in range(16)]
        try:
            for sock in socks:
                sock.sendall(b"POST /transaction HTTP/1.1\r\nHost: node\r\nContent-Length: %d\r\n\r\n" % declared)
            # Every answer comes before a byte of its body has been sent.
            for sock in socks:
                head, _ = read_head(sock)
                self.assertTrue(head.startswith("HTTP/1.1 400 "), head)
            peak = [rss_before]
            chunk = b"z" * (1 << 20)

            def send_body(sock):
                try:
                    for _ in range(declared // len(chunk)):
                        sock.sendall(chunk)
                except OSError:
                    pass

            senders = [threading.Thread(target=send_body, args=(sock,)) for sock in socks]
            for t in senders:
                t.start()
            while any(t.is_alive() for t in senders):
                peak.append(vm_rss_kb(self.node.process.pid))
                time.sleep(0.02)
            for t in senders:
                t.join()
        finally:
            for sock in socks:
                sock.close()
        print("16 x 90 MiB bodies to no chain: VmRSS %d kB before, %d kB at the peak" % (rss_before, max(peak)),
              file=sys.stderr)
        # Kept, these bodies would take 1440 MiB; counted, they take next to nothing.
        self.assertLess(max(peak) - rss_before, 256 * 1024)
        self.assertEqual(self.client.request("GET", "/health")[0], 200)

    def test_a_transfer_coding_other_than_a_final_chunked_is_refused_and_closes(self):
        hidden = self.signed("GET", "/health")
        for codings, status in [(b"gzip", b"501"), (b"xchunked", b"501"), (b"chunked, identity", b"400")]:
            with self.subTest(codings=codings), connect(self.node.port) as sock:
                sock.sendall(b"POST /health HTTP/1.1\r\nHost: node\r\nTransfer-Encoding: " + codings + b"\r\n\r\n" +
                             hidden)
                answer = read_to_close(sock)
                self.assertTrue(answer.startswith(b"HTTP/1.1 " + status + b" "), answer)
                # Exactly one answer: the body was not served as a second request.
                self.assertEqual(answer.count(b"HTTP/1.1 "), 1, answer)

    def test_a_hung_redis_of_one_chain_stalls_no_other_chain(self):
        hung_port = self.stack.redis()
        hung_creds = self.stack.provision(self.store.uri, hung_port)
        fresh_creds = self.stack.provision(self.store.uri, self.stack.redis())
        hung = [s for s in self.stack.services if s.name == "redis-%d" % hung_port][0]
        hung.process.send_signal(signal.SIGSTOP)
        waiting = []
        try:
            # No MAC needed: the chain context makes the chain's bundle before authorization.
            for _ in range(32):
                sock = connect(self.node.port)
                sock.sendall(b"GET /status HTTP/1.1\r\nHost: node\r\nVantrel: %s\r\n\r\n" %
                             hung_creds["VANTREL_CHAIN_ID"].encode())
                waiting.append(sock)
            time.sleep(0.3)
            took = []
            with connect(self.node.port) as sock:
                for _ in range(200):
                    started = time.monotonic()
                    sock.sendall(self.signed("GET", "/status"))
                    head, _ = read_head(sock)
                    took.append(time.monotonic() - started)
                    self.assertTrue(head.startswith("HTTP/1.1 200 "), head)
            # A third chain's first request makes its own bundle, not waiting for the hung one.
            fresh = faults_support.client_for(self.node, fresh_creds)
            started = time.monotonic()
            self.assertEqual(fresh.request("GET", "/health")[0], 200)
            fresh_took = time.monotonic() - started
            fresh.close()
        finally:
            hung.process.send_signal(signal.SIGCONT)
        took.sort()
        p99 = took[int(len(took) * 0.99) - 1]
        print("hung Redis, 32 waiting: healthy /status median %.2f ms, p99 %.2f ms; a new chain's first request %.0f ms"
              % (statistics.median(took) * 1000, p99 * 1000, fresh_took * 1000), file=sys.stderr)
        # Generous bounds for a loaded machine; the liveness check itself waits 5 s.
        self.assertLess(p99, 1.0)
        self.assertLess(fresh_took, 4.0)
        for sock in waiting:
            sock.settimeout(30)
            head, _ = read_head(sock)
            sock.close()
            self.assertTrue(head.startswith("HTTP/1.1 "), head)

    def test_a_fresh_node_outlasts_more_idle_connections_than_descriptors(self):
        creds = self.stack.provision(self.store.uri, self.stack.redis())
        port = api_support.free_port()
        env = dict(self.stack.env, VANTREL_MONGO_URI=self.store.uri, VANTREL_CHAIN_IDS=creds["VANTREL_CHAIN_ID"],
                   VANTREL_PORT=str(port))
        node = self.stack.spawn("vantrel-limited", ["prlimit", "--nofile=1024:1024", "--",
                                                    os.path.join(self.stack.build_dir, "cmd/vantrel/vantrel")], env)
        node.port = port
        api_support.wait_for_port(port, node, timeout=30)
        client = faults_support.client_for(node, creds)
        self.assertEqual(client.request("POST", "/transaction-type", json.dumps({"txn_type": TXN_TYPE}))[0], 200)
        idle = []
        try:
            # Right after start: more connections than the node has descriptors. Those past
            # the node's cap wait in its listen backlog (or are refused by the kernel's).
            for _ in range(1100):
                try:
                    idle.append(connect(port, timeout=5))
                except OSError:
                    break
            status, _, body = client.request("POST", "/transaction", json.dumps({"txn_type": TXN_TYPE, "payload": 1}))
            self.assertEqual(status, 200, body)
            txn_id = json.loads(body)["transaction_id"]
            faults_support.wait_until(lambda: b'"pending"' not in client.request("GET", "/transaction/" + txn_id)[2],
                                      30, "%s sealed" % txn_id, 0.5)
            self.assertIsNone(node.process.poll(), node.stderr())
        finally:
            for sock in idle:
                sock.close()
            client.close()
        # Once they are gone, new connections are served again.
        fresh = faults_support.client_for(node, creds)
        faults_support.wait_until(lambda: fresh.request("GET", "/health")[0] == 200, 30, "/health answering 200")
        fresh.close()
        self.assertIsNone(node.process.poll(), node.stderr())


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: attack_test.py BUILD_DIR")
    BUILD_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
