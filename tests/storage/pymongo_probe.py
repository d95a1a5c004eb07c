#!/usr/bin/python3
"""Looks at what the node stored, through pymongo: an independent client.

Usage:
  pymongo_probe.py layout URI DATABASE COLLECTION
  pymongo_probe.py collections URI DATABASE
  pymongo_probe.py indexes URI DATABASE COLLECTION

layout prints one line per document: its elements in stored order as "path:type",
nested documents and arrays as dotted paths. Types are the BSON element kinds
(double, string, document, array, binary, objectId, bool, date, null, int32,
timestamp, int64, decimal128). Walking the bytes here, instead of decoding them
into Python values, shows exactly what the writer put on disk.
"""
import struct
import sys

from bson.codec_options import CodecOptions
from bson.raw_bson import RawBSONDocument
from pymongo import MongoClient

KINDS = {
    0x01: ("double", 8), 0x02: ("string", None), 0x03: ("document", None),
    0x04: ("array", None), 0x05: ("binary", None), 0x07: ("objectId", 12),
    0x08: ("bool", 1), 0x09: ("date", 8), 0x0A: ("null", 0), 0x10: ("int32", 4),
    0x11: ("timestamp", 8), 0x12: ("int64", 8), 0x13: ("decimal128", 16),
}


def walk(data, offset, prefix, out):
    (length,) = struct.unpack_from("<i", data, offset)
    end = offset + length - 1
    pos = offset + 4
    while pos < end:
        kind = data[pos]
        key_end = data.index(b"\x00", pos + 1)
        key = data[pos + 1:key_end].decode()
        pos = key_end + 1
        path = prefix + key
        name, size = KINDS[kind]
        out.append(path + ":" + name)
        if kind in (0x03, 0x04):
            (sub,) = struct.unpack_from("<i", data, pos)
            walk(data, pos, path + ".", out)
            pos += sub
        elif kind == 0x02:
            (n,) = struct.unpack_from("<i", data, pos)
            pos += 4 + n
        elif kind == 0x05:
            (n,) = struct.unpack_from("<i", data, pos)
            pos += 5 + n
        else:
            pos += size


def layout(db, collection):
    options = CodecOptions(document_class=RawBSONDocument)
    coll = db.get_collection(collection, codec_options=options)
    for doc in coll.find():
        out = []
        walk(doc.raw, 0, "", out)
        print(" ".join(out))


def collections(db):
    for name in sorted(db.list_collection_names()):
        print(name)


def indexes(db, collection):
    """One line per index: name, its key and whether it is unique."""
    info = db[collection].index_information()
    for name in sorted(info):
        index = info[name]
        keys = ",".join("%s:%s" % (k, v) for k, v in index["key"])
        print("%s %s unique=%s" % (name, keys, bool(index.get("unique", False))))


def main():
    mode, uri, database = sys.argv[1:4]
    client = MongoClient(uri, serverSelectionTimeoutMS=5000)
    db = client[database]
    if mode == "layout":
        layout(db, sys.argv[4])
    elif mode == "collections":
        collections(db)
    elif mode == "indexes":
        indexes(db, sys.argv[4])
    else:
        sys.exit("unknown mode " + mode)
    client.close()


main()
