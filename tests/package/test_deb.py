"""Builds the Debian package with CPack and checks what it holds and what it depends on."""
import glob
import os
import subprocess
import tempfile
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
        self.assertTrue(os.access(os.path.join(self.control, "postinst"), os.X_OK))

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


if __name__ == "__main__":
    unittest.main()
