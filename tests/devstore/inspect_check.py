"""The commands a developer's first look at the node's data sends (projections, distinct,
$group, statistics, findAndModify and the server descriptions Compass and mongosh read),
each checked against the result MongoDB's documentation gives for the same input. Driven
with Debian's pymongo 3.11.

Usage: /usr/bin/python3 inspect_check.py mongodb://127.0.0.1:PORT
Exits 0 when every check passes; prints the first failed check otherwise.
"""
import sys
import threading

import bson
import pymongo
from bson.int64 import Int64
from pymongo import ReturnDocument
from pymongo.errors import OperationFailure

uri = sys.argv[1]
client = pymongo.MongoClient(uri, serverSelectionTimeoutMS=5000)
client.drop_database("inspect")
db = client.inspect
txns = db.transactions


def check(label, got, want):
    if got != want:
        print("FAIL %s:\n  got  %r\n  want %r" % (label, got, want))
        sys.exit(1)


def fails(label, fn, code, text=None):
    try:
        fn()
    except OperationFailure as e:
        check(label + " code", e.code, code)
        if text is not None and text not in str(e):
            print("FAIL %s: %r does not say %r" % (label, str(e), text))
            sys.exit(1)
        return
    print("FAIL %s: no error" % label)
    sys.exit(1)


# Transactions shaped as the node stores them.
txns.insert_many([
    {"_id": "t1", "header": {"txnId": "t1", "txnType": "pay", "amount": 5}, "processed": True, "tags": ["a", "b"]},
    {"_id": "t2", "header": {"txnId": "t2", "txnType": "mint", "amount": 2.5}, "processed": False, "tags": ["b"]},
    {"_id": "t3", "header": {"txnId": "t3", "txnType": "pay", "amount": Int64(7)}, "processed": False, "tags": []},
    {"_id": "t4", "header": {"txnId": "t4"}, "processed": True, "lines": [{"n": 1, "x": 9}, {"n": 2, "x": 8}, 3]},
])

# Projections on field paths: inclusion, exclusion, _id: 0, through arrays of documents.
check("dotted inclusion", txns.find_one({"_id": "t1"}, {"header.txnId": 1}), {"_id": "t1", "header": {"txnId": "t1"}})
check("dotted inclusion without _id", txns.find_one({"_id": "t1"}, {"header.txnId": 1, "header.txnType": 1, "_id": 0}),
      {"header": {"txnId": "t1", "txnType": "pay"}})
check("dotted exclusion", txns.find_one({"_id": "t1"}, {"header.amount": 0, "tags": 0}),
      {"_id": "t1", "header": {"txnId": "t1", "txnType": "pay"}, "processed": True})
check("_id: 0 alone", txns.find_one({"_id": "t2"}, {"_id": 0, "header": 0, "tags": 0}), {"processed": False})
check("inclusion through an array", txns.find_one({"_id": "t4"}, {"lines.n": 1, "_id": 0}),
      {"lines": [{"n": 1}, {"n": 2}]})
check("exclusion through an array", txns.find_one({"_id": "t4"}, {"lines.x": 0, "_id": 0, "header": 0}),
      {"processed": True, "lines": [{"n": 1}, {"n": 2}, 3]})
check("a path to nothing", txns.find_one({"_id": "t4"}, {"header.txnType": 1, "_id": 0}), {"header": {}})
check("$project stage", list(txns.aggregate([{"$match": {"_id": "t2"}}, {"$project": {"header.txnType": 1}}])),
      [{"_id": "t2", "header": {"txnType": "mint"}}])
fails("inclusion and exclusion mixed", lambda: txns.find_one({}, {"header.txnId": 1, "tags": 0}), 31254)
fails("a path inside another", lambda: txns.find_one({}, {"header": 1, "header.txnId": 1}), 31250)
fails("a projection operator", lambda: txns.find_one({}, {"tags": {"$slice": 1}}), 2, "devstore")

# distinct: array elements count one by one; a query narrows the documents.
check("distinct", sorted(txns.distinct("header.txnType")), ["mint", "pay"])
check("distinct of array elements", sorted(txns.distinct("tags")), ["a", "b"])
check("distinct with a query", txns.distinct("header.txnType", {"processed": False}), ["mint", "pay"])
check("distinct through an array", sorted(txns.distinct("lines.n")), [1, 2])
check("distinct of numbers by value", sorted(db.command("distinct", "transactions", key="header.amount")["values"]),
      [2.5, 5, 7])

# $group by a field path with the accumulators, and by constants.
by_type = list(txns.aggregate([
    {"$group": {"_id": "$header.txnType", "n": {"$sum": 1}, "total": {"$sum": "$header.amount"},
                "count": {"$count": {}}, "least": {"$min": "$header.amount"}, "most": {"$max": "$header.amount"},
                "first": {"$first": "$_id"}, "last": {"$last": "$_id"}, "avg": {"$avg": "$header.amount"}}},
    {"$sort": {"_id": 1}},
]))
check("group by type", by_type, [
    {"_id": None, "n": 1, "total": 0, "count": 1, "least": None, "most": None, "first": "t4", "last": "t4", "avg": None},
    {"_id": "mint", "n": 1, "total": 2.5, "count": 1, "least": 2.5, "most": 2.5, "first": "t2", "last": "t2", "avg": 2.5},
    {"_id": "pay", "n": 2, "total": Int64(12), "count": 2, "least": 5, "most": Int64(7), "first": "t1", "last": "t3",
     "avg": 6.0},
])
check("group sum types", [type(d["total"]) for d in by_type], [int, float, Int64])
check("group by a string constant", list(txns.aggregate([{"$group": {"_id": "all", "n": {"$sum": 1}}}])),
      [{"_id": "all", "n": 4}])
check("group by null", list(txns.aggregate([{"$match": {"processed": True}}, {"$group": {"_id": None, "n": {"$sum": 2}}}])),
      [{"_id": None, "n": 4}])
check("group by a document of paths",
      list(txns.aggregate([{"$group": {"_id": {"type": "$header.txnType", "done": "$processed"}, "n": {"$sum": 1}}},
                           {"$match": {"_id.type": "pay"}}, {"$sort": {"n": -1}}])),
      [{"_id": {"type": "pay", "done": True}, "n": 1}, {"_id": {"type": "pay", "done": False}, "n": 1}])
check("group of nothing", list(txns.aggregate([{"$match": {"_id": "none"}}, {"$group": {"_id": 1, "n": {"$sum": 1}}}])),
      [])
big = db.big
big.insert_many([{"i": 2 ** 31 - 1, "l": Int64(2 ** 62)}, {"i": 1, "l": Int64(2 ** 62)}])
sums = list(big.aggregate([{"$group": {"_id": 0, "i": {"$sum": "$i"}, "l": {"$sum": "$l"}}}]))[0]
check("an int sum past int32 is a long", (sums["i"], type(sums["i"])), (2 ** 31, Int64))
check("a long sum past int64 is a double", (sums["l"], type(sums["l"])), (float(2 ** 63), float))
big.drop()
fails("an expression operator", lambda: list(txns.aggregate([{"$group": {"_id": {"$toUpper": "$_id"}}}])), 238,
      "devstore")
fails("an unknown accumulator", lambda: list(txns.aggregate([{"$group": {"_id": 1, "s": {"$stdDevPop": "$x"}}}])), 238)
fails("a group without _id", lambda: list(txns.aggregate([{"$group": {"n": {"$sum": 1}}}])), 15955)

# Statistics: counts and sizes of the stored documents.
sizes = sum(len(bson.BSON.encode(d)) for d in txns.find())
stats = db.command("collStats", "transactions")
check("collStats", (stats["ns"], stats["count"], stats["size"], stats["nindexes"], stats["avgObjSize"]),
      ("inspect.transactions", 4, sizes, 1, sizes // 4))
fails("collStats of nothing", lambda: db.command("collStats", "nothing"), 26)
db.other.insert_one({"_id": 1})
other = len(bson.BSON.encode({"_id": 1}))
dbstats = db.command("dbStats")
check("dbStats", (dbstats["db"], dbstats["collections"], dbstats["objects"], dbstats["dataSize"], dbstats["indexes"]),
      ("inspect", 2, 5, sizes + other, 2))
check("dbStats scaled", db.command("dbStats", scale=1024)["dataSize"], (sizes + other) // 1024)
stage = list(txns.aggregate([{"$collStats": {"storageStats": {}, "count": {}}}]))
check("$collStats", (len(stage), stage[0]["ns"], stage[0]["count"], stage[0]["storageStats"]["count"],
                     stage[0]["storageStats"]["size"]), (1, "inspect.transactions", 4, 4, sizes))
fails("$collStats later", lambda: list(txns.aggregate([{"$match": {}}, {"$collStats": {"count": {}}}])), 40602)

# findAndModify as findOneAndUpdate / Replace / Delete send it.
before = txns.find_one_and_update({"header.txnId": "t2"}, {"$set": {"processed": True}})
check("findAndModify returns the old document", before["processed"], False)
after = txns.find_one_and_update({"processed": True}, {"$set": {"header.blockId": "b1"}}, sort=[("_id", -1)],
                                 projection={"header.blockId": 1}, return_document=ReturnDocument.AFTER)
check("findAndModify by sort, new, projected", after, {"_id": "t4", "header": {"blockId": "b1"}})
check("findAndModify stored", txns.find_one({"_id": "t2"})["processed"], True)
replaced = txns.find_one_and_replace({"_id": "t3"}, {"only": 1}, return_document=ReturnDocument.AFTER)
check("findOneAndReplace", replaced, {"_id": "t3", "only": 1})
check("findAndModify of nothing", txns.find_one_and_update({"_id": "none"}, {"$set": {"x": 1}}), None)
upserted = txns.find_one_and_update({"_id": "t9"}, {"$set": {"x": 1}}, upsert=True, return_document=ReturnDocument.AFTER)
check("findAndModify upsert", upserted, {"_id": "t9", "x": 1})
raw = db.command("findAndModify", "transactions", query={"_id": "t8"}, update={"$set": {"x": 2}}, upsert=True)
check("upsert's lastErrorObject", (raw["lastErrorObject"], raw["value"]),
      ({"n": 1, "updatedExisting": False, "upserted": "t8"}, None))
raw = db.command("findAndModify", "transactions", query={"_id": "t8"}, update={"$set": {"x": 3}})
check("update's lastErrorObject", (raw["lastErrorObject"], raw["value"]),
      ({"n": 1, "updatedExisting": True}, {"_id": "t8", "x": 2}))
removed = txns.find_one_and_delete({"_id": "t9"})
check("findOneAndDelete", (removed, txns.count_documents({"_id": "t9"})), ({"_id": "t9", "x": 1}, 0))
fails("findAndModify changing _id", lambda: txns.find_one_and_update({"_id": "t8"}, {"$set": {"_id": "z"}}), 66)
fails("findAndModify positional", lambda: txns.find_one_and_update({"_id": "t1"}, {"$set": {"tags.$[e]": 1}},
                                                                   array_filters=[{"e": "a"}]), 238)
check("refused findAndModify stored nothing", txns.find_one({"_id": "t1"})["tags"], ["a", "b"])

# Several clients taking documents off a queue at once: each document goes to exactly one.
queue = db.queue
queue.insert_many([{"_id": i, "taken": False} for i in range(300)])
taken = [[] for _ in range(4)]


def take(out):
    while True:
        doc = queue.find_one_and_update({"taken": False}, {"$set": {"taken": True}}, sort=[("_id", 1)])
        if doc is None:
            return
        out.append(doc["_id"])


workers = [threading.Thread(target=take, args=(out,)) for out in taken]
for w in workers:
    w.start()
for w in workers:
    w.join(120)
check("each queued document taken once", sorted(sum(taken, [])), list(range(300)))

# What Compass and mongosh read before they list anything.
check("connectionStatus", client.admin.command("connectionStatus")["authInfo"],
      {"authenticatedUsers": [], "authenticatedUserRoles": []})
host = client.admin.command("hostInfo")
check("hostInfo", (host["os"]["type"], host["system"]["numCores"] > 0, host["system"]["cpuAddrSize"]), ("Linux", True, 64))
check("getParameter", client.admin.command("getParameter", 1, featureCompatibilityVersion=1)["featureCompatibilityVersion"],
      {"version": "5.0"})
fails("getParameter of nothing known", lambda: client.admin.command("getParameter", 1, noSuchParameter=1), 72)
opts = client.admin.command("getCmdLineOpts")
check("getCmdLineOpts", (opts["argv"][1:3], opts["parsed"]["net"]["port"], "dbPath" in opts["parsed"]["storage"]),
      (["--port", str(client.address[1])], client.address[1], True))
check("getLog", client.admin.command("getLog", "startupWarnings"), {"totalLinesWritten": 0, "log": [], "ok": 1.0})
check("getLog names", client.admin.command("getLog", "*")["names"], ["global", "startupWarnings"])
fails("an unknown command", lambda: client.admin.command("frobnicate"), 59,
      "no such command: 'frobnicate'. devstore does not implement this command")

client.close()
print("inspection checks passed")
