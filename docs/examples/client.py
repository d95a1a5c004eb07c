#!/usr/bin/env python3
"""A minimal vantrel API client using only Python's standard library.

Registers a transaction type, submits one transaction of that type and polls it until it
is sealed in a block, then prints the sealed transaction. The settings are those of
vantrel-cli (source the file that `vantrel-cli chain create` wrote):

    VANTREL_URL (default http://localhost:4550), VANTREL_CHAIN_ID, VANTREL_KEY_ID, VANTREL_KEY

    python3 client.py [TYPE]      # TYPE defaults to "ping"
"""

import base64
import hashlib
import hmac
import json
import os
import sys
import time
import urllib.error
import urllib.parse
import urllib.request


class Client:
    def __init__(self, url, chain_id, key_id, secret):
        self.url = url.rstrip("/")
        self.chain_id = chain_id
        self.key_id = key_id
        self.secret = secret

    def authorization(self, method, path, timestamp, content_type, body):
        """The Authorization header: HMAC-SHA-256, keyed by the secret's bytes, over six
        lines joined by line feeds (no line feed after the last)."""
        digest = base64.b64encode(hashlib.sha256(body).digest()).decode()
        message = "\n".join([method.upper(), path, self.chain_id, timestamp, content_type, digest])
        mac = hmac.new(self.secret.encode(), message.encode(), hashlib.sha256).digest()
        return "VT1-HMAC-SHA256 %s:%s" % (self.key_id, base64.b64encode(mac).decode())

    def request(self, method, path, document=None):
        """Sends one signed request; returns (status, decoded JSON answer or None)."""
        body = b"" if document is None else json.dumps(document).encode()
        content_type = "application/json" if document is not None else ""
        timestamp = str(int(time.time()))
        headers = {"Vantrel": self.chain_id, "Timestamp": timestamp,
                   "Authorization": self.authorization(method, path, timestamp, content_type, body)}
        if content_type:
            headers["Content-Type"] = content_type
        # The MAC covers the path as the node decodes it; send it percent-encoded.
        req = urllib.request.Request(self.url + urllib.parse.quote(path), data=body if body else None,
                                     headers=headers, method=method)
        try:
            with urllib.request.urlopen(req, timeout=30) as answer:
                status, data = answer.status, answer.read()
        except urllib.error.HTTPError as refused:
            status, data = refused.code, refused.read()
        try:
            return status, json.loads(data) if data else None
        except ValueError:
            return status, data.decode(errors="replace")


def main():
    env = os.environ
    missing = [name for name in ("VANTREL_CHAIN_ID", "VANTREL_KEY_ID", "VANTREL_KEY") if not env.get(name)]
    if missing:
        print("client.py: set %s (vantrel-cli chain create prints them)" % ", ".join(missing), file=sys.stderr)
        return 2
    client = Client(env.get("VANTREL_URL", "http://localhost:4550"), env["VANTREL_CHAIN_ID"],
                    env["VANTREL_KEY_ID"], env["VANTREL_KEY"])
    txn_type = sys.argv[1] if len(sys.argv) > 1 else "ping"

    status, answer = client.request("POST", "/v1/transaction-type", {"txn_type": txn_type})
    if status == 400 and answer == {"error": "transaction type already exists"}:
        print("type %s was registered already" % txn_type)
    elif status != 200:
        print("client.py: registering the type answered %d %s" % (status, answer), file=sys.stderr)
        return 1
    else:
        print("registered type %s" % txn_type)

    status, answer = client.request("POST", "/v1/transaction",
                                    {"txn_type": txn_type, "tag": "example", "payload": {"hello": "world"}})
    if status != 200:
        print("client.py: submitting answered %d %s" % (status, answer), file=sys.stderr)
        return 1
    txn_id = answer["transaction_id"]
    print("submitted transaction %s" % txn_id)

    deadline = time.monotonic() + 60
    while True:
        status, answer = client.request("GET", "/v1/transaction/" + txn_id)
        if status != 200:
            print("client.py: reading it answered %d %s" % (status, answer), file=sys.stderr)
            return 1
        if answer.get("status") != "pending":
            print("sealed in block %s:" % answer["header"]["block_id"])
            print(json.dumps(answer, sort_keys=True))
            return 0
        if time.monotonic() > deadline:
            print("client.py: %s still pending after 60 s" % txn_id, file=sys.stderr)
            return 1
        time.sleep(1)


if __name__ == "__main__":
    sys.exit(main())
