"""Fixtures for whole-program API tests: a dev store and a Redis server on free ports,
a chain and an API key seeded with pymongo, the node itself, and a small client that
signs its requests the way API clients do.

Everything runs in a temporary directory and is stopped again by stop_all().
"""

import base64
import hashlib
import hmac
import http.client
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pymongo

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import process_support  # noqa: E402

BASE58_ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def raw_exchange(port, data, timeout=30):
    """Sends raw bytes on a fresh connection to 127.0.0.1:port; returns everything the
    server sends until it closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(data)
        received = b""
        while True:
            piece = sock.recv(65536)
            if not piece:
                return received
            received += piece


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, service, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if service.process.poll() is not None:
            raise RuntimeError(f"{service.name} exited with status {service.process.returncode} before listening "
                               f"on {port}; its output:\n{service.stdout()}{service.stderr()}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{service.name} did not listen on port {port} within {timeout} s")


def base58(data):
    n = int.from_bytes(data, "big")
    text = ""
    while n > 0:
        n, r = divmod(n, 58)
        text = BASE58_ALPHABET[r] + text
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + text


class Service:
    """One child process whose output goes to files in the work directory."""

    def __init__(self, name, args, env, workdir):
        self.name = name
        self.out_path = os.path.join(workdir, name + ".out")
        self.err_path = os.path.join(workdir, name + ".err")
        self._out = open(self.out_path, "wb")
        self._err = open(self.err_path, "wb")
        try:
            self.process = process_support.start(args, env=env, stdin=subprocess.DEVNULL, stdout=self._out,
                                                 stderr=self._err, cwd=workdir)
        except BaseException:
            self._out.close()
            self._err.close()
            raise

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._out.close()
        self._err.close()


class Client:
    """An API client holding one keep-alive connection, signing every request."""

    def __init__(self, port, chain_id, key_id, key):
        self.port = port
        self.chain_id = chain_id
        self.key_id = key_id
        self.key = key
        self.conn = None

    def authorization(self, method, path, timestamp, content_type, body):
        digest = base64.b64encode(hashlib.sha256(body).digest()).decode()
        message = "\n".join([method.upper(), path, self.chain_id, timestamp, content_type, digest])
        mac = hmac.new(self.key.encode(), message.encode(), hashlib.sha256).digest()
        return "VT1-HMAC-SHA256 %s:%s" % (self.key_id, base64.b64encode(mac).decode())

    def signed_headers(self, method, path, body, content_type="application/json"):
        timestamp = str(int(time.time()))
        return {"Vantrel": self.chain_id, "Timestamp": timestamp, "Content-Type": content_type,
                "Authorization": self.authorization(method, path, timestamp, content_type, body)}

    def raw_request(self, method, path, body):
        """The bytes of one signed HTTP/1.1 request that asks the server to close afterwards."""
        if isinstance(body, str):
            body = body.encode()
        lines = ["%s %s HTTP/1.1" % (method, path), "Host: 127.0.0.1:%d" % self.port, "Connection: close",
                 "Content-Length: %d" % len(body)]
        lines += ["%s: %s" % item for item in self.signed_headers(method, path, body).items()]
        return ("\r\n".join(lines) + "\r\n\r\n").encode() + body

    def request(self, method, target, body=b"", content_type="application/json", headers=None, sign=True):
        """Sends one request; returns (status, header dict with lower-case names, body bytes).
        The MAC covers the path without the query string."""
        if isinstance(body, str):
            body = body.encode()
        path = target.split("?", 1)[0]
        timestamp = str(int(time.time()))
        sent = {"Vantrel": self.chain_id, "Timestamp": timestamp, "Content-Type": content_type}
        if sign:
            sent["Authorization"] = self.authorization(method, path, timestamp, content_type, body)
        sent.update(headers or {})
        sent = {k: v for k, v in sent.items() if v is not None}
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            try:
                self.conn.request(method, target, body=body, headers=sent)
                response = self.conn.getresponse()
                data = response.read()
                names = {}
                for name, value in response.getheaders():
                    names.setdefault(name.lower(), []).append(value)
                if response.will_close:
                    self.close()
                return response.status, names, data
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                # The server may close an idle keep-alive connection; retry once on a fresh one.
                self.close()
                if attempt == 1:
                    raise

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


class Node:
    """A dev store, a Redis server, one seeded chain with one API key, and the node."""

    CHAIN_ID = "e2eChainPublicId"
    INTERNAL_ID = "e2e_chain_internal"
    KEY_ID = "e2e-key"
    KEY = "e2e-shared-secret-not-for-production"
    URL = "https://chain.example/api?x=1&y=2"

    def __init__(self, build_dir, devstore_args=(), node_env=None):
        self.build_dir = os.path.abspath(build_dir)
        self.devstore_args = list(devstore_args)
        self.extra_node_env = dict(node_env or {})
        self.tmp = tempfile.TemporaryDirectory(prefix="vantrel-api-e2e-")
        self.services = []
        self.node = None

    def start(self):
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def _start(self):
        work = self.tmp.name
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C"}

        self.mongo_port = free_port()
        dbpath = os.path.join(work, "db")
        os.makedirs(dbpath)
        devstore = Service("devstore", [os.path.join(self.build_dir, "tools/devstore/devstore"), "--port",
                                        str(self.mongo_port), "--dbpath", dbpath] + self.devstore_args, env, work)
        self.services.append(devstore)
        wait_for_port(self.mongo_port, devstore)

        self.redis_port = free_port()
        redis = Service("redis", ["redis-server", "--port", str(self.redis_port), "--bind", "127.0.0.1",
                                  "--save", "", "--appendonly", "no", "--dir", work], env, work)
        self.services.append(redis)
        wait_for_port(self.redis_port, redis)

        self.mongo_uri = "mongodb://127.0.0.1:%d" % self.mongo_port
        self.seed()

        self.api_port = free_port()
        node_env = dict(env, VANTREL_MONGO_URI=self.mongo_uri, VANTREL_CHAIN_IDS=self.CHAIN_ID,
                        VANTREL_PORT=str(self.api_port), **self.extra_node_env)
        self.node = Service("vantrel", [os.path.join(self.build_dir, "cmd/vantrel/vantrel")], node_env, work)
        self.services.append(self.node)
        wait_for_port(self.api_port, self.node)

    def seed(self):
        client = pymongo.MongoClient(self.mongo_uri, serverSelectionTimeoutMS=10000)
        try:
            now = __import__("datetime").datetime.utcnow()
            private_key = base58(hashlib.sha256(b"vantrel api e2e chain key").digest())
            client["vt_system"]["chains"].insert_one({
                "_id": self.CHAIN_ID, "internalId": self.INTERNAL_ID, "name": "e2e", "created": now,
                "modified": now, "privateKey": private_key, "publicKey": "", "level": 1, "url": self.URL,
                "hashAlgo": "BLAKE2b", "scheme": "ecdsa", "version": "2", "encryptionAlgo": "secp256k1",
                "indexingEnabled": True, "maxPayloadSize": 0, "repoType": "mongodb", "mongoUri": self.mongo_uri,
                "redisHost": "127.0.0.1", "redisPort": self.redis_port, "redisPass": "", "redisUser": "",
                "redisDbIdx": 0,
            })
            db = client[self.INTERNAL_ID]
            db["auth_keys"].insert_one({
                "version": "1", "keyId": self.KEY_ID, "key": self.KEY, "root": True, "nickname": "e2e",
                "interchain": False, "registrationTime": "0", "algorithm": "SHA256",
                "permissionsDocument": {"version": "1", "defaultAllow": True,
                                        "permissions": {"apiKeys": {"allowCreate": True, "allowDelete": True,
                                                                    "allowUpdate": True}}},
            })
            # As the provisioning tool does: one registration per type name.
            db["transaction_types"].create_index("txnType", unique=True)
        finally:
            client.close()

    def mongo(self):
        return pymongo.MongoClient(self.mongo_uri, serverSelectionTimeoutMS=10000)

    def client(self):
        return Client(self.api_port, self.CHAIN_ID, self.KEY_ID, self.KEY)

    def stop(self):
        for service in reversed(self.services):
            service.stop()
        self.services = []
        self.tmp.cleanup()
