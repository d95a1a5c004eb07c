"""Drives a dev store started with --replSet rs0 --setParameter enableTestCommands=1 through Debian's pymongo 3.11, an
independent MongoDB client, on its replica-set path.

Usage: /usr/bin/python3 pymongo_replica_set.py mongodb://127.0.0.1:PORT
Exits 0 when every check passes; prints the first failed check otherwise.
"""
import sys

import pymongo
from pymongo import monitoring
from pymongo.write_concern import WriteConcern


class Recorder(monitoring.CommandListener):
    def __init__(self):
        self.commands = []

    def started(self, event):
        self.commands.append((event.command_name, event.command))

    def succeeded(self, event):
        pass

    def failed(self, event):
        pass

    def named(self, name):
        return [body for command, body in self.commands if command == name]


def check(label, got, want):
    if got != want:
        print("FAIL %s:\n  got  %r\n  want %r" % (label, got, want))
        sys.exit(1)


base = sys.argv[1]
recorder = Recorder()
client = pymongo.MongoClient(base + "/?replicaSet=rs0", serverSelectionTimeoutMS=10000, event_listeners=[recorder])
coll = client.pyrs.get_collection("c", write_concern=WriteConcern(w="majority", j=True))

coll.insert_one({"_id": 1})
coll.insert_many([{"_id": 2}, {"_id": 3}])
check("update", coll.update_one({"_id": 2}, {"$set": {"v": 1}}).modified_count, 1)
check("delete", coll.delete_one({"_id": 3}).deleted_count, 1)
check("stored", list(coll.find({}, sort=[("_id", 1)])), [{"_id": 1}, {"_id": 2, "v": 1}])
check("topology", client._topology.description.topology_type_name, "ReplicaSetWithPrimary")
check("primary", client.primary, ("127.0.0.1", int(base.rsplit(":", 1)[1])))

# The writes went as retryable writes: each with the session and a transaction number of
# its own, and the write concern asked for.
writes = recorder.named("insert") + recorder.named("update") + recorder.named("delete")
check("retryable writes", [("lsid" in w, "txnNumber" in w) for w in writes], [(True, True)] * 4)
check("distinct transaction numbers", len({w["txnNumber"] for w in writes}), 4)
check("write concern", [dict(w["writeConcern"]) for w in writes], [{"w": "majority", "j": True}] * 4)


def fail_next(command, data):
    data = dict(data, failCommands=[command])
    client.admin.command("configureFailPoint", "failCommand", mode={"times": 1}, data=data)


# pymongo retries a write once after a closed connection or an answer labelled for
# retrying, with the same transaction number; the dev store runs it once. (pymongo 3.11
# reads a write concern error's labels from inside it, where driver tests put them.)
shut_down = {"code": 91, "errmsg": "Replication is being shut down", "errorLabels": ["RetryableWriteError"]}
for n, failure in enumerate([{"closeConnection": True}, {"writeConcernError": shut_down}]):
    recorder.commands.clear()
    fail_next("insert", failure)
    coll.insert_one({"_id": 10 + n})
    inserts = recorder.named("insert")
    check("attempts after %r" % failure, len(inserts), 2)
    check("one transaction number after %r" % failure, inserts[0]["txnNumber"], inserts[1]["txnNumber"])
check("retried inserts stored once", list(coll.find({"_id": {"$gte": 10}}, sort=[("_id", 1)])),
      [{"_id": 10}, {"_id": 11}])

# findAndModify is retried the same way, and a retry of one that executed answers with
# the document it returned instead of modifying another one.
coll.insert_many([{"_id": 20, "queue": True}, {"_id": 21, "queue": True}])
recorder.commands.clear()
fail_next("findAndModify", {"writeConcernError": shut_down})
taken = coll.find_one_and_delete({"queue": True}, sort=[("_id", 1)])
attempts = recorder.named("findAndModify")
check("findAndModify attempts", len(attempts), 2)
check("findAndModify one transaction number", attempts[0]["txnNumber"], attempts[1]["txnNumber"])
check("retried findAndModify's answer", taken, {"_id": 20, "queue": True})
check("retried findAndModify removed one", list(coll.find({"queue": True})), [{"_id": 21, "queue": True}])

check("getCmdLineOpts' set", client.admin.command("getCmdLineOpts")["parsed"].get("replication"), {"replSet": "rs0"})

print("pymongo replica-set checks passed")
