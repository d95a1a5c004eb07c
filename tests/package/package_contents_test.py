"""The built .deb: its control fields, files, conffile, settings file and systemd unit.
python3 package_contents_test.py DEB_DIR SOURCE_DIR VERSION"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from package_support import node_settings, run, the_deb
import process_support  # found through package_support's path

DEB_DIR, SOURCE_DIR, VERSION = sys.argv[1:4]
PROGRAMS = ["contract-probe", "vantrel", "vantrel-cli", "vantrel-devstore"]


def control(deb, field):
    return run(["dpkg-deb", "--field", deb, field]).stdout.decode().strip()


class PackageContentsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = the_deb(DEB_DIR)
        cls.tmp = tempfile.TemporaryDirectory(prefix="vantrel-package-")
        cls.root = os.path.join(cls.tmp.name, "root")
        run(["dpkg-deb", "-x", cls.deb, cls.root])
        cls.listing = run(["dpkg-deb", "--contents", cls.deb]).stdout.decode().splitlines()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def entry(self, path):
        """The listing line of one packaged path: mode, owner, size, date, time, name."""
        for line in self.listing:
            fields = line.split()
            if fields[-1] == "./" + path:
                return fields
        self.fail("%s is not in the package:\n%s" % (path, "\n".join(self.listing)))

    def test_name_version_and_file_name(self):
        self.assertEqual(os.path.basename(self.deb), "vantrel_%s_amd64.deb" % VERSION)
        self.assertEqual(control(self.deb, "Package"), "vantrel")
        self.assertEqual(control(self.deb, "Version"), VERSION)
        self.assertEqual(control(self.deb, "Architecture"), "amd64")

    def test_library_dependencies_are_worked_out_from_the_programs(self):
        depends = [d.strip() for d in control(self.deb, "Depends").split(",")]
        names = {d.split()[0] for d in depends}
        # Each library the programs link, with the version dpkg-shlibdeps derives from
        # the symbols used: none of these is written in the package's own files.
        for library in ("libmongoc-1.0-0", "libbson-1.0-0", "libsodium23", "libsecp256k1-1", "libhiredis0.14",
                        "libjemalloc2", "libfmt9", "libc6", "libstdc++6"):
            self.assertIn(library, names, depends)
            self.assertRegex([d for d in depends if d.split()[0] == library][0], r"\(>= [^)]+\)")
        self.assertIn("adduser", names)

    def test_holds_exactly_the_programs_unit_settings_and_docs(self):
        files = sorted(line.split()[-1] for line in self.listing if not line.startswith("d"))
        expected = ["./etc/default/vantrel"] + ["./usr/bin/" + p for p in PROGRAMS] + [
            "./usr/lib/systemd/system/vantrel.service", "./usr/share/doc/vantrel/api.md",
            "./usr/share/doc/vantrel/client.py"]
        self.assertEqual(files, sorted(expected))

    def test_programs_are_stripped_and_run(self):
        bin_dir = os.path.join(self.root, "usr/bin")
        self.assertEqual(sorted(os.listdir(bin_dir)), PROGRAMS)
        for program in PROGRAMS:
            path = os.path.join(bin_dir, program)
            self.assertTrue(os.access(path, os.X_OK), program)
            sections = run(["readelf", "-S", "-W", path]).stdout.decode()
            self.assertNotIn(".debug_info", sections, program)
            self.assertNotIn(".symtab", sections, program)
        for program in ("vantrel", "vantrel-cli", "contract-probe"):
            out = run([os.path.join(bin_dir, program), "--version"], stdin=subprocess.DEVNULL).stdout.decode()
            self.assertEqual(out, "%s %s\n" % (program, VERSION))

    def test_settings_file_is_a_conffile_readable_by_root_only(self):
        with tempfile.TemporaryDirectory() as ctrl:
            run(["dpkg-deb", "-e", self.deb, ctrl])
            with open(os.path.join(ctrl, "conffiles")) as f:
                self.assertEqual(f.read().split(), ["/etc/default/vantrel"])
            for script in ("postinst", "prerm", "postrm"):
                run(["sh", "-n", os.path.join(ctrl, script)])
        mode, owner = self.entry("etc/default/vantrel")[:2]
        self.assertEqual((mode, owner), ("-rw-r-----", "root/root"))

    def test_settings_file_shows_every_node_setting_commented_out(self):
        with open(os.path.join(self.root, "etc/default/vantrel")) as f:
            lines = f.read().splitlines()
        active = [line for line in lines if line.strip() and not line.startswith("#")]
        self.assertEqual(active, [], "every setting stays at its default until the operator uncomments it")
        shown = {m.group(1) for line in lines for m in [re.match(r"#(VANTREL_[A-Z_]+)=", line)] if m}
        read_by_node = node_settings(SOURCE_DIR)
        self.assertTrue({"VANTREL_MONGO_URI", "VANTREL_CHAIN_IDS", "VANTREL_PORT"} <= read_by_node, read_by_node)
        self.assertEqual(read_by_node - shown, set(), "settings the node reads that /etc/default/vantrel lacks")
        for name, default in (("VANTREL_MONGO_URI", "mongodb://localhost:27017"), ("VANTREL_PORT", "4550")):
            self.assertIn("#%s=%s" % (name, default), lines)

    def test_unit_passes_systemd_analyze_verify(self):
        unit_dir = os.path.join(self.root, "usr/lib/systemd/system")
        with open(os.path.join(unit_dir, "vantrel.service")) as f:
            unit = f.read().splitlines()
        for line in ("EnvironmentFile=/etc/default/vantrel", "ExecStart=/usr/bin/vantrel", "User=vantrel",
                     "Restart=on-failure", "NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes",
                     "PrivateTmp=yes"):
            self.assertIn(line, unit)
        # The unit is verified against the packaged tree (so that its ExecStart exists),
        # with the machine's own units beside it for the targets it is ordered after.
        for name in os.listdir("/usr/lib/systemd/system"):
            source = os.path.join("/usr/lib/systemd/system", name)
            if not os.path.exists(os.path.join(unit_dir, name)) and os.path.isfile(source):
                shutil.copy(source, unit_dir, follow_symlinks=False)
        done = process_support.run(["systemd-analyze", "verify", "--root=" + self.root,
                                    "/usr/lib/systemd/system/vantrel.service"], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        # Unknown keys are only warned about: any output at all is a fault of the unit.
        self.assertEqual((done.returncode, done.stdout.decode()), (0, ""))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
