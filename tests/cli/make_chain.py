#!/usr/bin/python3
"""Writes a small sealed chain straight into MongoDB, signed with python3-ecdsa and hashed
with hashlib, so that `vantrel-cli verify` is checked against documents that neither the
node nor the client made. Then optionally damages it in one way.

usage: make_chain.py URI CHAIN_ID DATABASE [DAMAGE]
DAMAGE: prev-id | prev-proof | missing-txn | wrong-block-id | swapped-signature |
        high-s | payload | block-text | first-prev
Prints the block numbers, one per line.
"""
import base64
import datetime
import hashlib
import json
import sys

import ecdsa
import pymongo
from bson.int64 import Int64
from ecdsa.util import sigdecode_der, sigencode_der, sigencode_der_canonize

ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
SECRET = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe")


def b58(data):
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = ALPHABET[r] + out
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + out


def b64(data):
    return base64.b64encode(data).decode()


def blake(data):
    return hashlib.blake2b(data, digest_size=32).digest()


KEY = ecdsa.SigningKey.from_string(SECRET, curve=ecdsa.SECP256k1)


def sign(digest):
    return b64(KEY.sign_digest_deterministic(digest, hashfunc=hashlib.sha256, sigencode=sigencode_der_canonize))


def high_s(signature_b64):
    r, s = sigdecode_der(base64.b64decode(signature_b64), ecdsa.SECP256k1.order)
    return b64(sigencode_der(r, ecdsa.SECP256k1.order - s, ecdsa.SECP256k1.order))


def stripped_text(header, proof):
    doc = {"header": header, "proof": proof, "version": "2", "vtrn": "Transaction::L1::Stripped"}
    return json.dumps(doc, sort_keys=True, separators=(",", ":"))


def main():
    uri, chain_id, database = sys.argv[1:4]
    damage = sys.argv[4] if len(sys.argv) > 4 else ""
    client = pymongo.MongoClient(uri, serverSelectionTimeoutMS=5000)
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    client.vt_system.chains.insert_one({
        "_id": chain_id, "internalId": database, "name": "fixture-" + database, "created": now, "modified": now,
        "privateKey": b58(SECRET), "publicKey": b58(KEY.get_verifying_key().to_string("compressed")),
        "level": 1, "url": "", "hashAlgo": "blake2b", "scheme": "trust", "version": "1",
        "encryptionAlgo": "secp256k1", "indexingEnabled": False, "maxPayloadSize": 0, "repoType": "mongodb",
        "mongoUri": uri, "redisHost": "127.0.0.1", "redisPort": 6379, "redisPass": "", "redisUser": "",
        "redisDbIdx": 0})
    db = client[database]
    prev_id, prev_proof = "", ""
    first_block = 60000000
    resealed = None  # the header and payload of a transaction a failed pass left half-sealed
    # "long": more blocks than verify reads in one page.
    for b in range(600 if damage == "long" else 3):
        block_id = str(first_block + b)
        texts, txns = [], []
        for t in range(2):
            header = {"block_id": "", "invoker": "", "tag": "t%d" % t, "timestamp": str(1700000000 + b),
                      "txn_id": "00000000-0000-4000-8000-%012d" % (b * 10 + t), "txn_type": "ping", "vt_id": chain_id}
            payload = '{"n":%d}' % (b * 10 + t)
            head = "".join([header["txn_id"], header["txn_type"], header["vt_id"], header["tag"], header["invoker"],
                            header["timestamp"]]).encode()
            full = blake(head + payload.encode())
            proof = {"full": b64(full), "stripped": sign(blake(head + full))}
            texts.append(stripped_text(header, proof))
            txns.append({"_id": header["txn_id"], "created": now, "modified": now,
                         "header": {"tag": header["tag"], "vtId": chain_id, "txnId": header["txn_id"], "invoker": "",
                                    "blockId": block_id, "txnType": "ping", "timestamp": header["timestamp"]},
                         "proof": proof, "payload": payload, "version": "2", "processed": True})
        if b == 1 and damage.startswith("resealed"):
            resealed = (json.loads(texts[0])["header"], txns[0]["payload"], txns[0]["proof"])
        if b == 2 and resealed:
            # Sealed again by a later pass: signed over the block id the failed pass stored,
            # and the transaction then names this block.
            header, payload, first_proof = resealed
            header["block_id"] = str(first_block + 1)
            head = "".join([header["txn_id"], header["txn_type"], header["vt_id"], header["block_id"], header["tag"],
                            header["invoker"], header["timestamp"]]).encode()
            full = blake(head + payload.encode())
            proof = {"full": b64(full), "stripped": sign(blake(head + full))}
            texts.append(stripped_text(header, proof))
            kept = first_proof if damage == "resealed-stale-proof" else proof
            db.transactions.update_one({"_id": header["txn_id"]},
                                       {"$set": {"header.blockId": block_id, "proof": kept}})
        timestamp = str(1700000000 + b)
        block_hash = blake((chain_id + block_id + timestamp + prev_proof + prev_id + "".join(texts)).encode())
        block = {"_id": Int64(int(block_id)), "created": now, "vtrn": "Block::L1::AtRest",
                 "header": {"blockId": block_id, "vtId": chain_id, "level": 1, "prevId": prev_id,
                            "prevProof": prev_proof, "timestamp": timestamp},
                 "proof": {"nonce": "", "proof": sign(block_hash), "scheme": "trust"},
                 "transactions": texts, "version": "1"}
        if b == 2 and damage == "prev-id":
            block["header"]["prevId"] = str(first_block)
        if b == 2 and damage == "prev-proof":
            block["header"]["prevProof"] = b64(b"x")
        if b == 0 and damage == "first-prev":
            block["header"]["prevId"] = "59999999"
        if b == 1 and damage == "high-s":
            block["proof"]["proof"] = high_s(block["proof"]["proof"])
        if b == 1 and damage == "block-text":
            block["transactions"][1] = block["transactions"][1].replace('"t1"', '"t2"')
        if b == 1 and damage == "swapped-signature":
            txns[0]["proof"]["stripped"] = txns[1]["proof"]["stripped"]
        if b == 1 and damage == "payload":
            txns[1]["payload"] = '{"n":99}'
        if b == 1 and damage == "wrong-block-id":
            txns[0]["header"]["blockId"] = str(first_block + 2)
        if b == 1 and damage == "missing-txn":
            txns.pop()
        db.lvl1_blocks.insert_one(block)
        db.transactions.insert_many(txns)
        prev_id, prev_proof = block_id, block["proof"]["proof"]
        print(block_id)


if __name__ == "__main__":
    main()
