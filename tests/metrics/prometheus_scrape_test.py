"""A real Prometheus server scrapes a metrics listener (a sample program serving a
registry that counts on its own) and reports what it scraped through its query API.

Usage: prometheus_scrape_test.py BUILD_DIR
"""

import os
import subprocess
import sys
import unittest

from prometheus_support import Prometheus
import process_support  # found through prometheus_support's path


class PrometheusScrapeTest(unittest.TestCase):
    def setUp(self):
        binary = os.path.join(BUILD_DIR, "tests/metrics/sample_metrics_server")
        self.server = process_support.start([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.server.stdout.readline().decode()
        self.assertTrue(line.startswith("metrics on "), line)
        self.port = int(line.split()[-1])
        self.prometheus = Prometheus("127.0.0.1:%d" % self.port)

    def tearDown(self):
        self.prometheus.stop()
        self.server.stdin.close()
        self.server.wait(timeout=20)

    def test_prometheus_reads_counters_and_labels_back(self):
        ticks = self.prometheus.wait_for("vantrel_sample_ticks_total", lambda r: r and r[0][1] > 0)
        self.assertEqual(ticks[0][0]["job"], "vantrel")
        self.assertEqual(ticks[0][0]["instance"], "127.0.0.1:%d" % self.port)
        info = self.prometheus.wait_for("vantrel_build_info", lambda r: len(r) == 1)
        self.assertRegex(info[0][0]["version"], r"^\d+\.\d+\.\d+$")
        self.assertEqual(info[0][1], 1)
        # The counter goes on rising between scrapes, and Prometheus saw no failed scrape.
        self.prometheus.wait_for("increase(vantrel_sample_ticks_total[5s])", lambda r: r and r[0][1] > 0)
        self.assertEqual(self.prometheus.target_health(), [("up", "")])
        fds = self.prometheus.wait_for("process_open_fds", lambda r: len(r) == 1)
        self.assertGreater(fds[0][1], 2)


if __name__ == "__main__":
    BUILD_DIR = os.path.abspath(sys.argv.pop(1))
    unittest.main()
