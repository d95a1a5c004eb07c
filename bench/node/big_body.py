#!/usr/bin/python3
"""Sends one signed POST /transaction whose body is exactly SIZE bytes and prints the
answer's status.

  big_body.py URL SIZE

The chain and key come from the environment, as for bench/http/sign.py.
"""
import http.client
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "http"))
import sign  # noqa: E402


def body_of_size(size):
    head, tail = b'{"txn_type":"bench","tag":"big","payload":"', b'"}'
    return head + b"x" * (size - len(head) - len(tail)) + tail


def main(url, size):
    body = body_of_size(size)
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=600)
    conn.request("POST", "/transaction", body=body, headers=sign.headers_for("POST", "/transaction", body))
    answer = conn.getresponse()
    answer.read()
    print(answer.status)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], int(sys.argv[2]))
