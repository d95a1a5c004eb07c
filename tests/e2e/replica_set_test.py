"""The node on the replica-set path of the driver (the dev store as the primary of a
one-member set, with the failCommand fail point): transient failures of a pass's reads
end the pass and not the node; inserts cut off by closed connections are retried once;
a write concern error on the pass's update ends the node and a restart completes the pass;
a connection string asking for secondary reads still reads from the primary. After each,
every accepted transaction is in exactly one block and vantrel-cli verify is green.

Usage: replica_set_test.py BUILD_DIR
"""

import json
import sys
import time
import unittest

import faults_support
from faults_store_test import Submitters, register_type

# The chain store's connections carry this application name, so that a fail point takes
# only the node's chain-store commands, not the test's own reads.
APP = "vantrel-chain"


class ReplicaSetStore(faults_support.Store):
    """A dev store presenting itself as the primary of the one-member set rs0, with test commands."""

    def __init__(self, stack, name):
        super().__init__(stack, name, ["--replSet", "rs0", "--setParameter", "enableTestCommands=1"])

    @property
    def uri(self):
        return "mongodb://127.0.0.1:%d/?replicaSet=rs0" % self.port

    def fail(self, mode, **data):
        command = {"configureFailPoint": "failCommand", "mode": mode}
        if data:
            command["data"] = dict(data, appName=APP)
        with self.client() as mongo:
            mongo.admin.command(command)


class ReplicaSetTest(unittest.TestCase):
    def setUp(self):
        self.stack = faults_support.Stack(BUILD_DIR, prefix="vantrel-replset-")
        self.addCleanup(self.stack.stop)
        self.store = ReplicaSetStore(self.stack, "store")

    def chain(self, options=""):
        creds = self.stack.provision(self.store.uri + options, self.stack.redis(),
                                     chain_uri=self.store.uri + "&appname=" + APP + options)
        return creds, creds["VANTREL_CHAIN_ID"]

    def db(self, mongo, chain_id):
        return mongo[mongo["vt_system"]["chains"].find_one({"_id": chain_id})["internalId"]]

    def start_node(self, creds, chain_id, options=""):
        """The node over the store, listening, with the load's transaction type registered; and a client."""
        node = self.stack.node(self.store.uri + options, [chain_id])
        client = faults_support.client_for(node, creds)
        register_type(client)
        return node, client

    def submit(self, node, creds, count):
        client = faults_support.client_for(node, creds)
        ids = []
        for n in range(count):
            status, _, body = client.request("POST", "/transaction", json.dumps({"txn_type": "fault-load",
                                                                                  "payload": {"n": n}}))
            self.assertEqual(status, 200, body)
            ids.append(json.loads(body)["transaction_id"])
        client.close()
        return ids

    def assert_sealed_once(self, chain_id, accepted, timeout=60):
        """Waits until nothing is pending; every accepted transaction is in exactly one block,
        the one it names; verify finds no fault. Returns the stored ids."""
        with self.store.client() as mongo:
            db = self.db(mongo, chain_id)
            faults_support.wait_until(lambda: db["transactions"].count_documents({"processed": False}) == 0, timeout,
                                      "every stored transaction processed")
            blocks_of = faults_support.blocks_holding(db)
            named = {t["_id"]: t["header"]["blockId"] for t in db["transactions"].find({}, {"header.blockId": 1})}
        self.assertEqual(set(accepted) - set(named), set(), "accepted transactions not stored")
        self.assertEqual({i: (named[i], blocks_of.get(i)) for i in named if blocks_of.get(i) != [named[i]]}, {},
                         "transactions not in exactly the one block they name")
        status, out, err = self.stack.verify(self.store.uri, chain_id)
        self.assertEqual(status, 0, out[-3000:] + err[-3000:])
        self.assertRegex(out, r"^chain %s: \d+ blocks and %d transactions checked, 0 faults\n$" % (chain_id, len(named)))
        return set(named)

    def test_failing_page_reads_end_the_pass_not_the_node(self):
        creds, chain_id = self.chain()
        node, client = self.start_node(creds, chain_id)
        first = self.submit(node, creds, 50)
        self.assert_sealed_once(chain_id, first)  # the first pass, with its reconciliation, is over
        accepted = first + self.submit(node, creds, 300)
        retried = lambda: node.stdout().count("the next pass tries again")
        # The passes' first reads are now their page reads: two passes meet NotWritablePrimary,
        # two more a closed connection.
        self.store.fail("alwaysOn", failCommands=["find"], errorCode=10107)
        faults_support.wait_until(lambda: retried() >= 2, 40, "two passes ending on NotWritablePrimary")
        self.store.fail("alwaysOn", failCommands=["find"], closeConnection=True)
        faults_support.wait_until(lambda: retried() >= 4, 40, "two passes ending on a closed connection")
        self.store.fail("off")
        self.assertIn("the next pass tries again: p.getSignedTxns: p.chainRepo.Transaction.GetMany: error finding "
                      "transactions: ", node.stdout())
        self.assertIsNone(node.process.poll(), node.stderr())
        self.assertEqual(client.request("GET", "/v1/status")[0], 200)
        self.assert_sealed_once(chain_id, accepted)
        self.assertIsNone(node.process.poll(), node.stderr())
        client.close()

    def test_inserts_cut_off_by_closed_connections_are_stored_once(self):
        creds, chain_id = self.chain()
        node, client = self.start_node(creds, chain_id)
        client.close()
        self.store.fail({"times": 30}, failCommands=["insert"], closeConnection=True)
        load = Submitters(node, creds, threads=8)
        time.sleep(4)
        load.stop()
        refused_500 = load.refused.get(500, 0)
        print("accepted %d, refused %s" % (len(load.accepted), load.refused), file=sys.stderr)
        self.assertGreater(len(load.accepted), 100)
        stored = self.assert_sealed_once(chain_id, load.accepted)
        # A 500 may have come after its insert was stored; nothing is stored twice (the ids
        # are the stored keys) and nothing else is stored.
        self.assertLessEqual(len(stored - set(load.accepted)), refused_500)
        self.assertIsNone(node.process.poll(), node.stderr())

    def test_a_write_concern_error_on_the_seal_ends_the_node_and_a_restart_completes_it(self):
        creds, chain_id = self.chain()
        node, client = self.start_node(creds, chain_id)
        client.close()
        self.store.fail({"times": 1}, failCommands=["update"],
                        writeConcernError={"code": 64, "errmsg": "waiting for replication timed out"})
        accepted = self.submit(node, creds, 200)
        status = faults_support.wait_for_exit(node, 30)
        self.assertEqual(status, 2, node.stderr())
        self.assertRegex(faults_support.fatal_line(node.stderr()),
                         r"^p\.updateTxnBlockId: p\.chainRepo\.Transaction\.Update: error updating transactions: .*"
                         r"waiting for replication timed out")
        with self.store.client() as mongo:
            self.assertEqual(self.db(mongo, chain_id)["lvl1_blocks"].count_documents({}), 1)
        restarted = self.stack.node(self.store.uri, [chain_id])
        self.assert_sealed_once(chain_id, accepted)
        self.assertIn("p.reconcileWithLastBlock: ", restarted.stdout())
        with self.store.client() as mongo:
            self.assertEqual(self.db(mongo, chain_id)["lvl1_blocks"].count_documents({}), 1)

    def test_secondary_reads_in_the_connection_string_still_go_to_the_primary(self):
        creds, chain_id = self.chain("&readPreference=secondary")
        with self.store.client() as mongo:
            mongo.admin.command({"devstoreReadPreferences": 1, "reset": True})
        node, client = self.start_node(creds, chain_id, "&readPreference=secondary")
        accepted = self.submit(node, creds, 20)
        for txn_id in accepted[:3]:
            self.assertEqual(client.request("GET", "/transaction/" + txn_id)[0], 200)
        self.assert_sealed_once(chain_id, accepted)
        with self.store.client() as mongo:
            counts = mongo.admin.command({"devstoreReadPreferences": 1})["readPreferences"]
        node_reads = [c for c in counts if c["db"] != "admin"]
        self.assertTrue(any(c["command"] == "find" for c in node_reads), counts)
        self.assertEqual([c for c in node_reads if c["mode"] not in ("primary", "none")], [], counts)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: replica_set_test.py BUILD_DIR")
    BUILD_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
