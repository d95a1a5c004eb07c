"""docs/api.md and docs/examples/client.py stay true: the worked signing example's bytes
are recomputed here with Python's own hmac and hashlib and sent, byte for byte, to a node
seeded with the example's chain and key; the example client then runs against the node
until its transaction is sealed.

python3 api_reference_test.py BUILD_DIR"""

import base64
import hashlib
import hmac
import os
import re
import subprocess
import sys
import unittest

import api_support
import process_support  # on the path through api_support

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE_DIR, "build")
API_DOC = os.path.join(SOURCE_DIR, "docs/api.md")
CLIENT = os.path.join(SOURCE_DIR, "docs/examples/client.py")


def doc_text():
    with open(API_DOC, encoding="utf-8") as f:
        return f.read()


def worked_example(name):
    """The fenced block that follows <!-- worked-example:NAME --> in the reference."""
    text = doc_text()
    found = re.search(r"<!-- worked-example:%s -->\n```\n(.*?)\n```" % re.escape(name), text, re.S)
    if found is None:
        raise AssertionError("docs/api.md has no worked-example:%s block" % name)
    return found.group(1)


def example_request():
    """(request line, headers in order, body) of the documented request."""
    head, body = worked_example("request").split("\n\n", 1)
    lines = head.split("\n")
    headers = [tuple(line.split(": ", 1)) for line in lines[1:]]
    return lines[0], headers, body.encode()


class ExampleNode(api_support.Node):
    """The node, seeded with the chain id and API key of the reference's worked example."""
    request_line, headers, _ = example_request()
    CHAIN_ID = dict(headers)["Vantrel"]
    KEY_ID = dict(headers)["Authorization"].split(" ")[1].split(":")[0]
    KEY = re.search(r"secret\s+`([^`]+)`", doc_text()).group(1)


class WorkedExampleTest(unittest.TestCase):
    def test_digest_message_and_mac_are_those_of_the_request(self):
        request_line, headers, body = example_request()
        fields = dict(headers)
        method, path, _ = request_line.split(" ")
        self.assertEqual(int(fields["Content-Length"]), len(body))
        digest = base64.b64encode(hashlib.sha256(body).digest()).decode()
        self.assertEqual(worked_example("digest"), digest)
        message = "\n".join([method, path, fields["Vantrel"], fields["Timestamp"], fields["Content-Type"], digest])
        self.assertEqual(worked_example("message"), message)
        stated = re.search(r"The signed message, (\d+) bytes", doc_text())
        self.assertEqual(int(stated.group(1)), len(message.encode()))
        mac = base64.b64encode(hmac.new(ExampleNode.KEY.encode(), message.encode(), hashlib.sha256).digest()).decode()
        self.assertEqual(worked_example("mac"), mac)
        self.assertEqual(fields["Authorization"], "VT1-HMAC-SHA256 %s:%s" % (ExampleNode.KEY_ID, mac))


class AgainstTheNodeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = ExampleNode(BUILD_DIR).start()

    @classmethod
    def tearDownClass(cls):
        cls.node.stop()

    def test_1_documented_request_is_accepted_as_written(self):
        request_line, headers, body = example_request()
        head = [request_line] + ["%s: %s" % h for h in headers] + ["Connection: close"]
        raw = ("\r\n".join(head) + "\r\n\r\n").encode() + body
        first = api_support.raw_exchange(self.node.api_port, raw)
        self.assertTrue(first.startswith(b"HTTP/1.1 200 "), first)
        self.assertTrue(first.endswith(b'\r\n\r\n{"success":true}\n'), first)
        # The reference says what a second run answers.
        second = api_support.raw_exchange(self.node.api_port, raw)
        self.assertTrue(second.startswith(b"HTTP/1.1 400 "), second)
        self.assertTrue(second.endswith(b'{"error":"transaction type already exists"}\n'), second)
        # One byte of the body changed, its length kept: the MAC no longer matches.
        self.assertTrue(raw.endswith(b'"ping"}'))
        tampered = api_support.raw_exchange(self.node.api_port, raw[:-7] + b'"pong"}')
        self.assertTrue(tampered.startswith(b"HTTP/1.1 401 "), tampered)

    def test_2_every_documented_route_exists_bare_and_under_v1(self):
        text = doc_text()
        routes_section = text[text.index("\n## Routes\n"):text.index("\n## The transaction's forms\n")]
        routes = sorted(set(re.findall(r"`(GET|POST|PUT|DELETE) (/[^`]*)`", routes_section)))
        self.assertGreaterEqual(len(routes), 13, routes)
        client = self.node.client()
        try:
            for method, pattern in routes:
                path = re.sub(r"\{[a-z_]+\}", "x", pattern)
                for prefix in ("", "/v1"):
                    status, _, body = client.request(method, prefix + path, b"{}")
                    with self.subTest(route=method + " " + prefix + path):
                        if prefix and path == "/health":
                            self.assertEqual((status, body), (404, b"404 page not found\n"))
                        else:
                            self.assertNotIn(status, (401, 405))
                            self.assertNotEqual(body, b"404 page not found\n")
        finally:
            client.close()

    def test_3_example_client_registers_submits_and_sees_its_transaction_sealed(self):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C",
               "VANTREL_URL": "http://127.0.0.1:%d" % self.node.api_port, "VANTREL_CHAIN_ID": self.node.CHAIN_ID,
               "VANTREL_KEY_ID": self.node.KEY_ID, "VANTREL_KEY": self.node.KEY}
        outputs = []
        for run in range(2):
            done = process_support.run([sys.executable, CLIENT, "pong"], env=env, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr.decode())
            outputs.append(done.stdout.decode())
        self.assertTrue(outputs[0].startswith("registered type pong\n"), outputs[0])
        self.assertTrue(outputs[1].startswith("type pong was registered already\n"), outputs[1])
        for out in outputs:
            txn_id = re.search(r"submitted transaction ([0-9a-f-]{36})\n", out).group(1)
            block_id = re.search(r"sealed in block (\d+):\n", out).group(1)
            with self.node.mongo() as mongo:
                stored = mongo[self.node.INTERNAL_ID]["transactions"].find_one({"header.txnId": txn_id})
            self.assertEqual(stored["header"]["blockId"], block_id)
            self.assertEqual(stored["payload"], '{"hello":"world"}')
            self.assertNotEqual(stored["proof"]["stripped"], "")

    def test_4_example_client_without_credentials_says_what_to_set(self):
        done = process_support.run([sys.executable, CLIENT], env={"PATH": "/usr/bin:/bin"}, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stderr.decode(), "client.py: set VANTREL_CHAIN_ID, VANTREL_KEY_ID, VANTREL_KEY "
                                               "(vantrel-cli chain create prints them)\n")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
