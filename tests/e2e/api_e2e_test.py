"""Whole-program tests of the API endpoints: the real node, behind its whole request
pipeline, against a dev store and a Redis server started here.

Usage: api_e2e_test.py BUILD_DIR
"""

import collections
import http.client
import json
import re
import socket
import sys
import time
import unittest

import api_support

NODE = None
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def setUpModule():
    global NODE
    NODE = api_support.Node(BUILD_DIR).start()


def tearDownModule():
    if NODE is not None:
        NODE.stop()


def canonical(value):
    """The node's canonical JSON text of a plain value: sorted keys, compact, HTML-safe."""
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


class ApiTest(unittest.TestCase):
    def setUp(self):
        self.client = NODE.client()

    def tearDown(self):
        self.client.close()

    def assertJsonAnswer(self, answer, status, body):
        got_status, headers, got_body = answer
        self.assertEqual((got_status, got_body.decode()), (status, body))
        self.assertEqual(headers.get("content-type"), ["application/json"])

    def register(self, name):
        return self.client.request("POST", "/transaction-type", json.dumps({"txn_type": name}))


class TransactionTest(ApiTest):
    def test_submission_reads_back_pending_then_sealed(self):
        self.assertEqual(self.register("e2e-payment")[0], 200)
        payload = {"b": 1, "a": "x<y&z>", "n": [1, "two", None]}
        status, _, body = self.client.request(
            "POST", "/v1/transaction", json.dumps({"txn_type": "e2e-payment", "payload": payload, "tag": "t-1"}))
        self.assertEqual(status, 200, body)
        txn_id = json.loads(body)["transaction_id"]
        self.assertRegex(txn_id, UUID4)
        self.assertEqual(body.decode(), '{"transaction_id":"%s"}\n' % txn_id)

        self.assertJsonAnswer(
            self.client.request("GET", "/transaction/" + txn_id), 200,
            '{"header":{"txn_id":"%s"},"message":"This transaction is waiting to be included in a block",'
            '"status":"pending"}\n' % txn_id)

        # The processor seals pending transactions on its 5-second tick.
        deadline = time.monotonic() + 20
        while True:
            status, headers, body = self.client.request("GET", "/v1/transaction/" + txn_id)
            self.assertEqual(status, 200, body)
            if b'"pending"' not in body or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        self.assertEqual(headers.get("content-type"), ["application/json"])

        with NODE.mongo() as mongo:
            stored = mongo[NODE.INTERNAL_ID]["transactions"].find_one({"header.txnId": txn_id})
        header = stored["header"]
        self.assertNotEqual(header["blockId"], "")
        self.assertNotEqual(stored["proof"]["full"], "")
        self.assertEqual(stored["payload"], canonical(payload))
        self.assertEqual(stored["version"], "2")
        self.assertEqual(header["vtId"], NODE.CHAIN_ID)
        self.assertEqual(header["tag"], "t-1")
        self.assertLessEqual(abs(int(header["timestamp"]) - time.time()), 60)
        expected = canonical({
            "header": {"block_id": header["blockId"], "invoker": "", "tag": "t-1", "timestamp": header["timestamp"],
                       "txn_id": txn_id, "txn_type": "e2e-payment", "vt_id": NODE.CHAIN_ID},
            "payload": payload,
            "proof": {"full": stored["proof"]["full"], "stripped": stored["proof"]["stripped"]},
            "version": "2",
            "vtrn": "Transaction::L1::FullTransaction",
        })
        self.assertEqual(body.decode(), expected + "\n")

        # The sealing block is readable by its number, also written with leading zeros.
        status, _, block = self.client.request("GET", "/block/" + header["blockId"])
        self.assertEqual(status, 200, block)
        self.assertEqual(self.client.request("GET", "/v1/block/00" + header["blockId"])[2], block)
        block = json.loads(block, object_pairs_hook=collections.OrderedDict)
        self.assertEqual(list(block.keys()), ["vtrn", "header", "proof", "transactions", "version"])
        self.assertEqual(block["header"]["blockId"], header["blockId"])
        self.assertTrue(any(txn_id in t for t in block["transactions"]))

    def test_submission_refusals(self):
        self.assertEqual(self.register("e2e-refusals")[0], 200)
        cases = [
            ({"txn_type": "e2e-refusals"}, "invalid transaction payload"),
            ({"txn_type": "e2e-refusals", "payload": ""}, "invalid transaction payload"),
            ({"txn_type": "", "payload": ""}, "invalid transaction type"),
            ({"txn_type": "e2e-unregistered", "payload": "p"}, "invalid transaction type"),
            ({"txn_type": "e2e-refusals", "payload": "p", "tag": "t" * 1025}, "invalid transaction tag"),
            ({"txn_type": "e2e-refusals", "payload": "p", "ParsedPayload": "x"}, "invalid request json"),
            ({"txn_type": "e2e-refusals", "payload": "p", "tag": 5}, "invalid request json"),
        ]
        for body, error in cases:
            with self.subTest(body=body):
                self.assertJsonAnswer(self.client.request("POST", "/transaction", json.dumps(body)), 400,
                                      '{"error":"%s"}\n' % error)
        self.assertJsonAnswer(self.client.request("POST", "/transaction", '{"txn_type":"x"} {"txn_type":"y"}'), 400,
                              '{"error":"invalid request json"}\n')
        self.assertJsonAnswer(self.client.request("POST", "/transaction", ""), 400,
                              '{"error":"invalid request json"}\n')
        self.assertJsonAnswer(self.client.request("GET", "/transaction/no-such-id"), 404,
                              '{"error":"transaction not found"}\n')
        out = NODE.node.stdout()
        self.assertIn("txn failed validation: invalid transaction tag", out)
        self.assertIn("invalid transaction type: e2e-unregistered", out)
        self.assertIn("Request body must only contain a single JSON object", out)
        self.assertIn('error decoding JSON request body: json: unknown field "ParsedPayload"', out)

    def test_accepted_bodies(self):
        self.assertEqual(self.register("e2e-accept")[0], 200)
        for body in ['{"txn_type":"e2e-accept","payload":1}  \r\n', '{"TXN_TYPE":"e2e-accept","Payload":[]}',
                     '{"txn_type":"e2e-accept","payload":true}}']:
            with self.subTest(body=body):
                status, _, answer = self.client.request("POST", "/transaction", body)
                self.assertEqual(status, 200, answer)

    def test_payload_over_the_store_document_limit(self):
        # Refused before anything is stored, as a payload the store could hold pending but
        # never sealed is: 400, and the log names the limit.
        self.assertEqual(self.register("e2e-large")[0], 200)
        cases = [("text", "x" * (17 * 1048576)), ("numbers", [1] * (9 * 1048576))]
        for kind, payload in cases:
            with self.subTest(kind=kind):
                self.assertJsonAnswer(
                    self.client.request("POST", "/transaction", json.dumps({"txn_type": "e2e-large", "payload": payload})),
                    400, '{"error":"invalid transaction payload"}\n')
                self.assertIn("[WARN] Transaction would exceed the store's document limit of 16777216 bytes once "
                              "sealed\n", NODE.node.stdout())
                self.assertNotIn("error saving transaction: Document 0 is too large", NODE.node.stdout())

    def test_bulk_refuses_a_body_that_is_not_json(self):
        self.assertJsonAnswer(self.client.request("POST", "/transaction_bulk", "anything"), 400,
                              '{"error":"invalid request json"}\n')


class TransactionTypeTest(ApiTest):
    def test_register_list_get_delete(self):
        self.assertJsonAnswer(self.register("e2e-type"), 200, '{"success":true}\n')
        self.assertJsonAnswer(self.register("e2e-type"), 400, '{"error":"transaction type already exists"}\n')

        status, _, body = self.client.request("GET", "/v1/transaction-type/e2e-type")
        self.assertEqual(status, 200, body)
        block = json.loads(body)["active_since_block"]
        self.assertRegex(block, r"^[0-9]+$")
        one = ('{"version":"2","txn_type":"e2e-type","custom_indexes":[],"contract_id":"",'
               '"active_since_block":"%s"}' % block)
        self.assertEqual(body.decode(), one + "\n")

        status, _, body = self.client.request("GET", "/transaction-types")
        self.assertEqual(status, 200, body)
        listed = json.loads(body)["transaction_types"]
        self.assertIn(json.loads(one), listed)

        self.assertJsonAnswer(self.client.request("DELETE", "/transaction-type/e2e-type"), 200,
                              '{"status":"success"}\n')
        self.assertJsonAnswer(self.client.request("DELETE", "/v1/transaction-type/e2e-type"), 404,
                              '{"error":"transaction type not found"}\n')
        self.assertJsonAnswer(self.client.request("GET", "/transaction-type/e2e-type"), 404,
                              '{"error":"transaction type not found"}\n')
        self.assertJsonAnswer(
            self.client.request("POST", "/transaction", json.dumps({"txn_type": "e2e-type", "payload": 1})), 400,
            '{"error":"invalid transaction type"}\n')

    def test_concurrent_registrations_of_one_name(self):
        # Many clients register the same names at the same moment, so that some pass the
        # existence check together and meet at the store's unique index. The requests are
        # written back to back on connections opened beforehand, then all answers are read.
        names = ["e2e-race-%d" % i for i in range(12)]
        per_name = 24
        requests = [self.client.raw_request("POST", "/transaction-type", json.dumps({"txn_type": name}))
                    for name in names for _ in range(per_name)]
        sockets = [socket.create_connection(("127.0.0.1", NODE.api_port)) for _ in requests]
        try:
            for sock, request in zip(sockets, requests):
                sock.sendall(request)
            answers = []
            for sock in sockets:
                response = http.client.HTTPResponse(sock)
                response.begin()
                answers.append((response.status, response.read().decode()))
        finally:
            for sock in sockets:
                sock.close()
        with NODE.mongo() as mongo:
            types = mongo[NODE.INTERNAL_ID]["transaction_types"]
            for i, name in enumerate(names):
                got = answers[i * per_name:(i + 1) * per_name]
                self.assertEqual(got.count((200, '{"success":true}\n')), 1, got)
                self.assertEqual(got.count((400, '{"error":"transaction type already exists"}\n')), per_name - 1, got)
                self.assertEqual(len(list(types.find({"txnType": name}))), 1)


class SystemBlockContractTest(ApiTest):
    def test_health(self):
        status, headers, body = self.client.request("GET", "/health")
        self.assertEqual((status, body), (200, b""))
        self.assertNotIn("content-type", headers)
        status, _, body = self.client.request("GET", "/health", sign=False)
        self.assertEqual((status, body), (401, b"Unauthorized"))

    def test_status(self):
        expected = ('{"id":"%s","level":1,"url":"https://chain.example/api?x=1\\u0026y=2","hashAlgo":"BLAKE2b",'
                    '"scheme":"ecdsa","version":"2","encryptionAlgo":"secp256k1","indexingEnabled":false}\n'
                    % NODE.CHAIN_ID)
        self.assertJsonAnswer(self.client.request("GET", "/status"), 200, expected)
        # The query string is not covered by the signature.
        self.assertJsonAnswer(self.client.request("GET", "/v1/status?a=1&b=2"), 200, expected)

    def test_block_reads(self):
        # Block 1 lies far before the clock's current slot, so the processor never takes it
        # for the chain's last block once it has sealed one.
        with NODE.mongo() as mongo:
            mongo[NODE.INTERNAL_ID]["lvl1_blocks"].insert_one({
                "_id": 1, "created": __import__("datetime").datetime.utcnow(), "vtrn": "Block::L1",
                "header": {"blockId": "1", "vtId": NODE.CHAIN_ID, "level": 1, "prevId": "0", "prevProof": "pp",
                           "timestamp": "100"},
                "proof": {"nonce": "", "proof": "sig", "scheme": "ecdsa"}, "transactions": ['{"a":"<"}'],
                "version": "2"})
        expected = ('{"vtrn":"Block::L1","header":{"blockId":"1","vtId":"%s","level":1,"prevId":"0","prevProof":"pp",'
                    '"timestamp":"100"},"proof":{"nonce":"","proof":"sig","scheme":"ecdsa"},'
                    '"transactions":["{\\"a\\":\\"\\u003c\\"}"],"version":"2"}\n' % NODE.CHAIN_ID)
        self.assertJsonAnswer(self.client.request("GET", "/block/1"), 200, expected)
        # Leading zeros name the same block number.
        self.assertJsonAnswer(self.client.request("GET", "/v1/block/001"), 200, expected)
        self.assertJsonAnswer(self.client.request("GET", "/block/8"), 404, '{"error":"block not found"}\n')
        self.assertJsonAnswer(self.client.request("GET", "/block/abc"), 404, '{"error":"block not found"}\n')

    def test_contract_routes(self):
        for method, path, status in [("GET", "/contract/any", 500), ("GET", "/v1/contract", 500),
                                     ("POST", "/contract", 200), ("PUT", "/v1/contract/any", 200),
                                     ("DELETE", "/contract/any", 200)]:
            with self.subTest(method=method, path=path):
                got, _, body = self.client.request(method, path, "{not json")
                self.assertEqual((got, body), (status, b""))

    def test_unrouted(self):
        status, headers, body = self.client.request("GET", "/v1/health")
        self.assertEqual((status, body), (404, b"404 page not found\n"))
        self.assertEqual(headers.get("content-type"), ["text/plain; charset=utf-8"])
        self.assertEqual(headers.get("x-content-type-options"), ["nosniff"])
        status, headers, body = self.client.request("POST", "/v1/transaction-type/x")
        self.assertEqual((status, body), (405, b""))
        self.assertEqual(sorted(", ".join(headers.get("allow", [])).split(", ")), ["DELETE", "GET"])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: api_e2e_test.py BUILD_DIR")
    BUILD_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
