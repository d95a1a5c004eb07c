"""The node's metrics, whole-program: the real node with VANTREL_METRICS_PORT set, its
listener checked by promtool and scraped by a real Prometheus server, which reports the
blocks the node sealed; and a node without the setting, which opens no second listener.

Usage: node_metrics_test.py BUILD_DIR
"""

import http.client
import json
import os
import re
import socket
import subprocess
import sys
import time
import unittest

from prometheus_support import Prometheus

import api_support  # found through prometheus_support's path
import process_support  # found through api_support's path


def listening_ports(pid):
    """The TCP ports process `pid` listens on, from /proc (IPv4 and IPv6)."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:  # state LISTEN
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def get(port, path, method="GET"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, path)
        answer = conn.getresponse()
        return answer.status, dict((k.lower(), v) for k, v in answer.getheaders()), answer.read().decode()
    finally:
        conn.close()


def sample(text, name, labels):
    """The value of the sample `name{labels}` in exposition text, or None."""
    wanted = name + ("{" + ",".join('%s="%s"' % item for item in labels) + "}" if labels else "")
    for line in text.splitlines():
        if line.startswith(wanted + " "):
            return float(line.rsplit(" ", 1)[1])
    return None


class NodeMetricsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.metrics_port = api_support.free_port()
        cls.node = api_support.Node(BUILD_DIR, node_env={"VANTREL_METRICS_PORT": str(cls.metrics_port)}).start()
        api_support.wait_for_port(cls.metrics_port, cls.node.node)

    @classmethod
    def tearDownClass(cls):
        cls.node.stop()

    def setUp(self):
        self.client = self.node.client()

    def tearDown(self):
        self.client.close()

    def submit(self, txn_type):
        status, _, body = self.client.request("POST", "/v1/transaction",
                                              json.dumps({"txn_type": txn_type, "payload": {"n": 1}}))
        self.assertEqual(status, 200, body)
        return json.loads(body)["transaction_id"]

    def wait_sealed(self, txn_id):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            status, _, body = self.client.request("GET", "/v1/transaction/" + txn_id)
            self.assertEqual(status, 200, body)
            if b'"pending"' not in body:
                return
            time.sleep(0.5)
        self.fail("transaction %s still pending after 60 s" % txn_id)

    def test_listener_says_where_it_is_and_serves_only_metrics(self):
        self.assertIn("Starting metrics listener on http://127.0.0.1:%d/metrics\n" % self.metrics_port,
                      self.node.node.stdout())
        self.assertEqual(listening_ports(self.node.node.process.pid), {self.node.api_port, self.metrics_port})
        status, headers, body = get(self.metrics_port, "/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/plain; version=0.0.4; charset=utf-8")
        self.assertRegex(body, r'(?m)^vantrel_build_info\{version="\d+\.\d+\.\d+"\} 1$')
        # Every family is there from the start, the failure counts at 0.
        for family in ("vantrel_store_errors_total", "vantrel_http_requests_total", "vantrel_seal_passes_total",
                       "vantrel_blocks_sealed_total", "process_cpu_seconds_total"):
            self.assertIn("\n# TYPE %s counter\n" % family, body)
        self.assertEqual(sample(body, "vantrel_redis_liveness_failures_total", []), 0)
        self.assertIsNotNone(sample(body, "vantrel_seal_passes_total",
                                    [("chain", self.node.CHAIN_ID), ("outcome", "transient_failure")]))
        self.assertEqual(get(self.metrics_port, "/metrics", "POST")[0], 405)
        self.assertEqual(get(self.metrics_port, "/v1/health")[0], 404)
        # The API's port does not serve the metrics, and the metrics' port no API.
        self.assertNotEqual(self.client.request("GET", "/metrics")[0], 200)

    def test_requests_are_counted_by_route(self):
        before = get(self.metrics_port, "/metrics")[2]
        for _ in range(3):
            self.assertEqual(self.client.request("GET", "/health")[0], 200)
        self.assertEqual(self.client.request("GET", "/health", sign=False)[0], 401)
        self.assertEqual(self.client.request("GET", "/v1/transaction/no-such-id")[0], 404)
        after = get(self.metrics_port, "/metrics")[2]

        def grew(labels, by):
            old = sample(before, "vantrel_http_requests_total", labels) or 0
            self.assertEqual(sample(after, "vantrel_http_requests_total", labels), old + by, labels)

        grew([("route", "/health"), ("method", "GET"), ("status", "200")], 3)
        grew([("route", "/health"), ("method", "GET"), ("status", "401")], 1)
        grew([("route", "/v1/transaction/{txn_id}"), ("method", "GET"), ("status", "404")], 1)
        self.assertGreaterEqual(sample(after, "vantrel_http_request_duration_seconds_count", [("route", "/health")]),
                                4)
        # This scrape's own request is not one of the API's.
        self.assertEqual(sample(after, "vantrel_http_requests_in_flight", []), 0)

    def test_promtool_accepts_the_output(self):
        self.assertEqual(self.client.request("GET", "/health")[0], 200)
        body = get(self.metrics_port, "/metrics")[2]
        checked = process_support.run(["promtool", "check", "metrics"], input=body.encode(), capture_output=True)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, b""), body)

    def test_prometheus_reports_the_sealed_blocks(self):
        self.assertIn(self.client.request("POST", "/transaction-type", json.dumps({"txn_type": "metered"}))[0],
                      (200, 409))
        self.wait_sealed(self.submit("metered"))
        prometheus = Prometheus("127.0.0.1:%d" % self.metrics_port)
        try:
            blocks = prometheus.wait_for("vantrel_blocks_sealed_total", lambda r: r and r[0][1] > 0)
            self.assertEqual(blocks[0][0]["chain"], self.node.CHAIN_ID)
            sealed = prometheus.wait_for('vantrel_seal_passes_total{outcome="sealed"}', lambda r: r and r[0][1] > 0)
            self.assertEqual(sealed[0][0]["chain"], self.node.CHAIN_ID)
            self.assertEqual(prometheus.target_health(), [("up", "")])
        finally:
            prometheus.stop()
        # One INFO line per sealed block, beside the lines the node wrote before.
        self.assertRegex(self.node.node.stdout(),
                         r"(?m)INFO.*chain %s sealed block \d+ with \d+ transactions? in " % re.escape(self.node.CHAIN_ID))


class MetricsPortTakenTest(unittest.TestCase):
    def test_the_node_says_so_and_ends(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            env = {"PATH": "/usr/bin:/bin", "VANTREL_METRICS_PORT": str(port),
                   "VANTREL_MONGO_URI": "mongodb://127.0.0.1:%d/?serverSelectionTimeoutMS=100" % api_support.free_port(),
                   "VANTREL_PORT": str(api_support.free_port())}
            ran = process_support.run([os.path.join(BUILD_DIR, "cmd/vantrel/vantrel")], env=env, capture_output=True,
                                      timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(ran.returncode, 2, ran.stdout + ran.stderr)
        self.assertTrue(ran.stderr.decode().startswith(
            "metrics listener: listen tcp 127.0.0.1:%d: bind: address already in use\n" % port), ran.stderr)


class NodeWithoutMetricsTest(unittest.TestCase):
    def test_no_second_listener(self):
        node = api_support.Node(BUILD_DIR).start()
        try:
            self.assertEqual(listening_ports(node.node.process.pid), {node.api_port})
            self.assertNotIn("metrics", node.node.stdout())
        finally:
            node.stop()


if __name__ == "__main__":
    BUILD_DIR = os.path.abspath(sys.argv.pop(1))
    unittest.main()
