"""The .deb on a fresh Debian 12 tree: debootstrap makes a minimal bookworm system,
apt-get installs the package from its file (pulling its dependencies from the archive
the machine's apt uses), and the installed programs run: the installed dev store, node
and client seal and verify a transaction (with the machine's Redis server, which the
package does not hold). Removing keeps the settings file, purging removes it. Needs root
(chroot); exits 77 (skipped) otherwise.
python3 package_install_test.py DEB_DIR WORK_DIR VERSION"""

import os
import re
import shutil
import socket
import subprocess
import sys
import time

from package_support import Failure, run, the_deb
import process_support  # found through package_support's path

SKIPPED = 77
CHROOT_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND": "noninteractive", "LANG": "C"}


def machine_mirror():
    """The Debian archive the machine's own apt reads bookworm from; None lets debootstrap
    choose its default."""
    sources = "/etc/apt/sources.list.d/debian.sources"
    if os.path.exists(sources):
        with open(sources) as f:
            for stanza in f.read().split("\n\n"):
                fields = dict(re.findall(r"^(\w[\w-]*):\s*(.*)$", stanza, re.M))
                if "bookworm" in fields.get("Suites", "").split() and "main" in fields.get("Components", ""):
                    return fields["URIs"].split()[0]
    if os.path.exists("/etc/apt/sources.list"):
        with open("/etc/apt/sources.list") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 4 and parts[0] == "deb" and parts[2] == "bookworm" and "main" in parts[3:]:
                    return parts[1]
    return None


def in_tree(root, *args):
    return run(["chroot", root] + list(args), env=CHROOT_ENV).stdout.decode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, name):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise Failure("%s exited with status %d before listening on %d" % (name, process.returncode, port))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise Failure("%s did not listen on port %d within 30 s" % (name, port))


def seal_one_transaction(root, check):
    """The installed programs end to end: a chain made by vantrel-cli in the installed dev
    store, served by the installed node running as the vantrel user, one transaction
    sealed and the chain verified."""
    store_port, redis_port, api_port = free_port(), free_port(), free_port()
    store_uri = "mongodb://127.0.0.1:%d" % store_port
    env = dict(CHROOT_ENV, MONGOC_DISABLE_SHM="1")
    os.makedirs(os.path.join(root, "var/tmp/db"))
    started = []

    def start(args, name, port):
        process = process_support.start(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        started.append(process)
        wait_for_port(port, process, name)

    try:
        start(["chroot", root, "vantrel-devstore", "--port", str(store_port), "--dbpath", "/var/tmp/db"],
              "vantrel-devstore", store_port)
        start(["redis-server", "--port", str(redis_port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"],
              "redis-server", redis_port)
        created = run(["chroot", root, "vantrel-cli", "chain", "create", "--name", "package-test", "--mongo-uri",
                       store_uri, "--chain-mongo-uri", store_uri, "--redis-host", "127.0.0.1", "--redis-port",
                       str(redis_port)], env=env).stdout.decode()
        credentials = dict(re.findall(r"^export (VANTREL_[A-Z_]+)='([^']*)'$", created, re.M))
        # As the unit runs it: the package's system user, no new privileges, no capabilities.
        start(["chroot", root, "setpriv", "--reuid=vantrel", "--regid=vantrel", "--clear-groups", "--no-new-privs",
               "--bounding-set=-all", "--inh-caps=-all", "env", "VANTREL_MONGO_URI=" + store_uri,
               "VANTREL_CHAIN_IDS=" + credentials["VANTREL_CHAIN_ID"], "VANTREL_PORT=%d" % api_port, "vantrel"],
              "vantrel", api_port)
        cli_env = dict(env, VANTREL_URL="http://127.0.0.1:%d" % api_port, VANTREL_MONGO_URI=store_uri,
                       **credentials)
        run(["chroot", root, "vantrel-cli", "type", "register", "ping"], env=cli_env)
        sealed = run(["chroot", root, "vantrel-cli", "txn", "submit", "--type", "ping", "--wait", "--timeout", "60",
                      '{"installed": true}'], env=cli_env).stdout.decode()
        check("the installed node seals a transaction", '"vtrn":"Transaction::L1::FullTransaction"' in sealed,
              sealed)
        verified = run(["chroot", root, "vantrel-cli", "verify"], env=cli_env).stdout.decode()
        check("the installed client verifies the chain", verified.rstrip().endswith(", 0 faults"), verified)
    finally:
        for process in reversed(started):
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def main(deb_dir, work_dir, version):
    if os.geteuid() != 0:
        print("package install test: skipped, chroot needs root")
        return SKIPPED
    deb = the_deb(deb_dir)
    root = os.path.join(work_dir, "bookworm")
    shutil.rmtree(work_dir, ignore_errors=True)
    os.makedirs(work_dir)
    started = time.monotonic()
    try:
        mirror = machine_mirror()
        run(["debootstrap", "--variant=minbase", "bookworm", root] + ([mirror] if mirror else []))
        bootstrapped = time.monotonic()
        shutil.copy(deb, os.path.join(root, "tmp"))
        packaged = "/tmp/" + os.path.basename(deb)
        in_tree(root, "apt-get", "update", "-qq")
        in_tree(root, "apt-get", "install", "-y", "-qq", "--no-install-recommends", packaged)
        installed = time.monotonic()

        checks = []

        def check(what, ok, detail=""):
            checks.append((what, ok, detail))

        check("vantrel --version", in_tree(root, "vantrel", "--version") == "vantrel %s\n" % version)
        cli_help = in_tree(root, "vantrel-cli", "--help")
        check("vantrel-cli --help", cli_help.startswith("usage: vantrel-cli "), cli_help[:200])
        check("contract-probe --version",
              in_tree(root, "contract-probe", "--version") == "contract-probe %s\n" % version)
        # The dev store's libraries are resolved too: ldd names no missing one.
        for program in ("vantrel", "vantrel-cli", "vantrel-devstore", "contract-probe"):
            libraries = in_tree(root, "ldd", "/usr/bin/" + program)
            check("%s finds its libraries" % program, "not found" not in libraries, libraries)
        user = in_tree(root, "getent", "passwd", "vantrel")
        check("system user vantrel", user.startswith("vantrel:") and user.rstrip().endswith("nologin"), user)
        mode = in_tree(root, "stat", "-c", "%a %U", "/etc/default/vantrel").strip()
        check("settings file mode", mode == "640 root", mode)
        seal_one_transaction(root, check)

        in_tree(root, "apt-get", "remove", "-y", "-qq", "vantrel")
        check("remove keeps the settings file", os.path.exists(os.path.join(root, "etc/default/vantrel")))
        check("remove takes the programs", not os.path.exists(os.path.join(root, "usr/bin/vantrel")))
        in_tree(root, "dpkg", "--purge", "vantrel")
        check("purge takes the settings file", not os.path.exists(os.path.join(root, "etc/default/vantrel")))

        failed = [c for c in checks if not c[1]]
        for what, ok, detail in checks:
            print("%s: %s%s" % ("ok" if ok else "FAILED", what, "" if ok else "\n" + detail))
        print("package install test: debootstrap %.0f s, apt-get install %.0f s, %d passed, %d failed" %
              (bootstrapped - started, installed - bootstrapped, len(checks) - len(failed), len(failed)))
        return 1 if failed else 0
    except Failure as failure:
        print("package install test: %s" % failure, file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work_dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
