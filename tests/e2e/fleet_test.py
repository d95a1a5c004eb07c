"""Three nodes in lease mode on one chain, and one API-only node, sharing one dev store (a
one-member replica set) and one Redis, under a steady POST load spread over all four:
the holder is killed, another takes over and seals; the new holder is stopped (SIGSTOP)
past its lease, a third takes over, and the stopped one, woken, writes nothing; the killed
node comes back as a standby. At the end every transaction answered 200 is sealed exactly
once, the blocks link up, and vantrel-cli verify finds no fault.

Usage: fleet_test.py BUILD_DIR
"""

import json
import os
import re
import signal
import sys
import threading
import time
import unittest

import api_support
import faults_support

TXN_TYPE = "fleet-load"
LEASE_SECONDS = 6
# The takeover bound this test holds the nodes to: the lease, the 2 s allowed clock
# difference, one 5 s tick for the first pass and room for a loaded machine.
TAKEOVER_BOUND = 20
REPLICA_SET = "rs0"


class Load:
    """Threads that each POST a transaction every `pause` seconds, each request on a fresh
    connection to the next node in turn; they keep the ids answered 200 and count every
    other answer."""

    def __init__(self, nodes, creds, threads, pause, limit):
        self.nodes = nodes
        self.creds = creds
        self.pause = pause
        self.limit = limit
        self.accepted = []
        self.by_node = {}
        self.refused = {}
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.run, args=(i,)) for i in range(threads)]
        for t in self.threads:
            t.start()

    def run(self, index):
        n = 0
        while not self.stopping.is_set():
            with self.lock:
                if len(self.accepted) >= self.limit:
                    return
            node = self.nodes[(index + n) % len(self.nodes)]
            client = faults_support.client_for(node, self.creds)
            n += 1
            body = json.dumps({"txn_type": TXN_TYPE, "payload": {"w": index, "n": n}})
            try:
                status, _, answer = client.request("POST", "/transaction", body)
            except OSError as err:
                status, answer = type(err).__name__, b""
            finally:
                client.close()
            with self.lock:
                if status == 200:
                    self.accepted.append(json.loads(answer)["transaction_id"])
                    self.by_node[node.port] = self.by_node.get(node.port, 0) + 1
                else:
                    self.refused[status] = self.refused.get(status, 0) + 1
            time.sleep(self.pause)

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join()


class FleetTest(unittest.TestCase):
    def setUp(self):
        self.stack = faults_support.Stack(BUILD_DIR, prefix="vantrel-fleet-")
        self.addCleanup(self.stack.stop)

    def start_node(self, uri, chain_id, sealing, port=None):
        port = port or api_support.free_port()
        env = dict(self.stack.env, VANTREL_MONGO_URI=uri, VANTREL_CHAIN_IDS=chain_id, VANTREL_PORT=str(port),
                   VANTREL_SEALING=sealing, VANTREL_SEALING_LEASE_SECONDS=str(LEASE_SECONDS))
        node = self.stack.spawn("vantrel-%s-%d-%d" % (sealing, port, len(self.stack.services)),
                                [os.path.join(BUILD_DIR, "cmd/vantrel/vantrel")], env)
        node.port = port
        api_support.wait_for_port(port, node, timeout=30)
        return node

    def lease(self, system, chain_id):
        return system["vt_system"]["sealing_leases"].find_one({"_id": chain_id})

    def holder_node(self, system, chain_id, nodes):
        """The node whose process holds the lease now (by the pid in its holder id), or None."""
        lease = self.lease(system, chain_id)
        if lease is None:
            return None
        pid = int(lease["holder"].split(":")[-2])
        for node in nodes:
            if node.process.pid == pid and node.process.poll() is None:
                return node
        return None

    def newest_block(self, db):
        newest = list(db["lvl1_blocks"].find({}, {"_id": 1}).sort("_id", -1).limit(1))
        return newest[0]["_id"] if newest else 0

    def wait_for_takeover(self, system, db, chain_id, old, candidates, since, what):
        """Waits until a node other than `old` holds the lease and a block newer than the
        newest at `since` is stored; returns (new holder, seconds to the lease, seconds to the block)."""
        before = self.newest_block(db)
        holder = faults_support.wait_until(
            lambda: (lambda h: h if h is not None and h is not old else None)(
                self.holder_node(system, chain_id, candidates)), TAKEOVER_BOUND + 10, what + ": a new lease holder")
        took = time.monotonic() - since
        faults_support.wait_until(lambda: self.newest_block(db) > before, TAKEOVER_BOUND + 10,
                                  what + ": a block by the new holder")
        sealed = time.monotonic() - since
        return holder, took, sealed

    def test_failover_seals_everything_once(self):
        store = faults_support.Store(self.stack, "store", args=["--replSet", REPLICA_SET])
        uri = store.uri + "/?replicaSet=" + REPLICA_SET
        redis = self.stack.redis()
        creds = self.stack.provision(uri, redis)
        chain_id = creds["VANTREL_CHAIN_ID"]
        sealers = [self.start_node(uri, chain_id, "lease") for _ in range(3)]
        api_only = self.start_node(uri, chain_id, "off")
        client = faults_support.client_for(api_only, creds)
        status, _, body = client.request("POST", "/transaction-type", json.dumps({"txn_type": TXN_TYPE}))
        client.close()
        self.assertEqual(status, 200, body)

        import pymongo
        system = pymongo.MongoClient(uri, serverSelectionTimeoutMS=10000)
        self.addCleanup(system.close)
        db = system[system["vt_system"]["chains"].find_one({"_id": chain_id})["internalId"]]

        load = Load(sealers + [api_only], creds, threads=6, pause=0.02, limit=20000)
        try:
            first = faults_support.wait_until(lambda: self.holder_node(system, chain_id, sealers), 30,
                                              "a first lease holder")
            faults_support.wait_until(lambda: self.newest_block(db) > 0, 30, "a first block")

            # 1. The holder dies.
            killed_port = first.port
            first.process.kill()
            first.process.wait()
            killed_at = time.monotonic()
            second, kill_took, kill_sealed = self.wait_for_takeover(system, db, chain_id, first, sealers, killed_at,
                                                                    "after SIGKILL")
            self.assertLessEqual(kill_sealed, TAKEOVER_BOUND)

            # 2. The new holder is stopped past its lease; the third node takes over.
            second.process.send_signal(signal.SIGSTOP)
            stopped_at = time.monotonic()
            third, stop_took, stop_sealed = self.wait_for_takeover(
                system, db, chain_id, second, [n for n in sealers if n is not second], stopped_at, "after SIGSTOP")
            self.assertLessEqual(stop_sealed, TAKEOVER_BOUND)
            print("fleet: lease %d s; after SIGKILL the lease was taken in %.1f s and a block stored in %.1f s; after "
                  "SIGSTOP in %.1f s and %.1f s" % (LEASE_SECONDS, kill_took, kill_sealed, stop_took, stop_sealed),
                  file=sys.stderr)
            out_before_wake = len(second.stdout())
            # A block insert the node sent before it was stopped may have been stored then and
            # be reported only once it runs again: such a block is already in the store here.
            stored_before_wake = {str(b["_id"]) for b in db["lvl1_blocks"].find({}, {"_id": 1})}
            second.process.send_signal(signal.SIGCONT)
            # Two of the third holder's passes while the woken node runs again.
            faults_support.wait_until(lambda: "lost by node" in second.stdout()[out_before_wake:], 15,
                                      "the woken node's lost-lease line")
            time.sleep(11)
            woken_log = second.stdout()[out_before_wake:]
            stored_after_wake = [block for block in re.findall(r"block (\d+) of chain \S+ stored by this node", woken_log)
                                 if block not in stored_before_wake]
            self.assertEqual(stored_after_wake, [], woken_log)
            self.assertNotIn("taken by node", woken_log)
            self.assertIs(self.holder_node(system, chain_id, sealers), third)

            # 3. The killed node comes back, as a standby.
            back = self.start_node(uri, chain_id, "lease", port=killed_port)
            sealers.append(back)
            time.sleep(LEASE_SECONDS + 3)
            self.assertIs(self.holder_node(system, chain_id, sealers), third)
            self.assertNotIn("taken by node", back.stdout())
        finally:
            load.stop()

        accepted = load.accepted
        self.assertEqual(len(accepted), len(set(accepted)))
        faults_support.wait_until(lambda: db["transactions"].count_documents({"processed": False}) == 0, 60,
                                  "every accepted transaction sealed")
        blocks = 0
        previous = None
        for block in db["lvl1_blocks"].find({}, {"header": 1, "proof": 1}).sort("_id", 1):
            blocks += 1
            if previous is not None:
                self.assertEqual(block["header"]["prevId"], previous["header"]["blockId"])
                self.assertEqual(block["header"]["prevProof"], previous["proof"]["proof"])
            previous = block
        sealed_in = faults_support.blocks_holding(db)
        twice = {t: b for t, b in sealed_in.items() if len(b) != 1}
        self.assertEqual(twice, {}, "transactions in more than one block: %s" % sorted(
            {tuple(b) for b in twice.values()}))
        self.assertEqual(set(accepted) - set(sealed_in), set(), "accepted transactions never sealed")
        stored = {t["_id"]: t["header"]["blockId"] for t in db["transactions"].find({}, {"header": 1})}
        for txn_id in accepted:
            self.assertEqual([stored[txn_id]], sealed_in[txn_id], txn_id)

        status, out, err = self.stack.verify(uri, chain_id)
        self.assertEqual(status, 0, out[-3000:] + err)
        self.assertRegex(out, r"^chain %s: %d blocks and \d+ transactions checked, 0 faults\n$" % (chain_id, blocks))
        status, table, err = self.stack.cli("lease", "--mongo-uri", uri)
        self.assertEqual(status, 0, err)
        self.assertIn(":%d:" % third.process.pid, table)

        print("fleet: %d transactions answered 200 (by node port %s), other answers %s; %d blocks, each transaction "
              "in exactly one" % (len(accepted), load.by_node, load.refused, blocks), file=sys.stderr)
        self.assertIn(api_only.port, load.by_node, "the API-only node served no request")


if __name__ == "__main__":
    BUILD_DIR = sys.argv.pop(1)
    unittest.main()
