"""kvstore -c NEW -rekey-from OLD: every stored value re-encrypted from OLD's aes_key to NEW's.

The values are checked with an independent AES (python3-cryptography), strictly: PKCS#7 padding
of 1 to 16 bytes that all hold their count, and UTF-8 text.
"""
import base64
import json
import os
import random
import re
import subprocess
import tempfile
import time
import unittest
import uuid

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import harness
import tokens
from service import AES_KEY, Service, mysql_settings, require_mysql

NEW_KEY = "ZYXWVUTSRQPONMLKJIHGFEDCBA987654"
# Texts found by search for these two keys: the stored text of the first under AES_KEY also
# decrypts strictly under NEW_KEY, and that of the second under NEW_KEY also under AES_KEY. A text
# alone cannot say which key such a value is under.
UNDER_BOTH_BEFORE = "amb-1237653"
UNDER_BOTH_AFTER = "amb-2276890"


def encrypt(key, value):
    data = value.encode()
    pad = 16 - len(data) % 16
    k = key.encode()
    e = Cipher(algorithms.AES(k), modes.CBC(k[:16])).encryptor()
    return base64.b64encode(e.update(data + bytes([pad]) * pad) + e.finalize()).decode()


def strict_decrypt(key, stored):
    """The value, or None when the text does not decrypt strictly under key."""
    try:
        data = base64.b64decode(stored, validate=True)
    except ValueError:
        return None
    if not data or len(data) % 16:
        return None
    k = key.encode()
    d = Cipher(algorithms.AES(k), modes.CBC(k[:16])).decryptor()
    plain = d.update(data) + d.finalize()
    pad = plain[-1]
    if not 1 <= pad <= 16 or plain[-pad:] != bytes([pad]) * pad:
        return None
    try:
        return plain[:-pad].decode("utf-8")
    except UnicodeDecodeError:
        return None


class Rekey:
    """Config files for one service's database under the old and the new key."""

    def __init__(self, test, service):
        self.dir = tempfile.TemporaryDirectory(prefix="kvstore-rekey-")
        test.addCleanup(self.dir.cleanup)
        self.old = self.write("old.toml", service.config_text())
        self.new = self.write("new.toml", service.config_text().replace(AES_KEY, NEW_KEY))

    def write(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def args(self, *extra):
        return [harness.binary(), "-c", self.new, "-rekey-from", self.old, *extra]

    def run(self, *extra):
        done = subprocess.run(self.args(*extra), capture_output=True, timeout=120,
                              env=dict(os.environ, TZ="UTC"))
        return done.returncode, done.stderr.decode("utf-8", "replace")


def insert_rows(service, values):
    """Rows written straight into the table, values as given; returns their ids in order."""
    tag = uuid.uuid4().hex[:8]
    rows = ",".join(
        f"('bulk-{tag}','k{i}','{v}','p','{tag}-{i}')" for i, v in enumerate(values))
    statement = ("INSERT INTO kv_storage (uid,`key`,value,platform,platform_id) VALUES " + rows +
                 ";\nSELECT id FROM kv_storage WHERE uid='bulk-" + tag + "' ORDER BY id;")
    m = service.mysql_server or mysql_settings()
    out = subprocess.run(
        ["mariadb", "-h", m["host"], "-P", str(m["port"]), "-u", m["user"], "-p" + m["password"],
         "--batch", "--skip-column-names", service.database],
        input=statement, check=True, capture_output=True, text=True, timeout=60).stdout
    return [int(line) for line in out.split()]


def summary(stderr):
    """The fields of the last line of the command's output."""
    line = stderr.strip().splitlines()[-1]
    return {k: v.strip('"') for k, v in re.findall(r'(\w+)=("[^"]*"|\S+)', line)}


def stored(service):
    return {int(i): v for i, v in service.sql("SELECT id, value FROM kv_storage")}


@require_mysql
class RowLock:
    """Holds a lock on one row of kv_storage in a transaction of its own while in use."""

    def __init__(self, service, row_id):
        m = service.mysql_server or mysql_settings()
        self.client = subprocess.Popen(
            ["mariadb", "-h", m["host"], "-P", str(m["port"]), "-u", m["user"],
             "-p" + m["password"], "--batch", "--skip-column-names", "--unbuffered",
             service.database],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.row_id = row_id

    def __enter__(self):
        self.client.stdin.write("START TRANSACTION;\n"
                                f"SELECT id FROM kv_storage WHERE id = {self.row_id} FOR UPDATE;\n")
        self.client.stdin.flush()
        # The row comes back once the lock is held.
        assert self.client.stdout.readline().strip() == str(self.row_id)
        return self

    def __exit__(self, *exc):
        self.client.stdin.write("ROLLBACK;\n")
        self.client.stdin.close()
        self.client.wait(timeout=30)


def wait_for_lock_wait(service, process):
    """Returns once the rekey's read of a batch has waited half a second, which a batch that is
    not held up by a locked row never takes; fails if `process` ends first. (The test's database
    user sees its own sessions in the process list, but not InnoDB's lock tables.)"""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise AssertionError("the rekey ended before it met the locked row")
        waiting = service.sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                              "WHERE ID <> CONNECTION_ID() AND TIME_MS >= 500 "
                              "AND INFO LIKE '%kv_storage%FOR UPDATE%'")[0][0]
        if waiting != "0":
            return
        time.sleep(0.05)
    raise AssertionError("the rekey never waited for the locked row")


class RekeyTest(unittest.TestCase):
    def post(self, service, uid, endpoint, key, value):
        headers = tokens.bearer(tokens.signed(uid=uid, platformId=uuid.uuid4().hex))
        body = json.dumps({"key": key, "value": value}, ensure_ascii=False)
        r = service.request("POST", "/api/v1/storage/" + endpoint, body, headers)
        self.assertEqual(json.loads(r.body)["success"], True)

    def get(self, service, uid, key):
        headers = tokens.bearer(tokens.signed(uid=uid))
        r = service.request("GET", "/api/v1/storage/get?key=" + key, headers=headers)
        return json.loads(r.body)["value"]

    def test_values_stored_through_the_service_read_back_under_the_new_key(self):
        values = {"empty": "", "short": "v", "fifteen": "x" * 15, "sixteen": "y" * 16,
                  "longest": "z" * 175, "text": "日本語 <b> & \"q\" ☃", "both-before":
                  UNDER_BOTH_BEFORE, "both-after": UNDER_BOTH_AFTER}
        with Service() as svc:
            for key, value in values.items():
                self.post(svc, "alice", "set", key, value)
            self.post(svc, "alice", "set", "cleared", "gone")
            self.post(svc, "alice", "del", "cleared", "")
            self.post(svc, "bob", "set", "hidden", "soft-deleted value")
            svc.sql("UPDATE kv_storage SET deleted_at = NOW(3) WHERE uid = 'bob'")
            # More rows than one batch holds.
            bulk = [f"bulk value {i}" for i in range(1200)]
            bulk_ids = insert_rows(svc, [encrypt(AES_KEY, v) for v in bulk])
            svc.stop()
            before = stored(svc)
            rekey = Rekey(self, svc)

            status, err = rekey.run("-rekey-check")
            self.assertEqual(status, 0, err)
            self.assertIn('msg="rekey check', err)
            self.assertEqual(stored(svc), before, "the check changes nothing")

            status, err = rekey.run()
            self.assertEqual(status, 0, err)
            self.assertIn("every kvstore instance must be stopped first", err.splitlines()[0])
            fields = summary(err)
            self.assertEqual(fields["msg"], "rekey done")
            self.assertEqual((fields["rows"], fields["empty"], fields["undecryptable"]),
                             (str(len(before)), "1", "0"))
            after = stored(svc)
            self.assertEqual(after.keys(), before.keys())
            for row_id, text in before.items():
                if text == "":
                    self.assertEqual(after[row_id], "")
                    continue
                self.assertEqual(strict_decrypt(NEW_KEY, after[row_id]),
                                 strict_decrypt(AES_KEY, text), row_id)
            for row_id, value in zip(bulk_ids, bulk):
                self.assertEqual(after[row_id], encrypt(NEW_KEY, value))
            hidden = svc.sql("SELECT value FROM kv_storage WHERE uid = 'bob'")[0][0]
            self.assertEqual(strict_decrypt(NEW_KEY, hidden), "soft-deleted value")

            # A rerun after the end finds everything done, the value whose new text also
            # decrypts under the old key included: nothing is encrypted twice.
            status, err = rekey.run()
            self.assertEqual(status, 0, err)
            self.assertEqual(summary(err)["rekeyed"], "0")
            self.assertEqual(stored(svc), after)

            # Under the old key now only the value whose text decrypts under both does.
            status, err = rekey.run("-rekey-check")
            self.assertEqual(status, 1, err)
            self.assertEqual(summary(err)["undecryptable"], str(len(before) - 2))

            restarted = Service(aes_key=NEW_KEY)
            restarted.database = svc.database
            restarted.start()
            try:
                for key, value in values.items():
                    self.assertEqual(self.get(restarted, "alice", key), value, key)
                self.assertEqual(self.get(restarted, "alice", "cleared"), "")
            finally:
                restarted.stop()

    def test_killed_at_random_points_a_rerun_finishes(self):
        seed = random.randrange(1 << 30)
        rng = random.Random(seed)
        with Service() as svc:
            svc.stop()
            values = [f"value {i} " + "x" * (i % 90) for i in range(20000)]
            ids = insert_rows(svc, [encrypt(AES_KEY, v) if i % 50 else ""
                                    for i, v in enumerate(values)])
            expected = {row_id: (v if i % 50 else "") for i, (row_id, v) in
                        enumerate(zip(ids, values))}
            rekey = Rekey(self, svc)
            kills = 0
            while kills < 8:
                process = subprocess.Popen(rekey.args(), stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)
                if kills == 0:
                    # The first kill lands for certain, however fast the machine: inside the
                    # batch that meets a row another transaction holds, at a random place.
                    with RowLock(svc, rng.choice(ids[len(ids) // 4:])):
                        wait_for_lock_wait(svc, process)
                        process.kill()
                else:
                    time.sleep(rng.uniform(0.0, 0.6))
                    if process.poll() is not None:
                        break
                    process.kill()
                process.wait()
                kills += 1
                # After any kill every value is whole, under exactly one of the keys.
                for row_id, text in stored(svc).items():
                    if expected[row_id] == "":
                        self.assertEqual(text, "", (seed, row_id))
                        continue
                    old = strict_decrypt(AES_KEY, text)
                    new = strict_decrypt(NEW_KEY, text)
                    self.assertIn(expected[row_id], (old, new), (seed, row_id))
            self.assertGreater(kills, 0, f"seed {seed}: the first run ended before a kill")
            status, err = rekey.run()
            self.assertEqual(status, 0, f"seed {seed}: {err}")
            final = stored(svc)
            for row_id, value in expected.items():
                self.assertEqual(final[row_id], encrypt(NEW_KEY, value) if value else "",
                                 (seed, row_id))

    def test_values_under_neither_key_are_listed_and_left_alone(self):
        with Service() as svc:
            svc.stop()
            texts = [encrypt(AES_KEY, "fine"), "not base64!", encrypt("k" * 32, "third key"),
                     encrypt(AES_KEY, "also fine"), base64.b64encode(b"x" * 15).decode()]
            ids = insert_rows(svc, texts)
            bad = [ids[1], ids[2], ids[4]]
            rekey = Rekey(self, svc)

            status, err = rekey.run("-rekey-check")
            self.assertEqual(status, 1, err)
            fields = summary(err)
            self.assertEqual((fields["undecryptable"], fields["ids"]),
                             ("3", ",".join(map(str, bad))))

            status, err = rekey.run()
            self.assertEqual(status, 1, err)
            fields = summary(err)
            self.assertEqual((fields["level"], fields["rekeyed"], fields["ids"]),
                             ("error", "2", ",".join(map(str, bad))))
            after = stored(svc)
            for row_id, text in zip(ids, texts):
                if row_id in bad:
                    self.assertEqual(after[row_id], text)
            self.assertEqual(after[ids[0]], encrypt(NEW_KEY, "fine"))
            self.assertEqual(after[ids[3]], encrypt(NEW_KEY, "also fine"))

    def test_configuration_errors_end_with_status_2(self):
        with Service() as svc:
            svc.stop()
            rekey = Rekey(self, svc)
            short = rekey.write("short.toml", svc.config_text().replace(AES_KEY, AES_KEY[:31]))
            cases = [
                ("old key too short", ["-c", rekey.new, "-rekey-from", short],
                 short + ": [crypto] aes_key must be exactly 32 bytes long"),
                ("new key too short", ["-c", short, "-rekey-from", rekey.old],
                 short + ": [crypto] aes_key must be exactly 32 bytes long"),
                ("old file missing", ["-c", rekey.new, "-rekey-from", "/nonexistent.toml"],
                 "no such file or directory"),
                ("the same key twice", ["-c", rekey.old, "-rekey-from", rekey.old],
                 "both files hold the same [crypto] aes_key"),
                ("check without a source", ["-c", rekey.new, "-rekey-check"],
                 "flag -rekey-check needs -rekey-from"),
            ]
            for name, args, message in cases:
                with self.subTest(name):
                    done = subprocess.run([harness.binary(), *args], capture_output=True,
                                          timeout=60)
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertIn(message, done.stderr.decode())

            # A rekey to a third key, killed on the way, must be finished before another
            # starts: its done part is under a key the other does not know.
            insert_rows(svc, [encrypt(AES_KEY, "v")])
            svc.sql("CREATE TABLE kv_rekey (id tinyint NOT NULL PRIMARY KEY, old_key_check "
                    "char(64) NOT NULL, new_key_check char(64) NOT NULL, done_through bigint NOT "
                    "NULL, finished tinyint NOT NULL, updated_at datetime NULL)")
            svc.sql(f"INSERT INTO kv_rekey VALUES (1, '{'a' * 64}', '{'b' * 64}', 7, 0, NULL)")
            status, err = rekey.run()
            self.assertEqual(status, 2, err)
            self.assertIn("unfinished rekey between two other keys (done through id 7)", err)
            self.assertEqual(strict_decrypt(AES_KEY, stored(svc).popitem()[1]), "v")


if __name__ == "__main__":
    unittest.main()
