"""Soak: pushes many accepted submissions through one node serving several chains, then
checks from the store that every accepted transaction is sealed exactly once, in exactly
one block, the block that the transaction names, and that vantrel-cli verify passes for
every chain. Not part of the test run.

Usage: /usr/bin/python3 bench/soak/soak.py [--build BUILD_DIR] [--count N] [--chains K] [--workers P]

Besides the accepted submissions the workers send deliberate bad requests: a submission of
an unregistered type (answered 400) every 1000th request and a read of the contract route
(answered 500, by design) every 5000th. Any other answer that is not 200 is counted as
unexpected; a 5xx among them fails the run.
"""

import argparse
import json
import multiprocessing
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import faults_support  # noqa: E402

TXN_TYPE = "soak"


def worker(index, share, node_port, creds, out_path, counter):
    """Submits `share` accepted transactions (plus the deliberate bad requests) on one
    keep-alive connection; writes the accepted ids to out_path and the answer counts to
    out_path + ".json"."""
    import api_support
    client = api_support.Client(node_port, creds["VANTREL_CHAIN_ID"], creds["VANTREL_KEY_ID"], creds["VANTREL_KEY"])
    counts = {"accepted": 0, "deliberate_400": 0, "deliberate_500": 0, "unexpected": {}}
    sent = 0
    with open(out_path, "w") as out:
        while counts["accepted"] < share:
            sent += 1
            if sent % 5000 == 0:
                status, _, _ = client.request("GET", "/contract")
                key = "deliberate_500" if status == 500 else None
            elif sent % 1000 == 0:
                status, _, _ = client.request("POST", "/transaction",
                                              json.dumps({"txn_type": "soak-unregistered", "payload": sent}))
                key = "deliberate_400" if status == 400 else None
            else:
                body = json.dumps({"txn_type": TXN_TYPE, "payload": {"w": index, "n": sent}, "tag": "soak"})
                status, _, answer = client.request("POST", "/transaction", body)
                if status == 200:
                    out.write(json.loads(answer)["transaction_id"] + "\n")
                    key = "accepted"
                    with counter.get_lock():
                        counter.value += 1
                else:
                    key = None
            if key is None:
                counts["unexpected"][str(status)] = counts["unexpected"].get(str(status), 0) + 1
            else:
                counts[key] += 1
    client.close()
    with open(out_path + ".json", "w") as f:
        json.dump(counts, f)


def check_chain(store, chain_id, accepted_ids):
    """Reads one chain's transactions and blocks; returns its row of figures and the faults found."""
    with store.client() as mongo:
        internal_id = mongo["vt_system"]["chains"].find_one({"_id": chain_id})["internalId"]
        db = mongo[internal_id]
        stored = {}
        for t in db["transactions"].find({}, {"header": 1, "processed": 1}):
            stored[t["header"]["txnId"]] = (t["header"]["blockId"], t["processed"])
        in_blocks = {}
        blocks = 0
        for block in db["lvl1_blocks"].find({}, {"transactions": 1}):
            blocks += 1
            for text in block["transactions"]:
                in_blocks.setdefault(json.loads(text)["header"]["txn_id"], []).append(str(block["_id"]))
    faults = []
    lost = duplicated = sealed = 0
    for txn_id in accepted_ids:
        if txn_id not in stored or txn_id not in in_blocks:
            lost += 1
            faults.append("%s: accepted but %s" % (txn_id, "not stored" if txn_id not in stored else "in no block"))
            continue
        block_id, processed = stored[txn_id]
        holders = in_blocks[txn_id]
        if len(holders) > 1:
            duplicated += 1
            faults.append("%s: in %d blocks %s" % (txn_id, len(holders), holders))
        elif holders[0] != block_id or not processed:
            faults.append("%s: in block %s but names block %r, processed %s" % (txn_id, holders[0], block_id, processed))
        else:
            sealed += 1
    unaccepted = set(in_blocks) - set(accepted_ids)
    if unaccepted:
        faults.append("%d transactions in blocks were never accepted" % len(unaccepted))
    return {"chain": chain_id, "accepted": len(accepted_ids), "stored": len(stored), "blocks": blocks,
            "sealed": sealed, "lost": lost, "duplicated": duplicated}, faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    parser.add_argument("--count", type=int, default=1000000, help="accepted submissions in all")
    parser.add_argument("--chains", type=int, default=4)
    parser.add_argument("--workers", type=int, default=12)
    parser.add_argument("--seal-timeout", type=int, default=600, help="seconds to wait for the last seals")
    args = parser.parse_args()

    stack = faults_support.Stack(args.build, prefix="vantrel-soak-")
    try:
        return run(stack, args)
    finally:
        stack.stop()


def run(stack, args):
    started = time.monotonic()
    store = stack.store("store")
    redis_port = stack.redis()
    chains = [stack.provision(store.uri, redis_port) for _ in range(args.chains)]
    node = stack.node(store.uri, [c["VANTREL_CHAIN_ID"] for c in chains])
    for creds in chains:
        client = faults_support.client_for(node, creds)
        status, _, body = client.request("POST", "/transaction-type", json.dumps({"txn_type": TXN_TYPE}))
        client.close()
        if status != 200:
            sys.exit("registering the transaction type failed: %s %s" % (status, body))
    print("node on port %d serving %d chains; %d workers, %d submissions" %
          (node.port, args.chains, args.workers, args.count), flush=True)

    counter = multiprocessing.Value("q", 0)
    shares = [args.count // args.workers + (1 if i < args.count % args.workers else 0) for i in range(args.workers)]
    outputs = [os.path.join(stack.work, "accepted-%d.txt" % i) for i in range(args.workers)]
    procs = [multiprocessing.Process(target=worker, args=(i, shares[i], node.port, chains[i % args.chains], outputs[i],
                                                          counter)) for i in range(args.workers)]
    load_started = time.monotonic()
    for p in procs:
        p.start()
    last = (load_started, 0)
    while any(p.is_alive() for p in procs):
        time.sleep(5)
        now, done = time.monotonic(), counter.value
        print("accepted %d/%d, %.0f/s now, %.0f/s overall; node %s" %
              (done, args.count, (done - last[1]) / (now - last[0]), done / (now - load_started),
               "running" if node.process.poll() is None else "EXITED %s" % node.process.returncode), flush=True)
        last = (now, done)
        if node.process.poll() is not None:
            break
    for p in procs:
        p.join()
    load_seconds = time.monotonic() - load_started
    if any(p.exitcode != 0 for p in procs) or node.process.poll() is not None:
        print(node.stderr()[-3000:])
        sys.exit("a worker or the node failed")

    counts = {"deliberate_400": 0, "deliberate_500": 0, "unexpected": {}}
    accepted_by_chain = {c["VANTREL_CHAIN_ID"]: [] for c in chains}
    for i, path in enumerate(outputs):
        with open(path) as f:
            accepted_by_chain[chains[i % args.chains]["VANTREL_CHAIN_ID"]].extend(f.read().split())
        with open(path + ".json") as f:
            c = json.load(f)
        for key in ("deliberate_400", "deliberate_500"):
            counts[key] += c[key]
        for status, n in c["unexpected"].items():
            counts["unexpected"][status] = counts["unexpected"].get(status, 0) + n

    print("load done in %.0f s; waiting for the last seals" % load_seconds, flush=True)
    with store.client() as mongo:
        dbs = [mongo[mongo["vt_system"]["chains"].find_one({"_id": c["VANTREL_CHAIN_ID"]})["internalId"]]
               for c in chains]
        deadline = time.monotonic() + args.seal_timeout
        while True:
            pending = sum(db["transactions"].count_documents({"processed": False}) for db in dbs)
            print("pending %d" % pending, flush=True)
            if pending == 0 or time.monotonic() > deadline or node.process.poll() is not None:
                break
            time.sleep(5)

    rows, faults = [], []
    for chain_id, ids in accepted_by_chain.items():
        row, chain_faults = check_chain(store, chain_id, ids)
        status, out, err = stack.verify(store.uri, chain_id)
        row["verify"] = "exit %d: %s" % (status, out.strip().splitlines()[-1] if out.strip() else err.strip())
        rows.append(row)
        faults += chain_faults
        if status != 0:
            faults.append("verify of %s: exit %d" % (chain_id, status))

    unexpected_5xx = sum(n for s, n in counts["unexpected"].items() if s.isdigit() and int(s) >= 500)
    print()
    print("| chain | accepted | stored | blocks | sealed once | lost | duplicated | verify |")
    print("|---|---|---|---|---|---|---|---|")
    for r in rows:
        print("| %s | %d | %d | %d | %d | %d | %d | %s |" % (r["chain"], r["accepted"], r["stored"], r["blocks"],
                                                           r["sealed"], r["lost"], r["duplicated"], r["verify"]))
    total = lambda key: sum(r[key] for r in rows)
    print("| all | %d | %d | %d | %d | %d | %d | |" % (total("accepted"), total("stored"), total("blocks"),
                                                     total("sealed"), total("lost"), total("duplicated")))
    print()
    print("load: %.0f s, %.0f accepted/s; whole run %.0f s" %
          (load_seconds, total("accepted") / load_seconds, time.monotonic() - started))
    print("deliberate bad requests: %d answered 400, %d answered 500; unexpected answers: %s (5xx among them: %d)" %
          (counts["deliberate_400"], counts["deliberate_500"], counts["unexpected"] or "none", unexpected_5xx))
    # The deliberate contract reads leave the recoverer's reports on standard error; a fatal
    # error would end the node.
    running = node.process.poll() is None
    print("node still running: %s; fatal error: %r" % (running, "" if running else faults_support.fatal_line(node.stderr())))
    for f in faults[:20]:
        print("fault:", f)
    ok = not faults and unexpected_5xx == 0 and total("accepted") == args.count
    print("RESULT:", "ok" if ok else "FAILED (%d faults)" % len(faults))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
