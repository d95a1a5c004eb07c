#!/usr/bin/python3
"""Watches chains seal and checks, from the store, what was sealed and how fast.

  seal_watch.py watch URI OUT CHAIN...   every 0.2 s, notes the wall time each new level-1
                                         block is first seen; writes OUT (JSON) on SIGTERM
  seal_watch.py drain URI SECONDS CHAIN...
                                         waits, at most SECONDS, until no transaction of the
                                         chains is pending; prints the seconds waited
  seal_watch.py check URI OUT SINCE ACCEPTED CHAIN...
                                         reads the transactions the chains accepted at or
                                         after SINCE (Unix seconds) and prints
      stored=<n> sealed=<n> pending=<n> lost=<n> max_latency_s=<x> over_10s=<n>
      where lost counts accepted answers (ACCEPTED) without a sealed transaction

A transaction's latency runs from its created time (set when the node accepted it) to
the first time the watcher saw the block its header.blockId names. The block is saved
before the transactions are marked, so a watch interval's worth (0.2 s) is the error.
"""
import datetime
import json
import signal
import sys
import time

import pymongo

POLL_SECONDS = 0.2


def chain_databases(client, chains):
    found = {c["_id"]: c["internalId"] for c in client["vt_system"]["chains"].find({}, {"internalId": 1})}
    return [found[c] for c in chains]


def watch(uri, out, chains):
    client = pymongo.MongoClient(uri, tz_aware=True)
    dbs = chain_databases(client, chains)
    seen = {db: {} for db in dbs}
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    while not stop:
        for db in dbs:
            last = max((int(b) for b in seen[db]), default=-1)
            for block in client[db]["lvl1_blocks"].find({"_id": {"$gt": last}}, {"_id": 1}):
                seen[db].setdefault(str(block["_id"]), time.time())
        time.sleep(POLL_SECONDS)
    with open(out, "w") as f:
        json.dump(seen, f)


def drain(uri, seconds, chains):
    client = pymongo.MongoClient(uri)
    dbs = chain_databases(client, chains)
    start = time.time()
    while time.time() - start < seconds:
        if all(client[db]["transactions"].count_documents({"processed": False}) == 0 for db in dbs):
            break
        time.sleep(0.5)
    print("%.1f" % (time.time() - start))


def check(uri, out, since, accepted, chains):
    client = pymongo.MongoClient(uri, tz_aware=True)
    with open(out) as f:
        seen = json.load(f)
    stored = sealed = pending = over = 0
    worst = 0.0
    for db in chain_databases(client, chains):
        fields = {"created": 1, "header": 1, "processed": 1}
        window = {"created": {"$gte": datetime.datetime.fromtimestamp(since, datetime.timezone.utc)}}
        for txn in client[db]["transactions"].find(window, fields, batch_size=10000):
            stored += 1
            block = txn.get("header", {}).get("blockId", "")
            if not block or not txn.get("processed") or block not in seen[db]:
                pending += 1
                continue
            sealed += 1
            created = txn["created"].timestamp()
            latency = seen[db][block] - created
            worst = max(worst, latency)
            over += latency > 10
    print("stored=%d sealed=%d pending=%d lost=%d max_latency_s=%.2f over_10s=%d"
          % (stored, sealed, pending, max(0, accepted - sealed), worst, over))


if __name__ == "__main__":
    if len(sys.argv) >= 5 and sys.argv[1] == "watch":
        watch(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif len(sys.argv) >= 5 and sys.argv[1] == "drain":
        drain(sys.argv[2], float(sys.argv[3]), sys.argv[4:])
    elif len(sys.argv) >= 7 and sys.argv[1] == "check":
        check(sys.argv[2], sys.argv[3], float(sys.argv[4]), int(sys.argv[5]), sys.argv[6:])
    else:
        sys.exit(__doc__)
