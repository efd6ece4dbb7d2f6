"""Several kvstore instances, each on its own node of a three-node Galera cluster.

The cluster is made by scripts/cluster.sh under KVSTORE_CLUSTER_DIR (set by CTest) and stopped at
the end; every test works in a database of its own. Loads are bounded in count, and every wait
is for a state (a reply, a line, a server status), bounded so that a fault fails the test.
"""
import json
import os
import signal
import subprocess
import threading
import time
import unittest
import uuid

import test_rekey
import tokens
from service import AES_KEY, Service

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CLUSTER = os.path.join(ROOT, "scripts", "cluster.sh")
NODES = 3
SUCCESS_PREFIX = b'{"success":true,'
FAILURE = b'{"success":false,"value":""}'


def wait_until(condition, what, seconds=120):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class Cluster:
    def __init__(self, directory):
        self.dir = directory
        self.ports = [int(p) for p in subprocess.run(
            [CLUSTER, "start", directory, str(NODES)], check=True, capture_output=True,
            text=True, timeout=900).stdout.split()]
        with open(os.path.join(directory, "password")) as f:
            self.password = f.read().strip()
        # Index NODES in `ports`: HAProxy in front of all nodes.
        self.ports.append(int(subprocess.run(
            [CLUSTER, "balancer", directory], check=True, capture_output=True, text=True,
            timeout=60).stdout))

    def stop(self):
        subprocess.run([CLUSTER, "stop", self.dir], check=True, timeout=300)

    def client(self, node, *extra):
        return ["mariadb", "--no-defaults", "-h", "127.0.0.1", "-P", str(self.ports[node]),
                "-u", "kvstore", "-p" + self.password, "--batch", "--skip-column-names",
                "--default-character-set=utf8mb4", *extra]

    def sql(self, node, statement, database=None):
        out = subprocess.run(self.client(node, *([database] if database else []), "-e", statement),
                             check=True, capture_output=True, text=True, timeout=120).stdout
        return [line.split("\t") for line in out.splitlines()]

    def status(self, node, name):
        rows = self.sql(node, f"SHOW STATUS LIKE '{name}'")
        return rows[0][1] if rows else None

    def pid(self, node):
        with open(os.path.join(self.dir, f"node{node + 1}", "mysqld.pid")) as f:
            return int(f.read())

    def start_node(self, node):
        subprocess.run([CLUSTER, "start-node", self.dir, str(node + 1)], check=True,
                       capture_output=True, timeout=900)


class Session:
    """One client connection kept open, for locks that must outlive a statement. Each call
    waits for its own marker line: the server has run the statement when the marker is back."""

    def __init__(self, cluster, node):
        self.process = subprocess.Popen(cluster.client(node, "--unbuffered"), text=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def run(self, statement):
        marker = "done-" + uuid.uuid4().hex
        self.process.stdin.write(f"{statement};\nSELECT '{marker}';\n")
        self.process.stdin.flush()
        for line in self.process.stdout:
            if line.strip() == marker:
                return
        raise AssertionError(f"session ended during {statement}")

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)
        self.process.stdout.close()


class Instance(Service):
    """A kvstore process on one node, in the test's database; no database of its own."""

    def __init__(self, cluster, node, database, causal_reads=True):
        super().__init__(
            mysql_overrides={"host": "127.0.0.1", "port": cluster.ports[node], "user": "kvstore",
                             "password": cluster.password, "database": database},
            extra_mysql="causal_reads = true" if causal_reads else "")

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def set(self, user, key, value):
        body = json.dumps({"key": key, "value": value})
        return self.request("POST", "/api/v1/storage/set", body, tokens.bearer(
            tokens.signed(uid=user, platformId="p-" + user))).body

    def get(self, user, key):
        r = self.request("GET", f"/api/v1/storage/get?key={key}",
                         headers=tokens.bearer(tokens.signed(uid=user, platformId="p-" + user)))
        return json.loads(r.body)


def ok(value):
    return {"success": True, "value": value}


class ClusterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cluster = Cluster(os.environ["KVSTORE_CLUSTER_DIR"])

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()

    def setUp(self):
        self.database = "cl_" + uuid.uuid4().hex[:12]
        self.cluster.sql(0, f"CREATE DATABASE `{self.database}`")
        self.instances = []

    def tearDown(self):
        for instance in self.instances:
            instance.__exit__(None, None, None)
        self.cluster.sql(0, f"DROP DATABASE IF EXISTS `{self.database}`")

    def instance(self, node, causal_reads=True):
        started = Instance(self.cluster, node, self.database, causal_reads).__enter__()
        self.instances.append(started)
        return started

    def test_a_set_through_one_instance_is_read_through_every_other_and_the_balancer(self):
        first, second, third = (self.instance(n) for n in range(NODES))
        self.assertEqual(first.set("u1", "k", "from node 1"), b'{"success":true,"value":"from node 1"}')
        for instance in (second, third, first):
            self.assertEqual(instance.get("u1", "k"), ok("from node 1"))
        self.assertEqual(third.set("u1", "k", "from node 3"), b'{"success":true,"value":"from node 3"}')
        self.assertEqual(first.get("u1", "k"), ok("from node 3"))
        balanced = self.instance(NODES)
        self.assertEqual(balanced.get("u1", "k"), ok("from node 3"))
        self.assertEqual(balanced.set("u2", "k", "through the balancer"),
                         b'{"success":true,"value":"through the balancer"}')
        for instance in (first, second, third):
            self.assertEqual(instance.get("u2", "k"), ok("through the balancer"))
        for instance in (first, second, third, balanced):
            self.assertNotIn("causal_reads has no effect", instance.read_stderr())

    def test_instances_starting_together_against_an_empty_database_all_come_up(self):
        for round_ in range(3):
            database = f"{self.database}_{round_}"
            self.cluster.sql(0, f"CREATE DATABASE `{database}`")
            try:
                starting = [Instance(self.cluster, i % NODES, database) for i in range(6)]
                errors = []

                def start(instance):
                    try:
                        instance.start()
                    except AssertionError as e:
                        errors.append(str(e))

                threads = [threading.Thread(target=start, args=(s,)) for s in starting]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                for instance in starting:
                    instance.stop()
                self.assertEqual(errors, [], f"round {round_}")
            finally:
                self.cluster.sql(0, f"DROP DATABASE IF EXISTS `{database}`")

    def test_causal_reads_wait_for_a_lagging_node(self):
        writer = self.instance(0)
        causal = self.instance(1)
        plain = self.instance(1, causal_reads=False)
        self.assertEqual(writer.set("u1", "k", "old")[:len(SUCCESS_PREFIX)], SUCCESS_PREFIX)
        self.assertEqual(causal.get("u1", "k"), ok("old"))
        # A client holding the global read lock on node 2 pauses its applier: node 2 lags.
        lock = Session(self.cluster, 1)
        lock.run("FLUSH TABLES WITH READ LOCK")
        try:
            self.assertEqual(writer.set("u1", "k", "new")[:len(SUCCESS_PREFIX)], SUCCESS_PREFIX)
            # Without the setting node 2 answers from what it has applied.
            self.assertEqual(plain.get("u1", "k"), ok("old"))
            answer = {}
            reader = threading.Thread(target=lambda: answer.update(causal.get("u1", "k")))
            reader.start()
            # The causal read is on node 2, waiting for the applier.
            wait_until(lambda: self.cluster.sql(
                1, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = "
                   f"'{self.database}' AND INFO LIKE 'SELECT * FROM `kv_storage`%'")[0][0] == "1",
                "the causal read to wait on node 2")
        finally:
            lock.run("UNLOCK TABLES")
            lock.close()
        reader.join(timeout=120)
        self.assertEqual(answer, ok("new"))

    def test_conflicting_sets_through_two_nodes(self):
        instances = [self.instance(0), self.instance(1)]
        self.assertEqual(instances[0].set("u1", "k", "start")[:len(SUCCESS_PREFIX)], SUCCESS_PREFIX)
        self.assertEqual(instances[1].set("u2", "other", "kept")[:len(SUCCESS_PREFIX)],
                         SUCCESS_PREFIX)
        # Sets of one row through two nodes at the same moment: both replicate before either
        # node has applied the other's, and certification lets one commit. Rounds until the
        # first conflict, bounded.
        failures = [0, 0]
        winner = None
        for round_ in range(300):
            start = threading.Barrier(2)
            answers = [None, None]

            def send(n):
                start.wait()
                answers[n] = instances[n].set("u1", "k", f"round {round_} node {n + 1}")

            threads = [threading.Thread(target=send, args=(n,)) for n in (0, 1)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            for n in (0, 1):
                if answers[n] == FAILURE:
                    failures[n] += 1
                else:
                    self.assertEqual(answers[n], json.dumps(
                        {"success": True, "value": f"round {round_} node {n + 1}"},
                        separators=(",", ":")).encode())
            if sum(failures) > 0:
                self.assertEqual(sum(failures), 1, answers)
                winner = f"round {round_} node {2 if failures[0] else 1}"
                break
        self.assertIsNotNone(winner, "no conflict in 300 rounds of simultaneous sets")
        # The loser answered the failure body and logged it once; the row holds the winner's
        # value and nothing else was lost.
        for n in (0, 1):
            log = instances[n].wait_for_stderr('msg="set value error"') if failures[n] else \
                instances[n].read_stderr()
            self.assertEqual(log.count('msg="set value error"'), failures[n], log)
            if failures[n]:
                self.assertIn("Error 1213 (40001)", log)
        for instance in instances:
            self.assertEqual(instance.get("u1", "k"), ok(winner))
            self.assertEqual(instance.get("u2", "other"), ok("kept"))
        # The losing connection was fine: it stays pooled and serves the next calls.
        for n in (0, 1):
            self.assertEqual(instances[n].set("u1", "k", "later")[:len(SUCCESS_PREFIX)],
                             SUCCESS_PREFIX)
            self.assertNotIn("discarding broken connection", instances[n].read_stderr())

    def test_rekey_on_a_node_retries_the_batches_that_lose_certification(self):
        self.instance(0).stop()
        values = {f"u{i}": f"cluster value {i}" for i in range(20000)}
        rows = ",".join(f"('{u}','k','{test_rekey.encrypt(AES_KEY, v)}','p','{u}')"
                        for u, v in values.items())
        subprocess.run(self.cluster.client(0, self.database),
                       input=f"INSERT INTO kv_storage (uid,`key`,value,platform,platform_id) "
                             f"VALUES {rows};", check=True, text=True, timeout=120)
        # Writes to another column of the first row after the recorded progress, through node 2:
        # that row is in the batch the rekey works on, so the batch on node 1 loses (1213) when
        # the write is certified first. One at a time, each awaited, until the first retry, so
        # that the retried batch can go through; those that lose instead are dropped (--force).
        writer = subprocess.Popen(
            self.cluster.client(1, self.database, "--unbuffered", "--force"), text=True,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        stop = threading.Event()

        def write():
            while not stop.is_set():
                writer.stdin.write(
                    "UPDATE kv_storage SET updated_at = NOW(6) WHERE id > (SELECT "
                    "COALESCE(MAX(done_through), 0) FROM kv_rekey) ORDER BY id LIMIT 1; "
                    "SELECT 'written';\n")
                writer.stdin.flush()
                if writer.stdout.readline().strip() != "written":
                    return

        thread = threading.Thread(target=write)
        thread.start()
        rekey = test_rekey.Rekey(self, self.instances[0])
        process = subprocess.Popen(rekey.args(), stderr=subprocess.PIPE, text=True)
        retried = []
        try:
            for line in process.stderr:
                if 'msg="rekey batch retried"' in line:
                    retried.append(line)
                    stop.set()
            status = process.wait(timeout=300)
            process.stderr.close()
        finally:
            stop.set()
            thread.join()
            writer.stdin.close()
            writer.wait(timeout=120)
            writer.stdout.close()
        self.assertEqual(status, 0)
        self.assertTrue(retried, "no batch lost certification")
        self.assertIn("Error 1213", retried[0])
        stored = self.cluster.sql(
            2, "SET SESSION wsrep_sync_wait = 1; SELECT uid, value FROM kv_storage",
            self.database)
        self.assertEqual(len(stored), len(values))
        for uid, text in stored:
            self.assertEqual(text, test_rekey.encrypt(test_rekey.NEW_KEY, values[uid]), uid)

    def test_zz_a_killed_node_loses_no_acknowledged_set_and_rejoins(self):
        instances = [self.instance(n) for n in range(NODES)]
        killed = 1
        # One user per set: a user's platform identity is unique to one row.
        acknowledged = {}  # user -> value answered success
        lock = threading.Lock()
        enough_before_kill = threading.Event()

        def load(instance, name, count):
            for i in range(count):
                key, value = f"{name}-{i}", f"value-{name}-{i}"
                try:
                    body = instance.set(key, "k", value)
                except OSError:
                    continue
                if body.startswith(SUCCESS_PREFIX):
                    with lock:
                        acknowledged[key] = value
                        if len(acknowledged) >= 60:
                            enough_before_kill.set()

        threads = [threading.Thread(target=load, args=(instances[n], f"n{n}-t{t}", 150))
                   for n in range(NODES) for t in range(2)]
        for t in threads:
            t.start()
        enough_before_kill.wait(timeout=300)
        os.kill(self.cluster.pid(killed), signal.SIGKILL)
        for t in threads:
            t.join()
        survivors = [n for n in range(NODES) if n != killed]
        wait_until(lambda: all(self.cluster.status(n, "wsrep_cluster_size") == str(NODES - 1)
                               for n in survivors), "the survivors to see the node gone")
        self.assertGreater(len(acknowledged), 60)
        for n in survivors:
            for key, value in acknowledged.items():
                self.assertEqual(instances[n].get(key, "k"), ok(value), (n, key))
        # The instances on the surviving nodes keep serving.
        for n in survivors:
            self.assertEqual(instances[n].set(f"after-{n}", "k", "x")[:len(SUCCESS_PREFIX)],
                             SUCCESS_PREFIX)
        self.cluster.start_node(killed)
        self.assertEqual(self.cluster.status(killed, "wsrep_local_state_comment"), "Synced")
        # The instance on the killed node replaces its broken connections and reads the same.
        for key, value in acknowledged.items():
            self.assertEqual(instances[killed].get(key, "k"), ok(value), key)
        for n in survivors:
            self.assertEqual(instances[killed].get(f"after-{n}", "k"), ok("x"))


if __name__ == "__main__":
    unittest.main()
