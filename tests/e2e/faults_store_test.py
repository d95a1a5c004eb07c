"""The chain store failing under the running node: killed in the middle of a processing
pass (the node ends with status 2; after the store and the node are started again nothing
accepted is lost and the half-sealed transactions are sealed again), and the system store
stopped while requests arrive (500s with the logged texts, the server keeps serving and
recovers once the store is back).

Usage: faults_store_test.py BUILD_DIR
"""

import json
import sys
import threading
import time
import unittest

import faults_support

TXN_TYPE = "fault-load"


def register_type(client):
    status, _, body = client.request("POST", "/transaction-type", json.dumps({"txn_type": TXN_TYPE}))
    assert status == 200, (status, body)


class Submitters:
    """Threads that submit transactions until stopped, each on its own connection,
    keeping the ids of the accepted ones and counting every other answer."""

    def __init__(self, node, creds, threads):
        self.node = node
        self.creds = creds
        self.accepted = []
        self.refused = {}
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.run, args=(i,)) for i in range(threads)]
        for t in self.threads:
            t.start()

    def run(self, index):
        client = faults_support.client_for(self.node, self.creds)
        n = 0
        while not self.stopping.is_set():
            n += 1
            body = json.dumps({"txn_type": TXN_TYPE, "payload": {"w": index, "n": n}})
            try:
                status, _, answer = client.request("POST", "/transaction", body)
            except OSError as err:
                status, answer = type(err).__name__, b""
                client.close()
                time.sleep(0.05)
            with self.lock:
                if status == 200:
                    self.accepted.append(json.loads(answer)["transaction_id"])
                else:
                    self.refused[status] = self.refused.get(status, 0) + 1
        client.close()

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join()


class NewestBlock:
    """Watches a chain's newest block; reads a block's texts once, when it first shows."""

    def __init__(self, db):
        self.db = db
        self.seen = self.newest_id()

    def newest_id(self):
        newest = list(self.db["lvl1_blocks"].find({}, {"_id": 1}).sort("_id", -1).limit(1))
        return newest[0]["_id"] if newest else None

    def first_txn_if_holding(self, size):
        """The id of the first transaction in the newest block, once a newest block holds at
        least `size` transactions."""
        newest = self.newest_id()
        if newest is None or newest == self.seen:
            return None
        self.seen = newest
        texts = self.db["lvl1_blocks"].find_one({"_id": self.seen})["transactions"]
        return json.loads(texts[0])["header"]["txn_id"] if len(texts) >= size else None


class StoreKilledDuringAPassTest(unittest.TestCase):
    def setUp(self):
        self.stack = faults_support.Stack(BUILD_DIR, prefix="vantrel-faults-pass-")
        self.addCleanup(self.stack.stop)

    def crash_round(self, store, creds, register):
        """Runs the node under load and kills the store in the middle of a pass; returns the
        accepted ids and the ids left half-sealed, read after the store is back."""
        chain_id = creds["VANTREL_CHAIN_ID"]
        node = self.stack.node(store.uri, [chain_id])
        if register:
            client = faults_support.client_for(node, creds)
            register_type(client)
            client.close()
        with store.client() as mongo:
            db = mongo[mongo["vt_system"]["chains"].find_one({"_id": chain_id})["internalId"]]
            newest = NewestBlock(db)
            load = Submitters(node, creds, threads=8)
            try:
                # Between the pass's two bulk updates its transactions hold their block id but
                # are not processed yet. Once the first of a large block's transactions shows as
                # processed, the first update has been acknowledged and the second is under way:
                # the store is killed then.
                first_txn = faults_support.wait_until(lambda: newest.first_txn_if_holding(1000), 60,
                                                      "a block of 1000 transactions", 0.002)
                faults_support.wait_until(lambda: db["transactions"].find_one(
                    {"header.txnId": first_txn, "processed": True}, {"_id": 1}), 30,
                    "the mark of " + first_txn, 0.001)
                store.kill()
            finally:
                load.stop()
        status = faults_support.wait_for_exit(node, 60)
        err = node.stderr()
        self.assertEqual(status, 2, err)
        # The MongoDB driver's own warnings about the lost connection may come first.
        self.assertRegex(faults_support.fatal_line(err),
                         r"^p\.(updateTxnBlockId: p\.chainRepo\.Transaction\.Update: error updating transactions|"
                         r"markTxnsAsProcessed: p\.chainRepo\.Transaction\.UpdateMany: error updating transactions|"
                         r"getSignedTxns: p\.chainRepo\.Transaction\.GetMany: error finding transactions): ")
        # The pass ended the process at once: no listener failure line, no orderly way out.
        self.assertNotIn("Error: ", node.stdout())
        accepted = set(load.accepted)

        store.start()
        with store.client() as mongo:
            db = mongo[mongo["vt_system"]["chains"].find_one({"_id": chain_id})["internalId"]]
            stored = {t["header"]["txnId"]: t for t in db["transactions"].find({}, {"header": 1, "processed": 1})}
        self.assertEqual(accepted - set(stored), set(), "accepted transactions lost by the store's restart")
        half_sealed = {i for i, t in stored.items() if t["header"]["blockId"] != "" and not t["processed"]}
        print("round: accepted %d, half-sealed %d, refused %s" % (len(accepted), len(half_sealed), load.refused),
              file=sys.stderr)
        return accepted, half_sealed

    def test_nothing_accepted_is_lost_and_half_sealed_ones_are_completed_in_their_block(self):
        store = self.stack.store("store")
        # A short server-selection wait: a pass that meets the killed store fails within seconds.
        creds = self.stack.provision(store.uri, self.stack.redis(),
                                     chain_uri=store.uri + "/?serverSelectionTimeoutMS=2000")
        chain_id = creds["VANTREL_CHAIN_ID"]
        accepted, half_sealed = set(), set()
        # The kill may come after the second update is stored as well, or before the first
        # is: then another round, whose first pass seals what the last one left.
        for round_number in range(8):
            got, half = self.crash_round(store, creds, register=round_number == 0)
            accepted |= got
            half_sealed |= half
            if half:
                break
        self.assertNotEqual(half_sealed, set(), "no round killed the store between the pass's two updates")
        self.assertGreater(len(accepted), 1000)

        restarted = self.stack.node(store.uri, [chain_id])
        with store.client() as mongo:
            db = mongo[mongo["vt_system"]["chains"].find_one({"_id": chain_id})["internalId"]]
            faults_support.wait_until(lambda: db["transactions"].count_documents({"processed": False}) == 0, 60,
                                      "every stored transaction processed")
            restarted.stop()
            sealed = faults_support.blocks_holding(db)
            stored = {t["header"]["txnId"]: t["header"]["blockId"] for t in db["transactions"].find({}, {"header": 1})}
        self.assertEqual(accepted - set(sealed), set(), "accepted transactions never sealed")
        for txn_id, block_id in stored.items():
            self.assertIn(block_id, sealed[txn_id])
        # A half-sealed transaction is completed in the failed pass's block, not sealed again.
        self.assertEqual({i: sealed[i] for i in stored if len(sealed[i]) != 1}, {},
                         "transactions in more than one block")
        self.assertTrue(all(len(sealed[i]) == 1 for i in half_sealed))

        status, out, err = self.stack.verify(store.uri, chain_id)
        self.assertEqual(status, 0, out[-3000:] + err)
        self.assertNotIn("their own block id is not set yet", err)
        self.assertRegex(out, r"^chain %s: \d+ blocks and %d transactions checked, 0 faults\n$" % (chain_id, len(stored)))

class SystemStoreStoppedUnderRequestsTest(unittest.TestCase):
    def setUp(self):
        self.stack = faults_support.Stack(BUILD_DIR, prefix="vantrel-faults-requests-")
        self.addCleanup(self.stack.stop)

    def test_requests_fail_500_meanwhile_and_are_served_again_once_it_is_back(self):
        system = self.stack.store("system")
        chain_store = self.stack.store("chain")
        creds = self.stack.provision(system.uri, self.stack.redis(), chain_uri=chain_store.uri)
        # A short server-selection wait, so that each refused request is answered within a second.
        node = self.stack.node(system.uri + "/?serverSelectionTimeoutMS=1000", [creds["VANTREL_CHAIN_ID"]])
        client = faults_support.client_for(node, creds)
        self.addCleanup(client.close)
        register_type(client)
        submit = lambda n: client.request("POST", "/transaction", json.dumps({"txn_type": TXN_TYPE, "payload": n}))
        status, _, body = submit(1)
        self.assertEqual(status, 200, body)
        before_stop = json.loads(body)["transaction_id"]
        with system.client() as mongo:
            internal_id = mongo["vt_system"]["chains"].find_one({"_id": creds["VANTREL_CHAIN_ID"]})["internalId"]

        system.terminate()
        for request in [lambda: client.request("GET", "/health"), lambda: submit(2),
                        lambda: client.request("GET", "/transaction/" + before_stop)] * 2:
            status, headers, body = request()
            self.assertEqual((status, body), (500, b"Internal Server Error"))
            self.assertEqual(headers.get("content-type"), ["text/plain; charset=utf-8"])
        out = node.stdout()
        refusal = ("[ERROR] sysRepo.GetChain: error getting chain: No suitable servers found: `serverSelectionTimeoutMS` "
                   "expired: [Failed to connect to target host: 127.0.0.1:%d]\n" % system.port)
        self.assertEqual(out.count(refusal), 6, out)
        self.assertEqual(out.count(" - 500 21B in "), 6, out)
        # The chain's own store still answers: its processor seals what was accepted before.
        with chain_store.client() as mongo:
            txns = mongo[internal_id]["transactions"]
            faults_support.wait_until(lambda: txns.find_one({"header.txnId": before_stop, "processed": True}), 20,
                                      "the processor sealing %s" % before_stop, 0.5)
        self.assertIsNone(node.process.poll(), node.stderr())

        system.start()
        faults_support.wait_until(lambda: client.request("GET", "/health")[0] == 200, 30, "/health answering 200")
        status, _, body = submit(3)
        self.assertEqual(status, 200, body)
        after = json.loads(body)["transaction_id"]
        for txn_id in (before_stop, after):
            faults_support.wait_until(lambda: b'"pending"' not in client.request("GET", "/transaction/" + txn_id)[2],
                                      20, "%s sealed" % txn_id, 0.5)
        self.assertIsNone(node.process.poll(), node.stderr())
        status, out, err = self.stack.verify(system.uri, creds["VANTREL_CHAIN_ID"])
        self.assertEqual(status, 0, out + err)

if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: faults_store_test.py BUILD_DIR")
    BUILD_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
