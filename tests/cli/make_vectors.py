#!/usr/bin/python3
"""Writes vectors.json: known answers for the client's signing, encodings and proof checks,
computed with Python's hmac/hashlib/base64 and python3-ecdsa (an implementation apart
from the client's libsodium/libsecp256k1 code).

Run from this folder: /usr/bin/python3 make_vectors.py > vectors.json
"""
import base64
import hashlib
import hmac
import json

import ecdsa
from ecdsa.util import sigencode_der_canonize

ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58(data: bytes) -> str:
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = ALPHABET[r] + out
    zeros = len(data) - len(data.lstrip(b"\0"))
    return "1" * zeros + out


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def hmac_case(key, method, path, chain, ts, ctype, body):
    digest = b64(hashlib.sha256(body).digest())
    message = "\n".join([method.upper(), path, chain, ts, ctype, digest]).encode()
    mac = b64(hmac.new(key.encode(), message, hashlib.sha256).digest())
    return {
        "key_id": "vtk_demo",
        "key": key,
        "method": method,
        "path": path,
        "chain": chain,
        "timestamp": ts,
        "content_type": ctype,
        "body_b64": b64(body),
        "message": message.decode(),
        "authorization": "VT1-HMAC-SHA256 vtk_demo:" + mac,
    }


hmac_cases = [
    hmac_case("s3cret", "POST", "/v1/transaction", "rnvskV6szKgv4qkRtXpTnW2X9Kpt26J3TfWUbmJ3TaKM", "1700000000",
              "application/json", b'{"txn_type":"ping","tag":"","payload":{"a":1}}'),
    hmac_case("s3cret", "get", "/v1/transaction-type/caf\u00e9 x", "c9", "1", "", b""),
    hmac_case("k" * 100, "DELETE", "/transaction-type/ping", "c9", "", "", b""),
    hmac_case("", "GET", "/health", "", "", "", b"\x00\xff binary"),
]

base58_cases = []
for hexed in ["", "00", "0000", "61", "626262", "00000001020304", "ff" * 32,
              "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0"]:
    base58_cases.append({"hex": hexed, "base58": b58(bytes.fromhex(hexed))})

# The worked example of a sealed transaction: its full hash is known.
txn = {"txn_id": "0f8b9c2e-3a41-4c6b-9d2e-7a1b2c3d4e5f", "txn_type": "ping", "vt_id": "8Yq2v",
       "tag": "demo", "invoker": "", "timestamp": "1699999998",
       "payload": '{"amount":12.5,"note":"\\u003cok\\u003e"}'}
head = (txn["txn_id"] + txn["txn_type"] + txn["vt_id"] + txn["tag"] + txn["invoker"] + txn["timestamp"]).encode()
full = hashlib.blake2b(head + txn["payload"].encode(), digest_size=32).digest()
stripped = hashlib.blake2b(head + full, digest_size=32).digest()

secret = bytes.fromhex("1f4e7a2b9c3d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7")
sk = ecdsa.SigningKey.from_string(secret, curve=ecdsa.SECP256k1)
vk = sk.get_verifying_key()
txn_sig = sk.sign_digest_deterministic(stripped, hashfunc=hashlib.sha256, sigencode=sigencode_der_canonize)

block = {"vt_id": "8Yq2v", "block_id": "53552356", "timestamp": "1700000000", "prev_proof": "cHJldg==",
         "prev_id": "53552355", "nonce": "12", "transactions": ['{"a":1}', "second"]}
block_input = (block["vt_id"] + block["block_id"] + block["timestamp"] + block["prev_proof"] + block["prev_id"]
               + "".join(block["transactions"])).encode() + (12).to_bytes(8, "big")
block_hash = hashlib.blake2b(block_input, digest_size=32).digest()
block_sig = sk.sign_digest_deterministic(block_hash, hashfunc=hashlib.sha256, sigencode=sigencode_der_canonize)

print(json.dumps({
    "hmac": hmac_cases,
    "base58": base58_cases,
    "keys": {
        "private_base58": b58(secret),
        "public_compressed_base58": b58(vk.to_string("compressed")),
        "public_uncompressed_base58": b58(vk.to_string("uncompressed")),
    },
    "transaction": dict(txn, full_b64=b64(full), stripped_hash_hex=stripped.hex(), signature_b64=b64(txn_sig)),
    "block": dict(block, hash_hex=block_hash.hex(), signature_b64=b64(block_sig)),
}, indent=1, ensure_ascii=False))
