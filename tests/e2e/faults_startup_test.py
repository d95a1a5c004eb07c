"""Start-up failures of the whole node that the other start-up tests leave out: a Redis
server that refuses the chain's password, a chain key that cannot be read, and the API
port taken once the processors are running.

Usage: faults_startup_test.py BUILD_DIR
"""

import socket
import sys
import unittest

import faults_support

STACK = None
STORE = None


def setUpModule():
    global STACK, STORE
    STACK = faults_support.Stack(BUILD_DIR, prefix="vantrel-faults-startup-")
    STORE = STACK.store("store")


def tearDownModule():
    if STACK is not None:
        STACK.stop()


def set_private_key(creds, text):
    with STORE.client() as mongo:
        mongo["vt_system"]["chains"].update_one({"_id": creds["VANTREL_CHAIN_ID"]}, {"$set": {"privateKey": text}})


class StartupFaultTest(unittest.TestCase):
    def assertFatal(self, node, first_line):
        status = faults_support.wait_for_exit(node, 60)
        err = node.stderr()
        self.assertEqual(status, 2, err)
        self.assertEqual(faults_support.first_line(err), first_line)
        self.assertIn("\nstack trace:\n", err)
        # The API server never started.
        self.assertNotIn("Starting webserver", node.stdout())
        self.assertFalse(faults_support.ever_listened(node.port))

    def test_redis_refusing_the_password(self):
        redis_port = STACK.redis(password="the-right-redis-pw")
        creds = STACK.provision(STORE.uri, redis_port, redis_pass="a-wrong-redis-pw")
        node = STACK.node(STORE.uri, [creds["VANTREL_CHAIN_ID"]], wait=False)
        self.assertFatal(node, "createChainRepository: error creating chain cache: redis AUTH at 127.0.0.1:%d: "
                               "WRONGPASS invalid username-password pair or user is disabled." % redis_port)
        self.assertNotIn("redis-pw", node.stderr() + node.stdout())

    def test_unreadable_private_key(self):
        redis_port = STACK.redis()
        cases = [
            ("", "crypto.ParsePrivateKey: private key is empty: the chain needs the Base58 text of its private key"),
            ("0OIl-not-base58", "crypto.ParsePrivateKey: private key is not valid Base58: character 1 is not a "
                                "Base58 digit (the Bitcoin alphabet has no 0, O, I or l)"),
            ("1" * 32, "crypto.ParsePrivateKey: private key is zero: a secp256k1 private key must be between 1 and "
                       "N-1 (N = the group order)"),
        ]
        for key, expected in cases:
            with self.subTest(key=key):
                creds = STACK.provision(STORE.uri, redis_port)
                set_private_key(creds, key)
                node = STACK.node(STORE.uri, [creds["VANTREL_CHAIN_ID"]], wait=False)
                self.assertFatal(node, expected)

    def test_a_later_chains_bad_key_stops_start_up_before_the_listener(self):
        # Processors are made in the order of VANTREL_CHAIN_IDS, all before the API listens:
        # even with the port taken, the second chain's key is what ends the node.
        redis_port = STACK.redis()
        good = STACK.provision(STORE.uri, redis_port)
        bad = STACK.provision(STORE.uri, redis_port)
        set_private_key(bad, "")
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            port = holder.getsockname()[1]
            node = STACK.node(STORE.uri, [good["VANTREL_CHAIN_ID"], bad["VANTREL_CHAIN_ID"]], port=port, wait=False)
            status = faults_support.wait_for_exit(node, 60)
        self.assertEqual(status, 2, node.stderr())
        self.assertEqual(faults_support.first_line(node.stderr()),
                         "crypto.ParsePrivateKey: private key is empty: the chain needs the Base58 text of its private key")
        self.assertNotIn("Starting webserver", node.stdout())

    def test_port_taken_once_the_processors_run(self):
        redis_port = STACK.redis()
        creds = STACK.provision(STORE.uri, redis_port)
        with socket.socket() as holder:
            holder.bind(("", 0))
            holder.listen()
            port = holder.getsockname()[1]
            node = STACK.node(STORE.uri, [creds["VANTREL_CHAIN_ID"]], port=port, wait=False)
            status = faults_support.wait_for_exit(node, 60)
        self.assertEqual(status, 0, node.stderr())
        out = node.stdout()
        self.assertTrue(out.endswith("Starting webserver on :%d\nError: listen tcp :%d: bind: address already in use\n"
                                     % (port, port)), out)
        self.assertEqual(node.stderr(), "")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: faults_startup_test.py BUILD_DIR")
    BUILD_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
