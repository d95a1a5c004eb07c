"""Pieces for whole-program fault and edge tests: dev stores that can be stopped and
started again on the same data, Redis servers, chains provisioned with vantrel-cli, and
node processes whose exit status and output the tests read.

Builds on api_support's Service, Client and port helpers. Everything lives in one
temporary directory and is stopped by Stack.stop().
"""

import json
import os
import re
import socket
import subprocess
import tempfile
import time

import pymongo

import api_support
import process_support  # on the path through api_support

EXPORT_LINE = re.compile(r"^export ([A-Z_]+)='([^']*)'$")


class Store:
    """A dev store whose data directory outlives its process, so it can be restarted."""

    def __init__(self, stack, name, args=()):
        self.stack = stack
        self.name = name
        self.args = list(args)  # given to the dev store besides its port and data directory
        self.port = api_support.free_port()
        self.dbpath = os.path.join(stack.work, name + "-db")
        os.makedirs(self.dbpath)
        self.service = None
        self.starts = 0
        self.start()

    @property
    def uri(self):
        return "mongodb://127.0.0.1:%d" % self.port

    def start(self):
        self.starts += 1
        args = [os.path.join(self.stack.build_dir, "tools/devstore/devstore"), "--port", str(self.port), "--dbpath",
                self.dbpath] + self.args
        self.service = self.stack.spawn("%s-%d" % (self.name, self.starts), args)
        api_support.wait_for_port(self.port, self.service)

    def kill(self):
        """Ends the store at once (SIGKILL): it flushes nothing beyond what it already wrote."""
        self.service.process.kill()
        self.service.process.wait()

    def terminate(self):
        """A clean stop (SIGTERM)."""
        self.service.stop()

    def client(self):
        return pymongo.MongoClient(self.uri, serverSelectionTimeoutMS=10000)


class Stack:
    def __init__(self, build_dir, prefix="vantrel-faults-"):
        self.build_dir = os.path.abspath(build_dir)
        self.tmp = tempfile.TemporaryDirectory(prefix=prefix)
        self.work = self.tmp.name
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C"}
        self.services = []

    def spawn(self, name, args, env=None):
        service = api_support.Service(name, args, env or self.env, self.work)
        self.services.append(service)
        return service

    def store(self, name):
        return Store(self, name)

    def redis(self, password=""):
        port = api_support.free_port()
        args = ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                "--dir", self.work]
        if password:
            args += ["--requirepass", password]
        service = self.spawn("redis-%d" % port, args)
        api_support.wait_for_port(port, service)
        return port

    def cli(self, *args, env=None):
        """Runs vantrel-cli; returns (exit status, stdout, stderr)."""
        run = process_support.run([os.path.join(self.build_dir, "cmd/vantrel-cli/vantrel-cli")] + list(args),
                                  env=dict(self.env, **(env or {})), stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=600, cwd=self.work)
        return run.returncode, run.stdout.decode(), run.stderr.decode()

    def provision(self, system_uri, redis_port, chain_uri=None, redis_pass=""):
        """Creates a chain with its first API key; returns the printed exports as a dict
        (VANTREL_CHAIN_ID, VANTREL_KEY_ID, VANTREL_KEY)."""
        args = ["chain", "create", "--mongo-uri", system_uri, "--redis-host", "127.0.0.1", "--redis-port",
                str(redis_port)]
        if chain_uri:
            args += ["--chain-mongo-uri", chain_uri]
        status, out, err = self.cli(*args, env={"VANTREL_REDIS_PASS": redis_pass} if redis_pass else None)
        if status != 0:
            raise RuntimeError("vantrel-cli chain create failed (%d): %s%s" % (status, out, err))
        exports = {}
        for line in out.splitlines():
            m = EXPORT_LINE.match(line)
            if m:
                exports[m.group(1)] = m.group(2)
        return exports

    def verify(self, system_uri, chain_id):
        return self.cli("verify", "--mongo-uri", system_uri, "--chain", chain_id)

    def node(self, system_uri, chain_ids, port=None, wait=True):
        """Starts the node; with `wait`, returns once it listens."""
        port = port or api_support.free_port()
        env = dict(self.env, VANTREL_MONGO_URI=system_uri, VANTREL_CHAIN_IDS=",".join(chain_ids),
                   VANTREL_PORT=str(port))
        node = self.spawn("vantrel-%d" % len(self.services), [os.path.join(self.build_dir, "cmd/vantrel/vantrel")],
                          env)
        node.port = port
        if wait:
            api_support.wait_for_port(port, node, timeout=30)
        return node

    def stop(self):
        for service in reversed(self.services):
            service.stop()
        self.services = []
        self.tmp.cleanup()


def client_for(node, creds):
    return api_support.Client(node.port, creds["VANTREL_CHAIN_ID"], creds["VANTREL_KEY_ID"], creds["VANTREL_KEY"])


def wait_for_exit(service, timeout):
    """The exit status of a process that ends by itself within `timeout` seconds."""
    try:
        return service.process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError("%s still runs after %s s; its output:\n%s%s" %
                             (service.name, timeout, service.stdout()[-3000:], service.stderr()[-3000:]))


def ever_listened(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def first_line(text):
    return text.split("\n", 1)[0]


def fatal_line(stderr):
    """The fatal-error report's message: the line before its stack trace ("" without one)."""
    head, found, _ = stderr.partition("\nstack trace:\n")
    return head.rsplit("\n", 1)[-1] if found else ""


def blocks_holding(db):
    """For each transaction id in the texts of a chain's level-1 blocks, the ids (as text) of
    the blocks that hold it, in the store's order."""
    holding = {}
    for block in db["lvl1_blocks"].find({}, {"transactions": 1}):
        for text in block["transactions"]:
            holding.setdefault(json.loads(text)["header"]["txn_id"], []).append(str(block["_id"]))
    return holding


def wait_until(predicate, timeout, what, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %s s waiting for %s" % (timeout, what))
        time.sleep(interval)
