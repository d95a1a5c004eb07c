"""Whole-program tests of bulk submission: the real node, a dev store and Redis started
here; the stored documents and sealed blocks read back with pymongo, the blocks checked by
`vantrel-cli verify`.

Usage: bulk_e2e_test.py BUILD_DIR
"""

import hashlib
import json
import os
import re
import subprocess
import sys
import time
import unittest

import ecdsa

import api_support
import process_support  # on the path through api_support

NODE = None
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def setUpModule():
    global NODE
    NODE = api_support.Node(BUILD_DIR, devstore_args=["--setParameter", "enableTestCommands=1"]).start()
    # The node never reads the chain's public key; verify checks the blocks with it.
    secret = hashlib.sha256(b"vantrel api e2e chain key").digest()
    public = ecdsa.SigningKey.from_string(secret, curve=ecdsa.SECP256k1).get_verifying_key().to_string("compressed")
    with NODE.mongo() as mongo:
        mongo["vt_system"]["chains"].update_one({"_id": NODE.CHAIN_ID}, {"$set": {"publicKey": api_support.base58(public)}})


def tearDownModule():
    if NODE is not None:
        NODE.stop()


def entries(count, tag):
    """Submission bodies of every payload kind, each one different."""
    kinds = [
        lambda i: {"n": i, "note": "<a & b>", "list": [i, "x", None, True]},
        lambda i: "text %d with \"quotes\" and \u00e9" % i,
        lambda i: [i, {"k": i}, []],
        lambda i: i * 0.5,
        lambda i: {"nested": {"z": i, "a": [1e21, 1e-7]}},
    ]
    return [{"txn_type": "bulk-e2e", "payload": kinds[i % len(kinds)](i), "tag": "%s-%d" % (tag, i)}
            for i in range(count)]


# What a transaction's stored document and sealed text hold besides its id, its times, its
# block and its proofs (which cover the id and the timestamp).
VARYING = ("_id", "created", "modified")
VARYING_HEADER = ("txnId", "timestamp", "blockId")


def comparable(doc):
    doc = {k: v for k, v in doc.items() if k not in VARYING}
    doc["header"] = {k: v for k, v in doc["header"].items() if k not in VARYING_HEADER}
    doc["proof"] = {k: bool(v) for k, v in doc["proof"].items()}
    return doc


def comparable_sealed_text(text, doc):
    header = doc["header"]
    for value, mark in ((header["txnId"], "ID"), (header["timestamp"], "TS"), (doc["proof"]["full"], "FULL"),
                        (doc["proof"]["stripped"], "SIG")):
        text = text.replace('"%s"' % value, '"%s"' % mark, 1)
    return text


class BulkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        client = NODE.client()
        status, _, body = client.request("POST", "/transaction-type", json.dumps({"txn_type": "bulk-e2e"}))
        assert status in (200, 400), body
        client.close()

    def setUp(self):
        self.client = NODE.client()

    def tearDown(self):
        self.client.close()

    def stored_with_tags(self, bodies):
        with NODE.mongo() as mongo:
            return list(mongo[NODE.INTERNAL_ID]["transactions"].find({"header.tag": {"$in": [b["tag"] for b in bodies]}}))

    def wait_until_sealed(self, ids, timeout=90):
        deadline = time.monotonic() + timeout
        with NODE.mongo() as mongo:
            txns = mongo[NODE.INTERNAL_ID]["transactions"]
            while time.monotonic() < deadline:
                if txns.count_documents({"_id": {"$in": ids}, "processed": True}) == len(ids):
                    return
                time.sleep(0.5)
        self.fail("not every transaction was sealed within %d s" % timeout)

    def test_a_bulk_of_1000_is_sealed_as_1000_single_submissions(self):
        bodies = entries(1000, "same")
        status, headers, answer = self.client.request("POST", "/v1/transaction_bulk",
                                                      json.dumps({"transactions": bodies}))
        self.assertEqual(status, 200, answer[:300])
        self.assertEqual(headers.get("content-type"), ["application/json"])
        bulk_ids = json.loads(answer)["transaction_ids"]
        self.assertEqual(len(bulk_ids), 1000)
        self.assertEqual(len(set(bulk_ids)), 1000)
        self.assertTrue(all(UUID4.match(i) for i in bulk_ids))
        self.assertEqual(answer.decode(), json.dumps({"transaction_ids": bulk_ids}, separators=(",", ":")) + "\n")

        single_ids = []
        for body in bodies:
            status, _, answer = self.client.request("POST", "/transaction", json.dumps(body))
            self.assertEqual(status, 200, answer)
            single_ids.append(json.loads(answer)["transaction_id"])

        self.wait_until_sealed(bulk_ids + single_ids)
        with NODE.mongo() as mongo:
            db = mongo[NODE.INTERNAL_ID]
            docs = {d["_id"]: d for d in db["transactions"].find({"_id": {"$in": bulk_ids + single_ids}})}
            sealed_texts = {}
            for block in db["lvl1_blocks"].find():
                for text in block["transactions"]:
                    sealed_texts[json.loads(text)["header"]["txn_id"]] = text
        for i, (bulk_id, single_id) in enumerate(zip(bulk_ids, single_ids)):
            bulk_doc, single_doc = docs[bulk_id], docs[single_id]
            self.assertEqual(bulk_doc["header"]["txnId"], bulk_id)
            self.assertEqual(bulk_doc["header"]["tag"], "same-%d" % i)
            self.assertEqual(comparable(bulk_doc), comparable(single_doc), i)
            self.assertEqual(comparable_sealed_text(sealed_texts[bulk_id], bulk_doc),
                             comparable_sealed_text(sealed_texts[single_id], single_doc), i)

        verify = process_support.run([os.path.join(BUILD_DIR, "cmd/vantrel-cli/vantrel-cli"), "verify", "--mongo-uri",
                                      NODE.mongo_uri, "--chain", NODE.CHAIN_ID], capture_output=True, text=True,
                                     timeout=120)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        self.assertNotIn("fault:", verify.stdout)
        self.assertIn(" 0 faults", verify.stdout)

    def test_a_refused_entry_stores_nothing(self):
        for index in (0, 499, 999):
            with self.subTest(index=index):
                bodies = entries(1000, "refused%d" % index)
                bodies[index]["tag"] = "t" * 1025
                status, _, answer = self.client.request("POST", "/transaction_bulk",
                                                        json.dumps({"transactions": bodies}))
                self.assertEqual((status, answer.decode()),
                                 (400, '{"error":"invalid transaction tag","index":%d}\n' % index))
                self.assertEqual(self.stored_with_tags(bodies), [])

    def test_an_entry_that_could_never_be_sealed_is_refused(self):
        # Fits the store pending, but not once its block id and proofs are written.
        bodies = entries(3, "huge")
        bodies[2]["payload"] = "x" * (16 * 1048576 - 400)
        status, _, answer = self.client.request("POST", "/transaction_bulk", json.dumps({"transactions": bodies}))
        self.assertEqual((status, answer.decode()), (400, '{"error":"invalid transaction payload","index":2}\n'))
        self.assertEqual(self.stored_with_tags(bodies), [])
        self.assertIn("[WARN] Transaction would exceed the store's document limit of 16777216 bytes once sealed\n",
                      NODE.node.stdout())

    def fail_next_insert(self, data):
        with NODE.mongo() as mongo:
            mongo.admin.command({"configureFailPoint": "failCommand", "mode": {"times": 1},
                                 "data": dict({"failCommands": ["insert"]}, **data)})

    def test_a_failed_insert_names_what_is_stored(self):
        # A write concern error comes after the write: all of it is stored, and said so.
        self.fail_next_insert({"writeConcernError": {"code": 64, "errmsg": "waiting for replication timed out"}})
        bodies = entries(5, "wce")
        status, _, answer = self.client.request("POST", "/transaction_bulk", json.dumps({"transactions": bodies}))
        self.assertEqual(status, 500, answer)
        answer = json.loads(answer)
        self.assertEqual(set(answer), {"error", "transaction_ids"})
        self.assertEqual(len(answer["transaction_ids"]), 5)
        self.assertEqual(sorted(d["_id"] for d in self.stored_with_tags(bodies)), sorted(answer["transaction_ids"]))
        self.assertIn("waiting for replication timed out", NODE.node.stdout())

        # A connection closed instead of an answer: nothing is known to be stored, and the
        # ids of all five are named for the client to look up.
        self.fail_next_insert({"closeConnection": True})
        bodies = entries(5, "lost")
        status, _, answer = self.client.request("POST", "/transaction_bulk", json.dumps({"transactions": bodies}))
        self.assertEqual(status, 500, answer)
        answer = json.loads(answer)
        self.assertEqual(answer["transaction_ids"], [])
        self.assertEqual(len(answer["unconfirmed_ids"]), 5)
        self.assertEqual(self.stored_with_tags(bodies), [])
        for txn_id in answer["unconfirmed_ids"]:
            self.assertEqual(self.client.request("GET", "/transaction/" + txn_id)[0], 404)

    def test_the_cli_submits_a_file_in_bulk(self):
        path = os.path.join(NODE.tmp.name, "bulk.txt")
        with open(path, "w") as f:
            f.write('{"n": 1}\nplain text\n[1, 2]\n')
        env = {"PATH": os.environ.get("PATH", ""), "VANTREL_URL": "http://127.0.0.1:%d" % NODE.api_port,
               "VANTREL_CHAIN_ID": NODE.CHAIN_ID, "VANTREL_KEY_ID": NODE.KEY_ID, "VANTREL_KEY": NODE.KEY}
        run = process_support.run([os.path.join(BUILD_DIR, "cmd/vantrel-cli/vantrel-cli"), "txn", "submit", "--type",
                                   "bulk-e2e", "--tag", "cli-file", "--bulk", path], capture_output=True, text=True,
                                  env=env, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        ids = run.stdout.split()
        self.assertEqual(len(ids), 3)
        with NODE.mongo() as mongo:
            txns = mongo[NODE.INTERNAL_ID]["transactions"]
            self.assertEqual([txns.find_one({"_id": i})["payload"] for i in ids], ['{"n":1}', "plain text", "[1 2]"])

        # More payloads than one request may hold go in several requests, in file order.
        with open(path, "w") as f:
            f.write("".join('{"line": %d}\n' % n for n in range(10001)))
        run = process_support.run([os.path.join(BUILD_DIR, "cmd/vantrel-cli/vantrel-cli"), "txn", "submit", "--type",
                                   "bulk-e2e", "--tag", "cli-many", "--bulk", path], capture_output=True, text=True,
                                  env=env, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        ids = run.stdout.split()
        self.assertEqual(len(set(ids)), 10001)
        with NODE.mongo() as mongo:
            txns = mongo[NODE.INTERNAL_ID]["transactions"]
            self.assertEqual(txns.count_documents({"_id": {"$in": ids}, "header.tag": "cli-many"}), 10001)
            for n in (0, 9999, 10000):
                self.assertEqual(txns.find_one({"_id": ids[n]})["payload"], '{"line":%d}' % n)


if __name__ == "__main__":
    BUILD_DIR = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
