"""Drives a running dev store with Debian's pymongo 3.11, an independent MongoDB client.

Usage: /usr/bin/python3 pymongo_check.py mongodb://127.0.0.1:PORT
Exits 0 when every check passes; prints the first failed check otherwise.
"""
import datetime
import sys

import bson
import pymongo
from bson.int64 import Int64
from pymongo.errors import BulkWriteError, DuplicateKeyError, OperationFailure, WriteError

uri = sys.argv[1]
client = pymongo.MongoClient(uri, serverSelectionTimeoutMS=5000)
db = client.pycheck


def check(label, got, want):
    if got != want:
        print("FAIL %s:\n  got  %r\n  want %r" % (label, got, want))
        sys.exit(1)


def fails(label, fn, exc, code, message=None):
    try:
        fn()
    except exc as e:
        # A bulk write fails as a whole with code 65; the server's code is per write.
        got_code = e.details["writeErrors"][0]["code"] if isinstance(e, BulkWriteError) else e.code
        check(label + " code", got_code, code)
        if message is not None:
            got = e.details.get("errmsg") if isinstance(e.details, dict) and "errmsg" in e.details else str(e)
            if isinstance(e, BulkWriteError):
                got = e.details["writeErrors"][0]["errmsg"]
            check(label + " message", got, message)
        return e
    print("FAIL %s: no %s raised" % (label, exc.__name__))
    sys.exit(1)


# Handshake, ping and buildInfo.
check("ping", client.admin.command("ping"), {"ok": 1.0})
check("server version", client.server_info()["versionArray"][:2], [5, 0])
hello = client.admin.command("ismaster")
check("ismaster", (hello["ismaster"], hello["maxWireVersion"], "topologyVersion" in hello), (True, 13, False))

# create / listCollections / drop.
db.create_collection("chains")
check("collections", db.list_collection_names(), ["chains"])
fails("create twice", lambda: db.command("create", "chains"), OperationFailure, 48,
      "Collection already exists. NS: pycheck.chains")
db.drop_collection("chains")
check("dropped", db.list_collection_names(), [])
fails("drop missing", lambda: db.command("drop", "nothing"), OperationFailure, 26, "ns not found")

# Unique indexes, missing keys counted as null, index information and dropIndexes.
c = db.chains
check("create index", c.create_index("name", unique=True), "name_1")
c.create_index("internalId", unique=True)
c.insert_one({"_id": "a", "name": "one"})
dup = fails("missing key twice", lambda: c.insert_one({"_id": "b", "name": "two"}), DuplicateKeyError, 11000,
            'E11000 duplicate key error collection: pycheck.chains index: internalId_1 dup key: { internalId: null }')
check("keyValue", dup.details["keyValue"], {"internalId": None})
check("index info", sorted(c.index_information()), ["_id_", "internalId_1", "name_1"])
check("unique flag", c.index_information()["name_1"].get("unique"), True)
fails("index option conflict",
      lambda: db.command("createIndexes", "chains", indexes=[{"key": {"name": 1}, "name": "name_1"}]),
      OperationFailure, 85)
c.drop_index("internalId_1")
check("after dropIndex", sorted(c.index_information()), ["_id_", "name_1"])
fails("drop _id index", lambda: c.drop_index("_id_"), OperationFailure, 72, "cannot drop _id index")
fails("drop unknown index", lambda: c.drop_index("nope"), OperationFailure, 27, "index not found with name [nope]")

# Bulk inserts: ordered stops at the first duplicate, unordered goes on.
t = db.txns
e = fails("ordered bulk", lambda: t.insert_many([{"_id": 1}, {"_id": 1}, {"_id": 2}]), BulkWriteError, 11000)
check("ordered inserted", (e.details["nInserted"], t.count_documents({})), (1, 1))
e = fails("unordered bulk", lambda: t.insert_many([{"_id": 1}, {"_id": 3}, {"_id": 4}], ordered=False),
          BulkWriteError, 11000)
check("unordered inserted", (e.details["nInserted"], t.count_documents({})), (2, 3))

# Cursors over several batches, killCursors, limit and skip.
t.insert_many([{"_id": 100 + i, "k": i % 5} for i in range(500)])
check("all through getMore", len(list(t.find({"_id": {"$gte": 100}}).batch_size(33))), 500)
cursor = t.find({}).batch_size(10)
next(cursor)
cursor.close()
check("limit/skip", [d["_id"] for d in t.find({"k": 3}).sort("_id", 1).skip(2).limit(3)], [113, 118, 123])
check("count with filter", t.count_documents({"k": {"$in": [1, 2]}}), 200)
check("count with limit", t.count_documents({}, limit=7), 7)

# Numbers compare by value across int32, int64 and double.
n = db.numbers
n.insert_many([
    {"_id": "i32", "v": 5},
    {"_id": "i64", "v": Int64(5)},
    {"_id": "dbl", "v": 5.0},
    {"_id": "half", "v": 5.5},
    {"_id": "big", "v": Int64(2 ** 53 + 1)},
    {"_id": "str", "v": "5"},
    {"_id": "none"},
])
ids = lambda f: sorted(d["_id"] for d in n.find(f))
check("eq across types", ids({"v": 5}), ["dbl", "i32", "i64"])
check("eq int64", ids({"v": Int64(5)}), ["dbl", "i32", "i64"])
check("gt", ids({"v": {"$gt": 5}}), ["big", "half"])
check("lte double", ids({"v": {"$lte": 5.5}}), ["dbl", "half", "i32", "i64"])
check("big exact", ids({"v": {"$gt": float(2 ** 53)}}), ["big"])
check("ne", ids({"v": {"$ne": 5}}), ["big", "half", "none", "str"])
check("exists false", ids({"v": {"$exists": False}}), ["none"])
check("null matches missing", ids({"v": None}), ["none"])
check("in mixed", ids({"v": {"$in": ["5", 5.5]}}), ["half", "str"])

# Sort follows BSON's type order; missing sorts as null.
s = db.sorting
s.insert_many([
    {"_id": 1, "v": True},
    {"_id": 2, "v": "b"},
    {"_id": 3, "v": 2.5},
    {"_id": 4, "v": None},
    {"_id": 5, "v": {"a": 1}},
    {"_id": 6, "v": datetime.datetime(2020, 1, 1)},
    {"_id": 7, "v": bson.ObjectId("000000000000000000000001")},
    {"_id": 8, "v": Int64(1)},
    {"_id": 9},
    {"_id": 10, "v": "a"},
])
order = [d["_id"] for d in s.find({}).sort([("v", 1), ("_id", 1)])]
check("type order", order, [4, 9, 8, 3, 10, 2, 5, 7, 1, 6])
check("descending", [d["_id"] for d in s.find({}).sort([("v", -1), ("_id", 1)])][:3], [6, 1, 7])

# Updates: $set with dotted paths, upsert, multi, replacement, _id immutable.
u = db.updates
u.insert_one({"_id": "x", "header": {"txnId": "x", "blockId": ""}, "processed": False})
r = u.update_one({"header.txnId": "x"}, {"$set": {"header.blockId": "7", "processed": True}})
check("update counts", (r.matched_count, r.modified_count), (1, 1))
check("updated", u.find_one({"_id": "x"}), {"_id": "x", "header": {"txnId": "x", "blockId": "7"}, "processed": True})
r = u.update_one({"header.txnId": "x"}, {"$set": {"processed": True}})
check("no-op update", (r.matched_count, r.modified_count), (1, 0))
r = u.update_one({"name": "new"}, {"$set": {"v": 1}}, upsert=True)
check("upsert", u.find_one({"_id": r.upserted_id}, {"_id": 0}), {"name": "new", "v": 1})
fails("change _id", lambda: u.update_one({"_id": "x"}, {"$set": {"_id": "y"}}), WriteError, 66,
      "Performing an update on the path '_id' would modify the immutable field '_id'")
fails("unknown modifier", lambda: u.update_one({"_id": "x"}, {"$inc": {"v": 1}}), WriteError, 9)
u.replace_one({"_id": "x"}, {"only": 1})
check("replaced", u.find_one({"_id": "x"}), {"_id": "x", "only": 1})
check("update many", u.update_many({}, {"$set": {"all": True}}).modified_count, 2)
check("delete many", u.delete_many({"all": True}).deleted_count, 2)

# listDatabases, dropDatabase.
check("databases", "pycheck" in client.list_database_names(), True)
client.drop_database("pycheck")
check("dropped database", "pycheck" in client.list_database_names(), False)
fails("unknown command", lambda: client.admin.command("noSuchThing"), OperationFailure, 59,
      "no such command: 'noSuchThing'. devstore does not implement this command; its README lists the ones it runs")

client.close()
print("pymongo checks passed")
