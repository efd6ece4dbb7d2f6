"""Start-up up to the point where the store would be opened: command line, file, keys, and the
wait for a database that cannot be reached."""
import json
import os
import signal
import subprocess
import tempfile
import threading
import unittest

import harness

USAGE = ("Usage of kvstore:\n"
         "  -c string\n"
         "    \tconfig file path (default \"config.toml\")\n"
         "  -rekey-check\n"
         "    \twith -rekey-from: change nothing, only check that every stored value decrypts "
         "under the old key\n"
         "  -rekey-from string\n"
         "    \tre-encrypt every stored value from this config file's aes_key to the -c file's, "
         "then exit (stop every instance first)\n")
AES_KEY = "k" * 32
# Nothing listens on port 1 of the loopback address, so start-up gets past the keys and stops at
# the store.
GOOD = (f'[crypto]\njwt_secret = "secret"\naes_key = "{AES_KEY}"\n'
        '[mysql]\nhost = "127.0.0.1"\nport = 1\nuser = "kvstore"\n')
PAST_KEYS = "[kvstore] fatal: Can't connect to server on '127.0.0.1'"
RETRYING = "database not reachable, retrying"


class CommandLineTest(unittest.TestCase):
    def test_usage_and_command_line_errors(self):
        cases = [
            (["-h"], 0, USAGE),
            (["-help"], 0, USAGE),
            (["--help=1", "-x"], 0, USAGE),
            (["-x"], 2, "flag provided but not defined: -x\n" + USAGE),
            (["--x=v"], 2, "flag provided but not defined: -x\n" + USAGE),
            (["-c"], 2, "flag needs an argument: -c\n" + USAGE),
            (["---c"], 2, "bad flag syntax: ---c\n" + USAGE),
        ]
        for args, status, stderr in cases:
            with self.subTest(args=args):
                done = harness.run(args, files={"config.toml": GOOD}, argv0="kvstore")
                self.assertEqual((done.status, done.stderr, done.stdout), (status, stderr, ""))

    def test_which_file_is_read(self):
        # Each file but the expected one is broken, so the report shows which one was read.
        files = {"config.toml": "debug = 1\n", "a.toml": "debug = 2\n", "b.toml": GOOD,
                 "-h": GOOD, "serve": "debug = 3\n"}
        cases = [
            ([], "config.toml"),
            (["-c", "b.toml"], "b.toml"),
            (["--c=b.toml"], "b.toml"),
            (["-c", "a.toml", "-c", "b.toml"], "b.toml"),
            (["-c", "-h"], "-h"),
            (["-c", "b.toml", "--", "-c", "a.toml"], "b.toml"),
            (["serve", "-c", "b.toml"], "config.toml"),
            (["-", "-c", "b.toml"], "config.toml"),
        ]
        for args, read in cases:
            with self.subTest(args=args):
                done = harness.run(args, files=files)
                if read in ("b.toml", "-h"):
                    self.assertIn(PAST_KEYS, done.stderr)
                else:
                    self.assertIn("toml: cannot decode TOML integer into boolean field debug",
                                  done.stderr)
                self.assertEqual(done.status, 2)


class ConfigurationFileTest(unittest.TestCase):
    def assert_fatal(self, done, text):
        self.assertEqual(done.status, 2)
        first_line = done.stderr.splitlines()[0] if done.stderr else ""
        self.assertIn(text, first_line)
        self.assertNotIn("level=", done.stderr)
        self.assertEqual(done.stdout, "")

    def test_unreadable_or_invalid_files_end_start_up(self):
        cases = [
            ({}, [], "open config.toml: no such file or directory"),
            ({}, ["-c="], "open : no such file or directory"),
            ({"conf/": ""}, ["-c", "conf"], "read conf: is a directory"),
            ({}, ["-c", "/dev/zero"], "read /dev/zero: not a regular file"),
            ({"big.toml": "#" * (1 << 20) + "\n"}, ["-c", "big.toml"],
             "read big.toml: larger than 1 MiB"),
            ({"config.toml": "mysql.host = 'h'\n"}, [],
             "Near line 1 (last key parsed 'mysql'): bare keys cannot contain '.'"),
            ({"config.toml": b"[mysql]\nhost = \"\xff\"\n"}, [],
             "Near line 2 (last key parsed 'mysql.host'): Encountered invalid utf-8 sequence"),
            ({"config.toml": "[mysql]\nport = 99999999999999999999\n"}, [],
             "Integer '99999999999999999999' is out of the range of 64-bit signed integers."),
            ({"config.toml": "[mysql]\nport = 3306.0\n"}, [],
             "toml: cannot decode TOML float into integer field mysql.port"),
            ({"config.toml": "mysql = 5\n"}, [],
             "toml: type mismatch for config.MysqlConfig: expected table but found int64"),
            ({"config.toml": "x = [" + "[" * 100000 + "\n"}, [], "Near line 1"),
        ]
        for files, args, text in cases:
            with self.subTest(text=text):
                self.assert_fatal(harness.run(args, files=files), text)

    def test_keys_that_cannot_work_are_refused_without_their_value(self):
        short_key = "s3cr3t-aes-key-31-bytes-long-xx"
        cases = [
            ("", "[crypto] aes_key must be exactly 32 bytes"),
            (f'[crypto]\njwt_secret = "jwt-value"\naes_key = "{short_key}"\n',
             "[crypto] aes_key must be exactly 32 bytes"),
            (f'[crypto]\naes_key = "{AES_KEY}"\n', "[crypto] jwt_secret must not be empty"),
        ]
        for text, error in cases:
            with self.subTest(error=error, config=text):
                done = harness.run([], files={"config.toml": text})
                self.assert_fatal(done, error)
                self.assertNotIn(short_key, done.stderr)
                self.assertNotIn("jwt-value", done.stderr)

    def test_good_keys_and_a_file_of_one_mebibyte_pass(self):
        tail = GOOD + "[redis]\nhost = 1\n"
        big = "# " + "c" * ((1 << 20) - len(tail) - 3) + "\n" + tail
        self.assertEqual(len(big), 1 << 20)
        done = harness.run([], files={"config.toml": big})
        self.assertIn(PAST_KEYS, done.stderr)

    def test_a_fifo_is_refused_without_waiting_for_a_writer(self):
        with tempfile.TemporaryDirectory() as d:
            fifo = os.path.join(d, "config.toml")
            os.mkfifo(fifo)
            self.assert_fatal(harness.run(["-c", fifo]), f"read {fifo}: not a regular file")

    def test_unreachable_database_stops_start_up_at_once_without_a_wait(self):
        for env in ({}, {"KVSTORE_DATABASE_WAIT": ""}, {"KVSTORE_DATABASE_WAIT": "0"}):
            with self.subTest(env=env):
                done = harness.run([], files={"config.toml": "debug = true\n" + GOOD}, env=env)
                self.assert_fatal(done, PAST_KEYS)
                self.assertNotIn(RETRYING, done.stderr)
                # The threshold is raised only once the store is open: no debug line before.
                self.assertNotIn("level=debug", done.stderr)

    def test_database_settings_are_never_filled_from_elsewhere(self):
        keys = f'[crypto]\njwt_secret = "secret"\naes_key = "{AES_KEY}"\n'
        cases = [
            ('[mysql]\nhost = "127.0.0.1"\nuser = "u"\n', "[mysql] port 0 is not a TCP port"),
            ('[mysql]\nhost = "127.0.0.1"\nport = 65537\nuser = "u"\n',
             "[mysql] port 65537 is not a TCP port"),
            ('[mysql]\nhost = "127.0.0.1"\nport = 1\n', "[mysql] user is empty"),
        ]
        for mysql, error in cases:
            with self.subTest(error):
                done = harness.run([], files={"config.toml": keys + mysql},
                                   env={"MYSQL_TCP_PORT": "3306", "USER": "root"})
                self.assert_fatal(done, error)

    def test_unknown_http_mode_stops_start_up(self):
        done = harness.run([], files={"config.toml": GOOD}, env={"KVSTORE_MODE": "fast"})
        self.assert_fatal(done, "fast")
        self.assertIn("debug release test", done.stderr)


class DatabaseWaitTest(unittest.TestCase):
    def test_values_that_are_no_number_of_seconds_are_refused(self):
        for value in ("forever", "infinity", "-1", "1.5", "+5", " 5", "5s", "31536001",
                      "99999999999999999999"):
            with self.subTest(value=value):
                done = harness.run([], files={"config.toml": GOOD},
                                   env={"KVSTORE_DATABASE_WAIT": value})
                self.assertEqual(done.status, 2)
                self.assertEqual(done.stderr,
                                 "[kvstore] fatal: KVSTORE_DATABASE_WAIT must be a whole number "
                                 f'of seconds from 0 to 31536000, got "{value}"\n')

    def test_an_unreachable_database_is_tried_again_until_the_wait_is_up(self):
        done = harness.run([], files={"config.toml": GOOD + '[log]\nformat = "json"\n'},
                           env={"KVSTORE_DATABASE_WAIT": "2"})
        self.assertEqual(done.status, 2)
        lines = [json.loads(line) for line in done.stderr.splitlines()]
        retries, fatal = lines[:-1], lines[-1]
        self.assertGreaterEqual(len(retries), 1, done.stderr)
        for line in retries:
            self.assertEqual((line["level"], line["msg"]), ("error", RETRYING), line)
            self.assertTrue(line["error"].startswith("Can't connect to server on '127.0.0.1'"),
                            line)
        self.assertEqual(retries[0]["retry_in"], "1s")
        self.assertTrue(fatal["msg"].startswith(PAST_KEYS), fatal)

    def test_a_stop_signal_ends_the_wait_at_once(self):
        with tempfile.TemporaryDirectory() as d:
            config = os.path.join(d, "config.toml")
            with open(config, "w") as f:
                f.write(GOOD)
            process = subprocess.Popen(
                [harness.binary(), "-c", config], stderr=subprocess.PIPE, text=True,
                env=dict(os.environ, KVSTORE_DATABASE_WAIT="3600"))
            # Only the hang detector: the first attempt fails at once.
            guard = threading.Timer(harness.TIMEOUT_SECONDS, process.kill)
            guard.start()
            try:
                self.assertIn(RETRYING, process.stderr.readline())
                process.send_signal(signal.SIGTERM)
                self.assertEqual(process.wait(), -signal.SIGTERM)
                self.assertNotIn("fatal", process.stderr.read())
            finally:
                guard.cancel()
                process.kill()
                process.stderr.close()


if __name__ == "__main__":
    unittest.main()
