#!/usr/bin/python3
"""Signs one API request for the load driver, with Python's own hmac and hashlib.

  sign.py lua METHOD TARGET BODY       writes a wrk script that sends this request
  sign.py raw METHOD TARGET BODY       writes the whole HTTP/1.1 request (bench/node/paced_load)
  sign.py send URL METHOD TARGET BODY  sends it once and prints the status and body

The chain id, key id and key come from VANTREL_CHAIN_ID, VANTREL_KEY_ID and
VANTREL_KEY. The MAC covers no nonce, so one signed request may be repeated.
"""
import base64
import hashlib
import hmac
import os
import sys
import urllib.error
import urllib.request

TIMESTAMP = "2026-01-01T00:00:00Z"
CONTENT_TYPE = "application/json"


def headers_for(method, target, body):
    chain, key_id, key = (os.environ[n] for n in ("VANTREL_CHAIN_ID", "VANTREL_KEY_ID", "VANTREL_KEY"))
    path = urllib.parse.unquote(target.split("?", 1)[0])
    digest = base64.b64encode(hashlib.sha256(body).digest()).decode()
    message = "\n".join([method.upper(), path, chain, TIMESTAMP, CONTENT_TYPE, digest])
    mac = base64.b64encode(hmac.new(key.encode(), message.encode(), hashlib.sha256).digest()).decode()
    return {
        "Vantrel": chain,
        "Timestamp": TIMESTAMP,
        "Content-Type": CONTENT_TYPE,
        "Authorization": "VT1-HMAC-SHA256 %s:%s" % (key_id, mac),
    }


def lua_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def write_lua(method, target, body):
    lines = ["wrk.method = %s" % lua_string(method), "wrk.path = %s" % lua_string(target)]
    if body:
        lines.append("wrk.body = %s" % lua_string(body.decode()))
    for name, value in headers_for(method, target, body).items():
        lines.append("wrk.headers[%s] = %s" % (lua_string(name), lua_string(value)))
    print("\n".join(lines))


def write_raw(method, target, body):
    head = ["%s %s HTTP/1.1" % (method, target), "Host: 127.0.0.1", "Content-Length: %d" % len(body)]
    head += ["%s: %s" % item for item in headers_for(method, target, body).items()]
    sys.stdout.buffer.write(("\r\n".join(head) + "\r\n\r\n").encode() + body)


def send(url, method, target, body):
    req = urllib.request.Request(url + target, data=body or None, method=method, headers=headers_for(method, target, body))
    try:
        with urllib.request.urlopen(req) as res:
            print(res.status, res.read().decode())
    except urllib.error.HTTPError as err:
        print(err.code, err.read().decode())


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "lua":
        write_lua(sys.argv[2], sys.argv[3], sys.argv[4].encode())
    elif len(sys.argv) == 5 and sys.argv[1] == "raw":
        write_raw(sys.argv[2], sys.argv[3], sys.argv[4].encode())
    elif len(sys.argv) == 6 and sys.argv[1] == "send":
        send(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5].encode())
    else:
        sys.exit(__doc__)
