#!/usr/bin/python3
"""Sends one signed POST /transaction whose body is exactly SIZE bytes and prints the
answer's status.

  big_body.py URL SIZE [SHAPE]

SHAPE is the payload's kind: text (one string, the default), numbers (an array of 1s),
strings (an array of short strings) or object (an object of many small members).
The chain and key come from the environment, as for bench/http/sign.py.
"""
import http.client
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "http"))
import sign  # noqa: E402


HEAD = b'{"txn_type":"bench","tag":"big","payload":'


def repeated(size, open_, item, close):
    """open_ item,item,... close}, padded with spaces before the final brace to SIZE bytes."""
    room = size - len(HEAD) - len(open_) - len(close) - 1
    count = max(1, (room + 1) // (len(item) + 1))
    middle = b",".join([item] * count)
    body = HEAD + open_ + middle + close
    return body + b" " * (size - len(body) - 1) + b"}"


def object_of_size(size):
    parts, used, i = [], len(HEAD) + 3, 0
    while True:
        member = b'"k%d":%d' % (i, i)
        if used + len(member) + 1 > size:
            break
        parts.append(member)
        used += len(member) + 1
        i += 1
    body = HEAD + b"{" + b",".join(parts) + b"}"
    return body + b" " * (size - len(body) - 1) + b"}"


def body_of_size(size, shape="text"):
    if shape == "numbers":
        return repeated(size, b"[", b"1", b"]")
    if shape == "strings":
        return repeated(size, b"[", b'"abcdefghijklmnopqrstuvwxyz"', b"]")
    if shape == "object":
        return object_of_size(size)
    head, tail = HEAD + b'"', b'"}'
    return head + b"x" * (size - len(head) - len(tail)) + tail


def main(url, size, shape):
    body = body_of_size(size, shape)
    assert len(body) == size, (len(body), size)
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=600)
    conn.request("POST", "/transaction", body=body, headers=sign.headers_for("POST", "/transaction", body))
    answer = conn.getresponse()
    answer.read()
    print(answer.status)


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4) or (len(sys.argv) == 4 and sys.argv[3] not in ("text", "numbers", "strings", "object")):
        sys.exit(__doc__)
    main(sys.argv[1], int(sys.argv[2]), sys.argv[3] if len(sys.argv) == 4 else "text")
