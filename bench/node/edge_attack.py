#!/usr/bin/python3
"""The node's HTTP edge under attack.

  edge_attack.py nochain URL NODE_PID
      the node's VmRSS before and at its peak while 16 clients each send a 90 MiB body
      that names no chain: "rss_before=.. nochain_rss_peak=.." (MiB)
  edge_attack.py stall URL HUNG_CHAIN_ID HUNG_REDIS_PID
      a healthy chain's signed GET /status p99 on its own, while 32 requests wait on
      another chain whose Redis is stopped, and while 16 clients upload wrongly signed
      100 MiB bodies: "quiet_p99=.. hung_p99=.. hung_max=.. upload_p99=.. upload_max=.." (ms)

The healthy chain and its key come from the environment, as for bench/http/sign.py.
"""
import os
import signal
import socket
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "http"))
import sign  # noqa: E402

SAMPLES = 2000


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=600)


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(65536)
        if not piece:
            raise RuntimeError("the node closed the connection")
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


def status_request():
    lines = ["GET /status HTTP/1.1", "Host: node"]
    lines += ["%s: %s" % item for item in sign.headers_for("GET", "/status", b"").items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def status_p99(sock, more=lambda: False):
    """p99 and slowest in ms of signed GET /status on the keep-alive connection `sock`:
    SAMPLES of them, and more for as long as `more()` holds."""
    request = status_request()
    took = []
    with sock:
        while len(took) < SAMPLES or more():
            started = time.perf_counter()
            sock.sendall(request)
            head, rest = read_head(sock)
            length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
            while len(rest) < length:
                rest += sock.recv(65536)
            took.append(time.perf_counter() - started)
            if not head.startswith(b"HTTP/1.1 200 "):
                raise RuntimeError("GET /status answered %r" % head[:40])
    took.sort()
    return took[int(len(took) * 0.99) - 1] * 1000, took[-1] * 1000


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def send_body(port, head, size):
    """Sends `head` and `size` body bytes, then reads the answer."""
    chunk = b"u" * (1 << 20)
    try:
        with connect(port) as sock:
            sock.sendall(head)
            for _ in range(size // len(chunk)):
                sock.sendall(chunk)
            read_head(sock)
    except (OSError, RuntimeError):
        pass  # the node may close after its answer


def nochain(url, node_pid):
    port = urllib.parse.urlsplit(url).port
    before = rss_mib(node_pid)
    head = b"POST /transaction HTTP/1.1\r\nHost: node\r\nContent-Length: %d\r\n\r\n" % (90 << 20)
    senders = [threading.Thread(target=send_body, args=(port, head, 90 << 20)) for _ in range(16)]
    for t in senders:
        t.start()
    peak = before
    while any(t.is_alive() for t in senders):
        peak = max(peak, rss_mib(node_pid))
        time.sleep(0.01)
    print("rss_before=%.1f nochain_rss_peak=%.1f" % (before, peak))


def stall(url, hung_chain, hung_redis_pid):
    port = urllib.parse.urlsplit(url).port
    quiet, _ = status_p99(connect(port))

    # A client connected before the attack, as a kept-alive client is: it shares its
    # thread with whichever waiting request lands beside it.
    healthy = connect(port)
    os.kill(hung_redis_pid, signal.SIGSTOP)
    waiting = []
    try:
        for _ in range(32):
            sock = connect(port)
            sock.sendall(b"GET /status HTTP/1.1\r\nHost: node\r\nVantrel: %s\r\n\r\n" % hung_chain.encode())
            waiting.append(sock)
        time.sleep(0.3)
        # Past the liveness check's 5-second deadline.
        until = time.monotonic() + 6
        hung, hung_max = status_p99(healthy, lambda: time.monotonic() < until)
    finally:
        os.kill(hung_redis_pid, signal.SIGCONT)
        for sock in waiting:
            sock.close()

    size = 100 * 1048576
    headers = sign.headers_for("POST", "/transaction", b"")  # signed for an empty body: a wrong MAC
    wrong = ("POST /transaction HTTP/1.1\r\nHost: node\r\nContent-Length: %d\r\n" % size +
             "".join("%s: %s\r\n" % item for item in headers.items()) + "\r\n").encode()
    healthy = connect(port)
    uploads = [threading.Thread(target=send_body, args=(port, wrong, size)) for _ in range(16)]
    for t in uploads:
        t.start()
    time.sleep(0.2)
    upload, upload_max = status_p99(healthy, lambda: any(t.is_alive() for t in uploads))
    for t in uploads:
        t.join()
    print("quiet_p99=%.2f hung_p99=%.2f hung_max=%.2f upload_p99=%.2f upload_max=%.2f" %
          (quiet, hung, hung_max, upload, upload_max))


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "nochain":
        nochain(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) == 5 and sys.argv[1] == "stall":
        stall(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        sys.exit(__doc__)
