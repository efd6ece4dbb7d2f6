"""Builds the Debian package with CPack and checks what it holds and what it depends on."""
import glob
import os
import subprocess
import tempfile
import threading
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def dpkg_deb(*args):
    return subprocess.run(["dpkg-deb", *args], check=True, capture_output=True, text=True,
                          timeout=60).stdout


class DebTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        config = os.environ.get("KVSTORE_CPACK_CONFIG")
        if not config:
            raise unittest.SkipTest("KVSTORE_CPACK_CONFIG is not set (run the tests through ctest)")
        cls.workdir = tempfile.TemporaryDirectory(prefix="kvstore-deb-")
        cls.addClassCleanup(cls.workdir.cleanup)
        subprocess.run(["cpack", "-G", "DEB", "--config", config, "-B", cls.workdir.name],
                       check=True, capture_output=True, timeout=600)
        debs = glob.glob(os.path.join(cls.workdir.name, "kvstore_*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
        cls.root = os.path.join(cls.workdir.name, "root")
        dpkg_deb("-x", cls.deb, cls.root)
        cls.control = os.path.join(cls.workdir.name, "control")
        dpkg_deb("-e", cls.deb, cls.control)

    def test_contents(self):
        entries = {}
        for line in dpkg_deb("-c", self.deb).splitlines():
            fields = line.split()
            entries[fields[-1].removeprefix(".")] = fields[0]
        self.assertEqual(entries.get("/usr/bin/kvstore"), "-rwxr-xr-x")
        self.assertEqual(entries.get("/etc/kvstore/config.toml"), "-rw-r-----")
        self.assertEqual(entries.get("/usr/lib/systemd/system/kvstore.service"), "-rw-r--r--")
        for name, source in (("etc/kvstore/config.toml", "config.example.toml"),
                             ("usr/lib/systemd/system/kvstore.service",
                              "packaging/kvstore.service")):
            with open(os.path.join(self.root, name)) as a, open(os.path.join(REPO, source)) as b:
                self.assertEqual(a.read(), b.read(), name)
        with open(os.path.join(self.control, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/kvstore/config.toml"])
        for script in ("postinst", "prerm", "postrm"):
            self.assertTrue(os.access(os.path.join(self.control, script), os.X_OK), script)

    def test_dependencies_are_the_runtime_libraries(self):
        depends = [d.split()[0] for d in dpkg_deb("-f", self.deb, "Depends").split(",")]
        for package in ("adduser", "libc6", "libstdc++6", "libssl3", "libmariadb3"):
            self.assertIn(package, depends)
        self.assertEqual(dpkg_deb("-f", self.deb, "Package").strip(), "kvstore")

    def test_packaged_binary_runs_and_reads_the_packaged_config(self):
        binary = os.path.join(self.root, "usr/bin/kvstore")
        usage = subprocess.run([binary, "-h"], capture_output=True, text=True, timeout=30)
        self.assertEqual(usage.returncode, 0)
        self.assertIn("config file path", usage.stderr)
        # The example parses; it only lacks the keys an operator must fill in.
        run = subprocess.run([binary, "-c", os.path.join(self.root, "etc/kvstore/config.toml")],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertIn("[crypto] aes_key", run.stderr)

    def test_unit_waits_for_the_database_and_never_restarts_a_configuration_error(self):
        binary = os.path.join(self.root, "usr/bin/kvstore")
        with open(os.path.join(self.root, "usr/lib/systemd/system/kvstore.service")) as f:
            unit = dict(line.split("=", 1) for line in f.read().splitlines()
                        if "=" in line and not line.startswith("#"))
        # A simple service counts as started once forked: no start time-out ends the wait.
        self.assertEqual(unit["Type"], "simple")
        self.assertEqual(unit["Restart"], "on-failure")
        self.assertEqual(unit["StartLimitIntervalSec"], "0")
        self.assertIn("2", unit["RestartPreventExitStatus"].split())
        name, value = unit["Environment"].split("=", 1)
        env = dict(os.environ, **{name: value})
        keys = '[crypto]\njwt_secret = "s"\naes_key = "' + "k" * 32 + '"\n'
        with tempfile.TemporaryDirectory() as d:
            config = os.path.join(d, "config.toml")
            # The unit's wait is a value the binary takes, and a configuration error still ends
            # the start at once, with the status the unit never restarts.
            with open(config, "w") as f:
                f.write(keys)
            run = subprocess.run([binary, "-c", config], capture_output=True, text=True,
                                 timeout=30, env=env)
            self.assertEqual(run.returncode, 2, run.stderr)
            self.assertIn("[mysql] port 0 is not a TCP port", run.stderr)
            # A database that cannot be reached is waited for instead.
            with open(config, "a") as f:
                f.write('[mysql]\nhost = "127.0.0.1"\nport = 1\nuser = "u"\n')
            process = subprocess.Popen([binary, "-c", config], stderr=subprocess.PIPE,
                                       text=True, env=env)
            guard = threading.Timer(30, process.kill)
            guard.start()
            try:
                self.assertIn("database not reachable, retrying", process.stderr.readline())
                self.assertIsNone(process.poll())
            finally:
                guard.cancel()
                process.terminate()
                process.wait()
                process.stderr.close()

    def test_remove_stops_the_service_and_purge_leaves_nothing_of_the_package(self):
        out = in_sandbox(self.deb, REMOVE_AND_PURGE)
        facts = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        self.assertEqual(facts["installed_user"],
                         "kvstore service (created by the kvstore package)")
        self.assertEqual(facts["installed_modes"], "root:kvstore 750 root:kvstore 640")
        # An upgrade restarts the service (deb-systemd-invoke leaves a disabled one alone).
        self.assertEqual(facts["upgrade_calls"], "systemctl --system daemon-reload,"
                                                 "deb-systemd-invoke restart kvstore.service")
        # Removal: stopped first, then systemd reloads; configuration, user and the enable stay
        # for a reinstall, as Debian keeps them.
        self.assertEqual(facts["remove_calls"],
                         "deb-systemd-invoke stop kvstore.service,"
                         "systemctl --system daemon-reload")
        self.assertEqual(facts["removed_left"], "config user group link")
        # Purge: the user, its group, /etc/kvstore and the link of the enable are gone.
        self.assertEqual(facts["purged_left"], "")
        # A user made by hand and a file an administrator added are not the package's to remove.
        self.assertEqual(facts["foreign_left"], "file user group")


# Installs, upgrades (the same version again), removes and purges the package; then installs and
# purges it once more with a user kvstore made beforehand and a file added to /etc/kvstore.
# systemctl and deb-systemd-invoke are stand-ins that note their arguments, and
# /run/systemd/system says systemd runs.
REMOVE_AND_PURGE = r"""
set -eu
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
mkdir -p /run/systemd/system /usr/local/bin
for tool in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>/tmp/calls\n' "$tool" >/usr/local/bin/$tool
  chmod 755 /usr/local/bin/$tool
done
wants=/etc/systemd/system/multi-user.target.wants
left() {
  what=""
  [ -e /etc/kvstore/config.toml ] && what="$what config"
  [ -e /etc/kvstore/tls.pem ] && what="$what file"
  [ -d /etc/kvstore ] && [ -z "$what" ] && what="dir"
  getent passwd kvstore >/dev/null && what="$what user"
  getent group kvstore >/dev/null && what="$what group"
  [ -L $wants/kvstore.service ] && what="$what link"
  echo "$1=${what# }"
}

dpkg -i /tmp/kvstore.deb >/tmp/dpkg.log 2>&1
echo "installed_user=$(getent passwd kvstore | cut -d: -f5 | cut -d, -f1)"
echo "installed_modes=$(stat -c '%U:%G %a' /etc/kvstore /etc/kvstore/config.toml | paste -sd' ')"
mkdir -p $wants
ln -s /usr/lib/systemd/system/kvstore.service $wants/kvstore.service
: >/tmp/calls
dpkg -i /tmp/kvstore.deb >>/tmp/dpkg.log 2>&1
echo "upgrade_calls=$(paste -sd, /tmp/calls)"
: >/tmp/calls
dpkg -r kvstore >>/tmp/dpkg.log 2>&1
echo "remove_calls=$(paste -sd, /tmp/calls)"
[ ! -e /usr/bin/kvstore ]
left removed_left
dpkg -P kvstore >>/tmp/dpkg.log 2>&1
left purged_left

adduser --system --group --no-create-home --quiet kvstore
dpkg -i /tmp/kvstore.deb >>/tmp/dpkg.log 2>&1
echo secret >/etc/kvstore/tls.pem
dpkg -P kvstore >>/tmp/dpkg.log 2>&1
left foreign_left
"""


def in_sandbox(deb, script):
    """Runs `script` as root in a throwaway copy of this machine: a mount namespace of its own
    with an overlay of / on a tmpfs, chrooted into, with the package at /tmp/kvstore.deb. Nothing
    it does reaches the machine. Skips the test where that cannot be made."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("installing the package in a sandbox needs root")
    setup = r"""
set -eu
t=$3
mount -t tmpfs tmpfs "$t"
mkdir "$t/upper" "$t/work" "$t/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$t/upper,workdir=$t/work" "$t/root" || exit 99
mount --rbind /dev "$t/root/dev"
mount -t proc proc "$t/root/proc"
mkdir -p "$t/root/tmp"
cp "$1" "$t/root/tmp/kvstore.deb"
exec chroot "$t/root" /bin/sh -c "$2"
"""
    with tempfile.TemporaryDirectory(prefix="kvstore-sandbox-") as mount_point:
        run = subprocess.run(["unshare", "--mount", "--fork", "sh", "-c", setup, "sandbox", deb,
                              script, mount_point], capture_output=True, text=True, timeout=300)
    if run.returncode == 99:
        raise unittest.SkipTest("no overlay mount here: " + run.stderr)
    if run.returncode != 0:
        raise AssertionError(f"sandbox script failed ({run.returncode}): {run.stdout}{run.stderr}")
    return run.stdout


if __name__ == "__main__":
    unittest.main()
