"""Shared helpers of the package tests: where the test's .deb is, and running commands
with their output kept for the failure message."""

import glob
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import process_support  # noqa: E402


class Failure(Exception):
    pass


def run(args, **kwargs):
    """Runs a command to its end; fails with its output when it exits non-zero."""
    done = process_support.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    if done.returncode != 0:
        raise Failure("%s exited %d:\n%s%s" % (" ".join(args), done.returncode,
                                              done.stdout.decode(errors="replace"),
                                              done.stderr.decode(errors="replace")))
    return done


def the_deb(deb_dir):
    debs = glob.glob(os.path.join(deb_dir, "vantrel_*_amd64.deb"))
    if len(debs) != 1:
        raise Failure("expected one vantrel_<version>_amd64.deb in %s, found %s" % (deb_dir, debs))
    return debs[0]


def node_settings(source_dir):
    """Every VANTREL_* variable the node's code reads, from the string literals of its
    sources (the client and the tools have their own)."""
    names = set()
    for top in ("cmd/vantrel", "pkg", "models"):
        for folder, _, files in os.walk(os.path.join(source_dir, top)):
            for name in files:
                if name.endswith((".cpp", ".hpp")):
                    with open(os.path.join(folder, name), encoding="utf-8") as f:
                        names.update(re.findall(r'"(VANTREL_[A-Z_]+)"', f.read()))
    return names
