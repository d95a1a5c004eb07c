"""No secret leaves through the node's or the CLI's output.

Runs vantrel-cli and the node through their normal paths (provisioning, start, signed
requests, sealing, verification) and their failing paths (wrong API secret, unreachable or
password-protected stores, a wrong Redis password, broken private keys, malformed connection
strings), then checks that no chain private key, API secret, Redis password or MongoDB
password appears on standard output, standard error or in any file written under the
programs' working and home directories.

The one place a secret may show is where it is handed over: "chain create" and "key create"
print the new API key's secret once, as an export line on standard output.

Usage: secrets_test.py BUILD_DIR
"""

import base64
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from api_support import Service, base58, free_port, wait_for_port  # noqa: E402
import process_support  # noqa: E402  (on the path through api_support)

import pymongo  # noqa: E402

# Base58 of the secp256k1 group order: valid digits, but out of the key range.
GROUP_ORDER_BASE58 = base58(bytes.fromhex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141"))


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Secrets:
    """Every secret of the run, with the forms it could take in an output."""

    def __init__(self):
        self.named = {}

    def add(self, name, text):
        forms = {text}
        if name.startswith("private key"):
            raw = base58_decode(text)
            forms |= {raw.hex(), raw.hex().upper(), base64.b64encode(raw).decode()}
        else:
            forms.add(base64.b64encode(text.encode()).decode())
        self.named[name] = forms

    def found_in(self, data):
        """The names of the secrets that appear in `data` (bytes)."""
        return sorted(name for name, forms in self.named.items() if any(f.encode() in data for f in forms))


def base58_decode(text):
    alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
    n = 0
    for c in text:
        n = n * 58 + alphabet.index(c)
    body = n.to_bytes((n.bit_length() + 7) // 8, "big") if n else b""
    return b"\0" * (len(text) - len(text.lstrip("1"))) + body


class Run:
    """The services, the program runs and everything they printed."""

    def __init__(self, build_dir):
        self.build = os.path.abspath(build_dir)
        self.cli_path = os.path.join(self.build, "cmd/vantrel-cli/vantrel-cli")
        self.node_path = os.path.join(self.build, "cmd/vantrel/vantrel")
        self.tmp = tempfile.mkdtemp(prefix="vantrel-secrets-")
        # The programs run in `work` with HOME and TMPDIR inside it: every file they write
        # lands there. The stores keep their data elsewhere.
        self.work = os.path.join(self.tmp, "work")
        self.home = os.path.join(self.work, "home")
        self.state = os.path.join(self.tmp, "state")
        for d in (self.home, os.path.join(self.work, "tmp"), os.path.join(self.state, "db")):
            os.makedirs(d)
        self.services = []
        self.outputs = []  # (label, stdout bytes, stderr bytes)
        self.handovers = []  # (label, secret) printed deliberately by the key-creating commands
        self.secrets = Secrets()
        self.env = {"PATH": "/usr/bin:/bin", "LANG": "C", "HOME": self.home, "TMPDIR": os.path.join(self.work, "tmp")}

    # -- services ----------------------------------------------------------------------

    def start_stores(self):
        self.redis_pass = "rp-" + secrets.token_hex(12)
        self.secrets.add("redis password", self.redis_pass)
        self.mongo_pass = "mp-" + secrets.token_hex(12)
        self.secrets.add("mongodb password", self.mongo_pass)

        self.mongo_port = free_port()
        store = Service("devstore", [os.path.join(self.build, "tools/devstore/devstore"), "--port",
                                     str(self.mongo_port), "--dbpath", os.path.join(self.state, "db")],
                        self.env, self.state)
        self.services.append(store)
        wait_for_port(self.mongo_port, store)
        self.redis_port = free_port()
        redis = Service("redis", ["redis-server", "--port", str(self.redis_port), "--bind", "127.0.0.1",
                                  "--requirepass", self.redis_pass, "--save", "", "--appendonly", "no",
                                  "--dir", self.state], self.env, self.state)
        self.services.append(redis)
        wait_for_port(self.redis_port, redis)
        self.mongo_uri = "mongodb://127.0.0.1:%d" % self.mongo_port
        self.closed_port = free_port()

    def password_uri(self, port, options="serverSelectionTimeoutMS=500"):
        return "mongodb://vantrel:%s@127.0.0.1:%d/?%s" % (self.mongo_pass, port, options)

    def start_node(self, label, chain_ids, mongo_uri=None, expect_exit=False):
        """Starts the node; with expect_exit, waits for it to end and returns its status."""
        self.api_port = free_port()
        env = dict(self.env, VANTREL_MONGO_URI=mongo_uri or self.mongo_uri, VANTREL_CHAIN_IDS=chain_ids,
                   VANTREL_PORT=str(self.api_port))
        node = Service(label, [self.node_path], env, self.work)
        self.services.append(node)
        if not expect_exit:
            wait_for_port(self.api_port, node)
            return node
        try:
            status = node.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            raise Failure("%s: the node did not end within 20 s" % label)
        node.stop()
        check(status == 2, "%s: exit status %s, expected 2; stderr:\n%s" % (label, status, node.stderr()))
        check(node.stderr().strip() != "", "%s: a fatal start-up error says nothing" % label)
        return node

    def stop_node(self, node):
        node.stop()
        self.services.remove(node)
        self.outputs.append((node.name, node.stdout().encode(), node.stderr().encode()))

    # -- the CLI -----------------------------------------------------------------------

    def cli(self, label, args, env=None, fails=False):
        """Runs the CLI; it must succeed, or with `fails` end with a non-zero status."""
        run = process_support.run([self.cli_path] + args, env=dict(self.env, **(env or {})), cwd=self.work,
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.outputs.append((label, run.stdout, run.stderr))
        check((run.returncode != 0) == fails, "%s: exit status %d; stderr:\n%s" %
              (label, run.returncode, run.stderr.decode("utf-8", "replace")))
        return run.stdout.decode(), run.stderr.decode()

    def create_chain(self, label, redis_pass):
        out, _ = self.cli(label, ["chain", "create", "--redis-host", "127.0.0.1", "--redis-port",
                                  str(self.redis_port), "--chain-url", "https://chain.example/"],
                          {"VANTREL_MONGO_URI": self.mongo_uri, "VANTREL_REDIS_PASS": redis_pass})
        exports = dict(re.findall(r"^export (\w+)='?([^'\n]*)'?$", out, re.M))
        check({"VANTREL_CHAIN_ID", "VANTREL_KEY_ID", "VANTREL_KEY"} <= exports.keys(),
              "%s: no credentials in:\n%s" % (label, out))
        self.secrets.add("API secret of " + label, exports["VANTREL_KEY"])
        self.handovers.append((label, exports["VANTREL_KEY"]))
        with pymongo.MongoClient(self.mongo_uri, serverSelectionTimeoutMS=10000) as client:
            chain = client["vt_system"]["chains"].find_one({"_id": exports["VANTREL_CHAIN_ID"]})
        check(chain is not None, "%s: the chain document is missing" % label)
        self.secrets.add("private key of " + label, chain["privateKey"])
        exports["privateKey"] = chain["privateKey"]
        return exports

    def set_chain_field(self, chain_id, field, value):
        with pymongo.MongoClient(self.mongo_uri, serverSelectionTimeoutMS=10000) as client:
            client["vt_system"]["chains"].update_one({"_id": chain_id}, {"$set": {field: value}})

    # -- the scan ----------------------------------------------------------------------

    def leaks(self):
        """Every place where a secret shows, as readable lines."""
        found = []
        allowed = {label: secret for label, secret in self.handovers}
        for label, out, err in self.outputs:
            if label in allowed:
                line = ("export VANTREL_KEY='%s'\n" % allowed[label]).encode()
                check(out.count(line) == 1, "%s: the new secret is not handed over exactly once:\n%s" % (label, out))
                out = out.replace(line, b"")
            for stream, data in (("stdout", out), ("stderr", err)):
                for name in self.secrets.found_in(data):
                    found.append("%s on the %s of %s" % (name, stream, label))
        for root, _, files in os.walk(self.work):
            for f in files:
                path = os.path.join(root, f)
                with open(path, "rb") as fh:
                    data = fh.read()
                names = self.secrets.found_in(data)
                # The node's own captured output files are scanned here too.
                for name in names:
                    found.append("%s in the file %s" % (name, os.path.relpath(path, self.work)))
        return found

    def stop(self):
        for service in reversed(self.services):
            service.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


def normal_paths(run, chain):
    api = {"VANTREL_URL": "http://127.0.0.1:%d" % run.api_port, "VANTREL_CHAIN_ID": chain["VANTREL_CHAIN_ID"],
           "VANTREL_KEY_ID": chain["VANTREL_KEY_ID"], "VANTREL_KEY": chain["VANTREL_KEY"]}
    run.cli("health", ["health"], api)
    run.cli("status", ["status"], api)
    run.cli("type register", ["type", "register", "secret-test"], api)
    run.cli("type list", ["type", "list"], api)
    out, _ = run.cli("txn submit", ["txn", "submit", "--type", "secret-test", "--wait", "--timeout", "20",
                                    '{"n":1}'], api)
    txn_id = re.search(r'"txn_id"\s*:\s*"([^"]+)"', out)
    check(txn_id is not None, "txn submit --wait printed no transaction id:\n%s" % out)
    run.cli("txn get", ["txn", "get", txn_id.group(1)], api)
    block_id = re.search(r'"block_id"\s*:\s*"?(\d+)', out)
    check(block_id is not None, "the sealed transaction names no block:\n%s" % out)
    run.cli("block get", ["block", "get", block_id.group(1)], api)
    run.cli("verify", ["verify", "--chain", chain["VANTREL_CHAIN_ID"]], {"VANTREL_MONGO_URI": run.mongo_uri})
    run.cli("chain show", ["chain", "show", chain["VANTREL_CHAIN_ID"]], {"VANTREL_MONGO_URI": run.mongo_uri})
    return api


def failing_cli_paths(run, chain, api):
    wrong = dict(api, VANTREL_KEY="not-" + chain["VANTREL_KEY"][::-1])
    run.cli("status with a wrong secret", ["status"], wrong, fails=True)
    run.cli("status with the secret as a flag, node unreachable",
            ["status", "--url", "http://127.0.0.1:%d" % run.closed_port, "--key", chain["VANTREL_KEY"]],
            {k: v for k, v in api.items() if k != "VANTREL_KEY"}, fails=True)
    run.cli("txn submit refused", ["txn", "submit", "--type", "no-such-type", '{"n":2}'], api, fails=True)
    for label, uri in (("unreachable", run.password_uri(run.closed_port)),
                       ("password refused", run.password_uri(run.mongo_port)),
                       ("malformed", "mongodb://vantrel:%s@127.0.0.1:99999999" % run.mongo_pass),
                       ("bad option", run.password_uri(run.mongo_port, "authMechanism=NOPE&x=" + run.mongo_pass))):
        store = {"VANTREL_MONGO_URI": uri}
        run.cli("verify, store " + label, ["verify", "--chain", chain["VANTREL_CHAIN_ID"]], store, fails=True)
        run.cli("key create, store " + label, ["key", "create", "--chain", chain["VANTREL_CHAIN_ID"]], store,
                fails=True)
        run.cli("chain create, store " + label, ["chain", "create"], dict(store, VANTREL_REDIS_PASS=run.redis_pass),
                fails=True)


def failing_node_paths(run, chain_ids):
    """chain_ids: a chain whose Redis password is wrong, one with a broken key, a spare one."""
    wrong_redis, broken_key, spare = chain_ids
    run.start_node("node, Redis password refused", wrong_redis, expect_exit=True)

    run.set_chain_field(broken_key["id"], "privateKey", broken_key["key"][:-1] + "0")
    run.start_node("node, key not Base58", broken_key["id"], expect_exit=True)
    run.set_chain_field(broken_key["id"], "privateKey", GROUP_ORDER_BASE58 + broken_key["key"][:8])
    run.start_node("node, key out of range", broken_key["id"], expect_exit=True)

    run.start_node("node, system store unreachable", spare, mongo_uri=run.password_uri(run.closed_port),
                   expect_exit=True)
    run.start_node("node, system store refuses the password", spare, mongo_uri=run.password_uri(run.mongo_port),
                   expect_exit=True)
    run.start_node("node, malformed store URI", spare,
                   mongo_uri="mongodb://vantrel:%s@127.0.0.1:99999999" % run.mongo_pass, expect_exit=True)
    run.set_chain_field(spare, "mongoUri", run.password_uri(run.closed_port))
    # An unreachable chain store is a failure that may pass: the node keeps serving and
    # says so on each pass, with the driver's text, which must not show the password.
    node = run.start_node("node, chain store unreachable", spare)
    deadline = time.monotonic() + 60
    while "the next pass tries again" not in node.stdout():
        check(time.monotonic() < deadline, "node, chain store unreachable: no pass reported the store within 60 s")
        check(node.process.poll() is None, "node, chain store unreachable: the node ended; stderr:\n" + node.stderr())
        time.sleep(0.2)
    run.stop_node(node)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    run = Run(sys.argv[1])
    try:
        started = time.monotonic()
        run.start_stores()
        chain = run.create_chain("chain create", run.redis_pass)
        out, _ = run.cli("key create", ["key", "create", "--chain", chain["VANTREL_CHAIN_ID"]],
                         {"VANTREL_MONGO_URI": run.mongo_uri})
        second = dict(re.findall(r"^export (\w+)='?([^'\n]*)'?$", out, re.M)).get("VANTREL_KEY", "")
        check(second != "", "key create printed no secret:\n%s" % out)
        run.secrets.add("API secret of key create", second)
        run.handovers.append(("key create", second))

        wrong_redis = run.create_chain("chain create, wrong Redis password", "wrong-" + run.redis_pass[::-1])
        run.secrets.add("wrong Redis password", "wrong-" + run.redis_pass[::-1])
        broken = run.create_chain("chain create, key to break", run.redis_pass)
        spare = run.create_chain("chain create, spare", run.redis_pass)

        node = run.start_node("node", chain["VANTREL_CHAIN_ID"])
        api = normal_paths(run, chain)
        failing_cli_paths(run, chain, api)
        run.stop_node(node)

        broken_key = {"id": broken["VANTREL_CHAIN_ID"], "key": broken["privateKey"]}
        failing_node_paths(run, (wrong_redis["VANTREL_CHAIN_ID"], broken_key, spare["VANTREL_CHAIN_ID"]))
        for service in [s for s in run.services if s.name.startswith("node")]:
            run.services.remove(service)
            run.outputs.append((service.name, service.stdout().encode(), service.stderr().encode()))

        # The scan must see a secret where one is: plant one, then take it away again.
        canary = os.path.join(run.home, "planted")
        with open(canary, "w") as f:
            f.write("a line with the Redis password %s in it\n" % run.redis_pass)
        planted = run.leaks()
        os.remove(canary)
        check("redis password in the file home/planted" in planted, "the scan missed a planted secret: %s" % planted)

        leaks = run.leaks()
        if os.environ.get("SECRETS_TEST_SHOW"):
            for label, out, err in run.outputs:
                print("== %s\n%s%s" % (label, out.decode("utf-8", "replace")[:300], err.decode("utf-8", "replace")[:400]))
        print("secrets test: %d program runs, %d secrets, %d leaks, %.1f s" %
              (len(run.outputs), len(run.secrets.named), len(leaks), time.monotonic() - started))
        if leaks:
            print("secrets that showed:\n  " + "\n  ".join(leaks), file=sys.stderr)
            return 1
        return 0
    except Failure as failure:
        print("secrets test: %s" % failure, file=sys.stderr)
        return 1
    finally:
        run.stop()


if __name__ == "__main__":
    sys.exit(main())
