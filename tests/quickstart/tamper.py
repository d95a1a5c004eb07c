#!/usr/bin/python3
"""Flips one bit of one byte of a stored document, as a fault or an attacker would.
Running the same command twice restores the document.

usage: tamper.py URI DATABASE payload TXN_ID      -- last byte of a transaction's payload
       tamper.py URI DATABASE block-text BLOCK_ID -- a byte of a block's first transaction text
       tamper.py URI DATABASE block-time BLOCK_ID -- last byte of a block's header timestamp
"""
import sys

import pymongo
from bson.int64 import Int64


def flip(text, index):
    return text[:index] + chr(ord(text[index]) ^ 1) + text[index + 1:]


def main():
    uri, database, kind, key = sys.argv[1:5]
    db = pymongo.MongoClient(uri, serverSelectionTimeoutMS=5000)[database]
    if kind == "payload":
        doc = db.transactions.find_one({"header.txnId": key})
        db.transactions.update_one({"_id": doc["_id"]}, {"$set": {"payload": flip(doc["payload"], len(doc["payload"]) - 1)}})
    elif kind == "block-text":
        doc = db.lvl1_blocks.find_one({"_id": Int64(int(key))})
        texts = doc["transactions"]
        texts[0] = flip(texts[0], len(texts[0]) - 3)
        db.lvl1_blocks.update_one({"_id": doc["_id"]}, {"$set": {"transactions": texts}})
    elif kind == "block-time":
        doc = db.lvl1_blocks.find_one({"_id": Int64(int(key))})
        header = doc["header"]
        header["timestamp"] = flip(header["timestamp"], len(header["timestamp"]) - 1)
        db.lvl1_blocks.update_one({"_id": doc["_id"]}, {"$set": {"header": header}})
    else:
        sys.exit("unknown kind " + kind)


if __name__ == "__main__":
    main()
