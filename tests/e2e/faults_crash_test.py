"""The node killed (SIGKILL) at random points of its sealing passes under load, and started
again each time: every transaction answered 200 ends in exactly one block, each stored
transaction names the block that holds it, and vantrel-cli verify finds no fault. A pass
cut off after its block insert is completed in that block by the restarted node.

Usage: faults_crash_test.py BUILD_DIR
"""

import json
import random
import signal
import sys
import time
import unittest

import api_support
import faults_support
from faults_store_test import Submitters, register_type

# The node's first pass runs one tick (5 s) after its processors start, which is just
# before it listens. Under this load a restarted node's first pass, which first looks up
# each transaction of the last block, takes up to a second or two.
FIRST_PASS_AFTER = 5.0
KILL_WINDOW = 3.5
ROUNDS = 20
MORE_ROUNDS = 20  # at most, while no restart has had a cut-off pass to complete


def newest_block(db):
    newest = list(db["lvl1_blocks"].find({}, {"_id": 1}).sort("_id", -1).limit(1))
    return newest[0]["_id"] if newest else None


def pending_in_last_block(db):
    """How many transactions of the chain's last block are still pending."""
    last = list(db["lvl1_blocks"].find({}, {"transactions": 1}).sort("_id", -1).limit(1))
    if not last:
        return 0
    ids = {json.loads(text)["header"]["txn_id"] for text in last[0]["transactions"]}
    # The pending ones are few; the dev store answers a query by many ids with a scan.
    pending = {t["_id"] for t in db["transactions"].find({"processed": False}, {"_id": 1})}
    return len(ids & pending)


class NodeKilledDuringPassesTest(unittest.TestCase):
    def setUp(self):
        self.stack = faults_support.Stack(BUILD_DIR, prefix="vantrel-faults-crash-")
        self.addCleanup(self.stack.stop)

    def test_every_accepted_transaction_is_in_exactly_one_block(self):
        store = self.stack.store("store")
        creds = self.stack.provision(store.uri, self.stack.redis())
        chain_id = creds["VANTREL_CHAIN_ID"]
        port = api_support.free_port()
        rng = random.Random()
        seed = rng.randrange(1 << 30)
        rng.seed(seed)

        node = self.stack.node(store.uri, [chain_id], port=port)
        client = faults_support.client_for(node, creds)
        register_type(client)
        client.close()
        load = Submitters(node, creds, threads=8)
        cut_off = 0  # kills that left transactions of the last block pending
        rounds = 0
        with store.client() as mongo:
            db = mongo[mongo["vt_system"]["chains"].find_one({"_id": chain_id})["internalId"]]
            try:
                while rounds < ROUNDS or (cut_off == 0 and rounds < ROUNDS + MORE_ROUNDS):
                    rounds += 1
                    if rounds % 2:
                        # Anywhere in the first pass, or just before or after it.
                        time.sleep(FIRST_PASS_AFTER + rng.uniform(0, KILL_WINDOW))
                    else:
                        # Soon after the pass stored its block: among its updates.
                        newest = newest_block(db)
                        faults_support.wait_until(lambda: newest_block(db) != newest, 30, "a new block", 0.002)
                        time.sleep(rng.uniform(0, 0.15))
                    node.process.send_signal(signal.SIGKILL)
                    node.process.wait(timeout=30)
                    if pending_in_last_block(db):
                        cut_off += 1
                    node = self.stack.node(store.uri, [chain_id], port=port)
            finally:
                load.stop()
        accepted = set(load.accepted)
        print("seed %d: %d rounds, %d accepted, %d kills cut a pass off after its block insert, refused %s" %
              (seed, rounds, len(accepted), cut_off, load.refused), file=sys.stderr)
        self.assertGreater(cut_off, 0, "no kill landed between a block insert and its transactions' marks")

        with store.client() as mongo:
            db = mongo[mongo["vt_system"]["chains"].find_one({"_id": chain_id})["internalId"]]
            faults_support.wait_until(lambda: db["transactions"].count_documents({"processed": False}) == 0, 90,
                                      "every stored transaction processed")
            node.stop()
            blocks_of = faults_support.blocks_holding(db)
            named = {t["_id"]: t["header"]["blockId"] for t in db["transactions"].find({}, {"header.blockId": 1})}

        self.assertEqual(accepted - set(named), set(), "transactions answered 200 but not stored")
        self.assertEqual({i: b for i, b in blocks_of.items() if len(b) != 1}, {}, "transactions in more than one block")
        self.assertEqual(set(named) - set(blocks_of), set(), "stored transactions in no block")
        self.assertEqual({i: (named[i], blocks_of[i]) for i in named if [named[i]] != blocks_of[i]}, {},
                         "transactions that name another block than the one holding them")

        status, out, err = self.stack.verify(store.uri, chain_id)
        self.assertEqual(status, 0, out[-3000:] + err[-3000:])
        self.assertRegex(out, r"^chain %s: \d+ blocks and %d transactions checked, 0 faults\n$" % (chain_id, len(named)))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: faults_crash_test.py BUILD_DIR")
    BUILD_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
