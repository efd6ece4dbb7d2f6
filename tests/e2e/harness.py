"""Runs the real kvstore binary as a process.

The binary's path comes from KVSTORE_BINARY, which CTest sets. run() starts it in a fresh
temporary directory, so a relative -c path (and the default config.toml) is read from there.
"""
import collections
import os
import subprocess
import tempfile

Completed = collections.namedtuple("Completed", "status stdout stderr")

TIMEOUT_SECONDS = 30


def binary():
    path = os.environ.get("KVSTORE_BINARY")
    if not path:
        raise RuntimeError("KVSTORE_BINARY is not set (run the tests through ctest)")
    return path


def run(args, files=None, argv0=None, env=None):
    """Runs the binary with `args` in a temporary working directory.

    files maps names (relative to that directory) to their contents, str or bytes; a name ending
    in "/" makes a directory. argv0 replaces the program name the process receives. Returns
    Completed(status, stdout, stderr) with the streams decoded as UTF-8.
    """
    with tempfile.TemporaryDirectory(prefix="kvstore-e2e-") as workdir:
        for name, content in (files or {}).items():
            path = os.path.join(workdir, name)
            if name.endswith("/"):
                os.makedirs(path, exist_ok=True)
                continue
            with open(path, "wb") as f:
                f.write(content.encode() if isinstance(content, str) else content)
        done = subprocess.run(
            [argv0 or binary(), *args], executable=binary(), cwd=workdir,
            env=dict(os.environ, TZ="UTC", **(env or {})), capture_output=True,
            timeout=TIMEOUT_SECONDS)
        return Completed(done.returncode, done.stdout.decode("utf-8", "replace"),
                         done.stderr.decode("utf-8", "replace"))
