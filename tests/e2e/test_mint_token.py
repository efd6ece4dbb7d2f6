"""scripts/mint-token.py: reads the config as the service does and runs with Debian's python."""
import os
import subprocess
import tempfile
import unittest

from service import JWT_SECRET, Service, require_mysql

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(REPO, "scripts", "mint-token.py")


@require_mysql
class MintTokenTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service().__enter__()
        cls.addClassCleanup(cls.service.__exit__, None, None, None)
        cls.dir = tempfile.TemporaryDirectory(prefix="kvstore-mint-")
        cls.addClassCleanup(cls.dir.cleanup)
        # A python3 first on PATH that is not Debian's: the script must not run under it.
        fake = os.path.join(cls.dir.name, "python3")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\nexit 97\n")
        os.chmod(fake, 0o755)

    def mint(self, config_text):
        path = os.path.join(self.dir.name, "config.toml")
        with open(path, "w") as f:
            f.write(config_text)
        env = dict(os.environ, PATH=self.dir.name + os.pathsep + os.environ.get("PATH", ""))
        done = subprocess.run([SCRIPT, "-c", path], capture_output=True, text=True, env=env,
                              timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.strip()

    def accepted(self, token):
        r = self.service.request("GET", "/api/v1/storage/get?key=k",
                                 headers={"Authorization": "Bearer " + token})
        return r.body == b'{"success":true,"value":""}'

    def test_keys_match_like_the_service(self):
        other = "not-the-service-secret"
        cases = [
            ("exact", f'[crypto]\njwt_secret = "{JWT_SECRET}"\n', True),
            ("letter case", f'[CRYPTO]\nJwt_Secret = "{JWT_SECRET}"\n', True),
            ("exact key wins wherever it stands",
             f'[crypto]\njwt_secret = "{JWT_SECRET}"\nJWT_SECRET = "{other}"\n', True),
            ("exact table applied last",
             f'[crypto]\njwt_secret = "{JWT_SECRET}"\n[Crypto]\njwt_secret = "{other}"\n', True),
            ("last inexact key wins",
             f'[crypto]\nJWT_SECRET = "{other}"\nJwt_Secret = "{JWT_SECRET}"\n', True),
            ("another secret", f'[crypto]\njwt_secret = "{other}"\n', False),
        ]
        for name, text, expected in cases:
            self.assertEqual(self.accepted(self.mint(text)), expected, name)


if __name__ == "__main__":
    unittest.main()
