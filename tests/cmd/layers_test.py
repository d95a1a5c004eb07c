"""The include direction of the tree: what each layer's files may include of ours.

The links between targets are checked by the build (a missing link fails it), but a header
included across a layer without a link compiles just as well; this test reads every
#include "..." of the source folders and refuses the ones that point the wrong way.

Usage: layers_test.py <source dir>
"""

import pathlib
import re
import sys
import unittest

SOURCE = pathlib.Path(sys.argv.pop(1)).resolve() if len(sys.argv) > 1 else None
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.MULTILINE)

# (files, forbidden include prefix, why). Prefixes are paths under the source folder, or
# "<name" for a system header.
RULES = [
    ("pkg", "cmd/", "nothing in pkg/ includes the programs"),
    ("models", "cmd/", "nothing in models/ includes the programs"),
    ("models", "pkg/repos/", "records sit below the stores"),
    ("models", "pkg/services/", "records sit below the services"),
    ("models", "pkg/crypto/", "crypto builds on the records, not the reverse"),
    ("pkg/errors", "models/", "the error types are the bottom layer"),
    ("pkg/errors", "pkg/utils/", "the error types are the bottom layer"),
    ("pkg/utils/json", "models/", "JSON is below the records"),
    ("pkg/utils/json", "pkg/services/", "JSON is below the services"),
    ("pkg/utils/http", "pkg/services/", "the HTTP messages and writers are below the web server"),
    ("pkg/services/webserver", "pkg/repos/datastore/", "the web layer sees only the abstract stores"),
    ("pkg/services/webserver", "pkg/repos/cache/", "the web layer sees only the abstract stores"),
    ("pkg/services/webserver", "pkg/repos/registry/", "the program hands the web layer its registry"),
    ("pkg/services/transproc", "pkg/repos/datastore/", "the services see only the abstract stores"),
    ("pkg/services/sealing", "pkg/repos/datastore/", "the services see only the abstract stores"),
]

# MongoDB's headers, allowed only in the MongoDB store (and the dev store, a program of its
# own that speaks the wire protocol).
MONGO_HEADERS = ("<mongoc/", "<bson/", "<mongoc.h", "<bson.h")
MONGO_SCOPE = ("pkg", "models", "cmd/vantrel")
MONGO_HOME = "pkg/repos/datastore/mongodb/"


def sources(folder):
    root = SOURCE / folder
    return sorted(p for p in root.rglob("*") if p.suffix in (".hpp", ".cpp", ".h"))


def includes(path):
    for kind, name in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
        yield ("<" + name) if kind == "<" else name


def breaches(folder, prefix):
    found = []
    for path in sources(folder):
        for name in includes(path):
            if name.startswith(prefix):
                found.append(f"{path.relative_to(SOURCE)} includes {name}")
    return found


class IncludeDirection(unittest.TestCase):
    def test_every_rule_reads_files_that_include_something_of_ours(self):
        # A rule over an empty or moved folder would pass without looking at anything.
        for folder in sorted({folder for folder, _, _ in RULES}):
            with self.subTest(folder=folder):
                files = sources(folder)
                self.assertTrue(files, f"no sources under {folder}")
                self.assertTrue(any(not n.startswith("<") for p in files for n in includes(p)),
                                f"no include of ours under {folder}")

    def test_no_include_points_down_the_wrong_way(self):
        for folder, prefix, why in RULES:
            with self.subTest(folder=folder, forbidden=prefix):
                self.assertEqual(breaches(folder, prefix), [], why)

    def test_mongodb_headers_stay_in_the_mongodb_store(self):
        seen_at_home = False
        for folder in MONGO_SCOPE:
            for path in sources(folder):
                rel = str(path.relative_to(SOURCE))
                for name in includes(path):
                    if not name.startswith(MONGO_HEADERS):
                        continue
                    if rel.startswith(MONGO_HOME):
                        seen_at_home = True
                    else:
                        self.fail(f"{rel} includes {name}: MongoDB types belong to {MONGO_HOME}")
        # The check would be empty if the headers were spelt some other way.
        self.assertTrue(seen_at_home, f"no MongoDB header found under {MONGO_HOME}")


if __name__ == "__main__":
    if SOURCE is None:
        sys.exit("usage: layers_test.py <source dir>")
    unittest.main(verbosity=2)
