#!/usr/bin/python3
"""Checks sealed blocks and transactions with an implementation independent of the node.

Reads one JSON file (argument 1):
  {"privateKey": "<Base58 private key of the chain>",
   "blocks": [{"vtId", "blockId", "timestamp", "prevId", "prevProof", "nonce",
               "transactions": ["<stripped text>", ...], "proof"}],
   "transactions": [{"txnId", "txnType", "vtId", "blockId", "tag", "invoker",
                     "timestamp", "payload", "full", "stripped"}]}
where a transaction's "blockId" is the block id it was signed over.

For every block: the BLAKE2b-256 hash over vtId, blockId, timestamp, prevProof, prevId
and the texts (then the nonce as 8 big-endian bytes when it is not empty), and the
block's DER signature (low S) over it with the chain's public key.
For every stripped text inside a block: its signature over the stripped hash built
from the text's own header and the raw bytes of its "full" proof.
For every transaction: "full" is Base64 of the full hash, "stripped" verifies over the
stripped hash.
Prints "ok: B blocks, T texts, N transactions" and exits 0, or prints the first
mismatch and exits 1.
"""
import base64
import hashlib
import json
import sys

import ecdsa
from ecdsa.util import sigdecode_der

ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
ORDER = ecdsa.SECP256k1.order


def b58decode_int(text):
    value = 0
    for ch in text:
        value = value * 58 + ALPHABET.index(ch)
    return value


def blake(*parts):
    h = hashlib.blake2b(digest_size=32)
    for p in parts:
        h.update(p)
    return h.digest()


def check_signature(vk, sig_b64, digest, what):
    der = base64.b64decode(sig_b64, validate=True)
    r, s = sigdecode_der(der, ORDER)
    if s > ORDER // 2:
        raise SystemExit(f"{what}: signature is not low-S")
    try:
        vk.verify_digest(der, digest, sigdecode=sigdecode_der)
    except ecdsa.BadSignatureError:
        raise SystemExit(f"{what}: signature does not verify") from None


def header_bytes(h):
    return [h[k].encode() for k in ("txn_id", "txn_type", "vt_id", "block_id", "tag", "invoker", "timestamp")]


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        data = json.load(f)
    d = b58decode_int(data["privateKey"])
    vk = ecdsa.SigningKey.from_secret_exponent(d, curve=ecdsa.SECP256k1).get_verifying_key()
    texts = 0
    for b in data["blocks"]:
        parts = [b[k].encode() for k in ("vtId", "blockId", "timestamp", "prevProof", "prevId")]
        parts += [t.encode() for t in b["transactions"]]
        if b["nonce"] != "":
            parts.append(int(b["nonce"]).to_bytes(8, "big"))
        check_signature(vk, b["proof"], blake(*parts), f"block {b['blockId']}")
        for t in b["transactions"]:
            obj = json.loads(t)
            full = base64.b64decode(obj["proof"]["full"], validate=True)
            if len(full) != 32:
                raise SystemExit(f"block {b['blockId']}: full proof of {obj['header']['txn_id']} is not 32 bytes")
            stripped = blake(*header_bytes(obj["header"]), full)
            check_signature(vk, obj["proof"]["stripped"], stripped, f"text of {obj['header']['txn_id']}")
            texts += 1
    for t in data["transactions"]:
        fields = [t[k].encode() for k in ("txnId", "txnType", "vtId", "blockId", "tag", "invoker", "timestamp")]
        full = blake(*fields, t["payload"].encode())
        if base64.b64encode(full).decode() != t["full"]:
            raise SystemExit(f"transaction {t['txnId']}: full proof is not the full hash")
        check_signature(vk, t["stripped"], blake(*fields, full), f"transaction {t['txnId']}")
    print(f"ok: {len(data['blocks'])} blocks, {texts} texts, {len(data['transactions'])} transactions")


if __name__ == "__main__":
    main()
