"""What the dev store cannot do faithfully it refuses: each request below must fail with the
expected code and a message that names the dev store, on the same connection, leaving the
stored data unchanged. Driven with Debian's pymongo 3.11.

Usage: /usr/bin/python3 refusals_check.py mongodb://127.0.0.1:PORT
Exits 0 when every check passes; prints the first failed check otherwise.
"""
import sys

import pymongo
from pymongo.errors import OperationFailure, WriteError

uri = sys.argv[1]
# One pooled connection: a refusal that closed it would show as a new connectionId.
client = pymongo.MongoClient(uri, serverSelectionTimeoutMS=5000, maxPoolSize=1)
db = client.refusals
client.drop_database("refusals")
items = db.items

ILLEGAL_OPERATION = 20
NOT_IMPLEMENTED = 238
DOLLAR_PREFIXED_FIELD_NAME = 52
OVERFLOW = 15


def fail(text):
    print("FAIL " + text)
    sys.exit(1)


def snapshot():
    return {name: sorted(db[name].find(), key=lambda d: repr(d["_id"])) for name in sorted(db.list_collection_names())}


def connection_id():
    return client.admin.command("hello")["connectionId"]


def nested(levels):
    """A document nested `levels` deep, itself counted: {a: {a: ... {a: 1}}}."""
    doc = {"a": 1}
    for _ in range(levels - 1):
        doc = {"a": doc}
    return doc


def nested_and(count):
    f = {"name": "a"}
    for _ in range(count):
        f = {"$and": [f]}
    return f


def insert_in_transaction():
    with client.start_session() as session:
        session.start_transaction()
        items.insert_one({"_id": 4}, session=session)
        session.commit_transaction()


items.insert_one({"_id": 1, "name": "a", "arr": [1, 2, 3], "q": [5, 6]})
items.insert_one({"_id": 2, "name": "b", "arr": [], "q": []})
db.other.insert_one({"_id": "kept"})

CASES = [
    # Positional update paths and arrayFilters.
    ("$[id] with arrayFilters", WriteError, NOT_IMPLEMENTED,
     lambda: items.update_one({"_id": 1}, {"$set": {"arr.$[e]": 9}}, array_filters=[{"e": 2}])),
    ("arrayFilters on a plain path", WriteError, NOT_IMPLEMENTED,
     lambda: items.update_one({"_id": 1}, {"$set": {"name": "z"}}, array_filters=[{"e": 2}])),
    ("$ positional", WriteError, NOT_IMPLEMENTED, lambda: items.update_one({"q": 5}, {"$set": {"q.$": 9}})),
    ("$[] all positional", WriteError, NOT_IMPLEMENTED, lambda: items.update_many({}, {"$set": {"arr.$[]": 0}})),
    ("$unset of a positional path", WriteError, NOT_IMPLEMENTED, lambda: items.update_one({"q": 5}, {"$unset": {"q.$": 1}})),
    ("$-prefixed field below a path", WriteError, DOLLAR_PREFIXED_FIELD_NAME,
     lambda: items.update_one({"_id": 1}, {"$set": {"name.$x": 1}})),
    ("positional in an upsert", WriteError, NOT_IMPLEMENTED,
     lambda: items.update_one({"_id": 9}, {"$set": {"arr.$[]": 1}}, upsert=True)),
    # Transactions.
    ("insert with startTransaction", OperationFailure, ILLEGAL_OPERATION,
     lambda: db.command("insert", "items", documents=[{"_id": 3}], startTransaction=True, autocommit=False)),
    ("find with autocommit false", OperationFailure, ILLEGAL_OPERATION,
     lambda: db.command("find", "items", filter={}, autocommit=False)),
    ("commitTransaction", OperationFailure, ILLEGAL_OPERATION,
     lambda: client.admin.command("commitTransaction", autocommit=False)),
    ("abortTransaction", OperationFailure, ILLEGAL_OPERATION,
     lambda: client.admin.command("abortTransaction", autocommit=False)),
    ("insert in a driver's session transaction", OperationFailure, ILLEGAL_OPERATION, insert_in_transaction),
    # Options that would change what is made or returned.
    ("a view", OperationFailure, NOT_IMPLEMENTED,
     lambda: db.command("create", "names", viewOn="items", pipeline=[{"$project": {"name": 1}}])),
    ("a capped collection", OperationFailure, NOT_IMPLEMENTED,
     lambda: db.create_collection("log", capped=True, size=4096, max=10)),
    ("a validator", OperationFailure, NOT_IMPLEMENTED,
     lambda: db.create_collection("checked", validator={"name": {"$type": "string"}})),
    ("create with a collation", OperationFailure, NOT_IMPLEMENTED,
     lambda: db.create_collection("french", collation={"locale": "fr"})),
    ("find with a collation", OperationFailure, NOT_IMPLEMENTED,
     lambda: list(items.find({"name": "A"}, collation={"locale": "en", "strength": 2}))),
    ("aggregate with a collation", OperationFailure, NOT_IMPLEMENTED,
     lambda: list(items.aggregate([{"$match": {"name": "A"}}], collation={"locale": "en", "strength": 2}))),
    ("count with a collation", OperationFailure, NOT_IMPLEMENTED,
     lambda: items.count_documents({"name": "A"}, collation={"locale": "en", "strength": 2})),
    ("update with a collation", WriteError, NOT_IMPLEMENTED,
     lambda: items.update_one({"name": "A"}, {"$set": {"hit": 1}}, collation={"locale": "en", "strength": 2})),
    ("delete with a collation", WriteError, NOT_IMPLEMENTED,
     lambda: items.delete_one({"name": "A"}, collation={"locale": "en", "strength": 2})),
    ("showRecordId", OperationFailure, NOT_IMPLEMENTED, lambda: list(items.find({}, show_record_id=True))),
    ("returnKey", OperationFailure, NOT_IMPLEMENTED, lambda: list(items.find({}, return_key=True))),
    ("aggregate explain", OperationFailure, NOT_IMPLEMENTED,
     lambda: db.command("aggregate", "items", pipeline=[], explain=True)),
    # Nesting deeper than the store takes: an error on the connection, not a closed one.
    ("a document nested 181 levels", OperationFailure, OVERFLOW, lambda: items.insert_one(nested(181))),
    ("a filter of 100 nested $and", OperationFailure, OVERFLOW, lambda: list(items.find(nested_and(100)))),
]

before = snapshot()
first_connection = connection_id()
for label, exc, code, run in CASES:
    try:
        run()
    except exc as e:
        if e.code != code:
            fail("%s: code %r, want %r (%s)" % (label, e.code, code, e))
        message = e.details.get("errmsg", "") if isinstance(e.details, dict) else str(e)
        if "devstore" not in message and code != DOLLAR_PREFIXED_FIELD_NAME:
            fail("%s: the message does not name the dev store: %r" % (label, message))
    else:
        fail("%s: no %s raised" % (label, exc.__name__))
    if snapshot() != before:
        fail("%s: the stored data changed:\n  before %r\n  after  %r" % (label, before, snapshot()))
    if connection_id() != first_connection:
        fail("%s: the connection was closed" % label)

# What lies just inside the limits still works, so the refusals above are of the limit.
items.insert_one(dict(nested(180), _id="deep"))
if items.find_one({"_id": "deep"}) != dict(nested(180), _id="deep"):
    fail("a document nested 180 levels was not stored as sent")
if [d["_id"] for d in items.find(nested_and(80))] != [1]:
    fail("a filter of 80 nested $and did not match")
if items.update_one({"_id": 1}, {"$set": {"arr.1": 7}}, array_filters=[]).modified_count != 1:
    fail("an update by array index with empty arrayFilters was not applied")
if items.find_one({"_id": 1})["arr"] != [1, 7, 3]:
    fail("the update by array index stored %r" % items.find_one({"_id": 1})["arr"])
if [d["_id"] for d in items.find({"name": "a"}, collation={"locale": "simple"})] != [1]:
    fail("the simple collation was not accepted")
db.create_collection("plain", capped=False)
if "plain" not in db.list_collection_names():
    fail("create with capped: false made no collection")

client.close()
print("refusal checks passed")
