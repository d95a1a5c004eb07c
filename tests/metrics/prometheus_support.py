"""A real Prometheus server for tests: started on a free port of 127.0.0.1 with a scrape
config for one target, in a temporary directory, and asked through its HTTP query API."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from api_support import free_port  # noqa: E402
import process_support  # noqa: E402  (on the path through api_support)


class Prometheus:
    def __init__(self, target, job="vantrel", interval="1s"):
        binary = shutil.which("prometheus")
        if binary is None:
            raise RuntimeError("prometheus is missing: scripts/setup installs it (Debian's prometheus package)")
        self.tmp = tempfile.TemporaryDirectory(prefix="vantrel-prometheus-")
        self.port = free_port()
        config = os.path.join(self.tmp.name, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: %s\n  evaluation_interval: %s\n"
                    "scrape_configs:\n  - job_name: %s\n    static_configs:\n      - targets: ['%s']\n"
                    % (interval, interval, job, target))
        self.log_path = os.path.join(self.tmp.name, "prometheus.log")
        self._log = open(self.log_path, "wb")
        self.process = process_support.start(
            [binary, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(self.tmp.name, "data"),
             "--web.listen-address=127.0.0.1:%d" % self.port],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT, cwd=self.tmp.name)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def query(self, expr):
        """The instant vector of `expr` as a list of (labels, value) pairs, or None while
        the server does not answer yet."""
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (self.port, urllib.parse.urlencode({"query": expr}))
        try:
            with urllib.request.urlopen(url, timeout=5) as answer:
                body = json.load(answer)
        except (OSError, ValueError):
            return None
        if body.get("status") != "success":
            raise RuntimeError("query %r failed: %r" % (expr, body))
        return [(item["metric"], float(item["value"][1])) for item in body["data"]["result"]]

    def wait_for(self, expr, accept, timeout=90.0):
        """Polls `expr` until accept(result) holds; returns the result. Fails with the last
        result and the server's log after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        result = None
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("prometheus exited with status %d:\n%s" % (self.process.returncode, self.log()))
            result = self.query(expr)
            if result is not None and accept(result):
                return result
            time.sleep(0.5)
        raise RuntimeError("%r did not come true within %.0f s; last result %r\nprometheus log:\n%s"
                           % (expr, timeout, result, self.log()))

    def target_health(self):
        url = "http://127.0.0.1:%d/api/v1/targets" % self.port
        with urllib.request.urlopen(url, timeout=5) as answer:
            body = json.load(answer)
        return [(t["health"], t.get("lastError", "")) for t in body["data"]["activeTargets"]]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._log.close()
        self.tmp.cleanup()
