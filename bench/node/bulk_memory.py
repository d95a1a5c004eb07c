#!/usr/bin/python3
"""The node's peak memory for one large bulk submission, beside the body's size.

  bulk_memory.py BUILD_DIR [ENTRIES] [PAYLOAD_BYTES]

Starts its own dev store, Redis and node (the whole-program test fixture), registers a
type, sends one POST /transaction_bulk of ENTRIES (default 10,000) entries, each with a
string payload of PAYLOAD_BYTES (default 10,000), and prints
  status=<n> body_mib=<x> idle_mib=<x> peak_mib=<x> ratio=<peak/body> seconds=<x>
from the node's VmHWM before and after.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/e2e"))
import api_support  # noqa: E402


def vm_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s in /proc/%d/status" % (key, pid))


def main():
    build = sys.argv[1]
    entries = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    payload_bytes = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    node = api_support.Node(build).start()
    try:
        client = node.client()
        status, _, answer = client.request("POST", "/transaction-type", json.dumps({"txn_type": "bulk-memory"}))
        if status != 200:
            raise RuntimeError("could not register the type: %d %s" % (status, answer))
        pid = node.node.process.pid
        idle = vm_kib(pid, "VmHWM")
        body = json.dumps({"transactions": [{"txn_type": "bulk-memory", "payload": "%d:%s" % (i, "x" * payload_bytes)}
                                            for i in range(entries)]})
        started = time.monotonic()
        status, _, _ = client.request("POST", "/transaction_bulk", body)
        seconds = time.monotonic() - started
        peak = vm_kib(pid, "VmHWM")
        print("status=%d body_mib=%.1f idle_mib=%.1f peak_mib=%.1f ratio=%.2f seconds=%.2f" %
              (status, len(body) / 1048576, idle / 1024, peak / 1024, peak * 1024 / len(body), seconds))
    finally:
        node.stop()


if __name__ == "__main__":
    main()
