#!/usr/bin/env python3
"""End-to-end tests of the quorbel program: the real binary, the real library, each on
a temporary cache directory.

Run one group:  cli_test.py GROUP   (GROUP: a TestCase class name below)
Environment:    QUORBEL_PROGRAM   the quorbel executable
                QUORBEL_SANITIZE  "", "address" or "thread" (smaller files when slow)
"""
import hashlib
import json
import os
import pty
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

PROGRAM = os.environ.get("QUORBEL_PROGRAM", "quorbel")
SANITIZED = os.environ.get("QUORBEL_SANITIZE", "") != ""

DEFAULT_PIECE = 256 * 1024
DEFAULT_CHUNK_PIECES = 4

# Exit codes, as documented in --help and the README.
EXIT_USAGE = 2
EXIT_BAD_KEY = 3
EXIT_BAD_FILE = 4
EXIT_CACHE_DIR = 5
EXIT_LIBRARY = 6
EXIT_NOT_CACHED = 7
EXIT_INCOMPLETE = 8
EXIT_NOT_VERIFIED = 9
EXIT_TOO_LARGE = 10
EXIT_OUTPUT = 11
EXIT_INTERRUPTED = 130


def reference_key(data, piece_size=DEFAULT_PIECE, chunk_pieces=DEFAULT_CHUNK_PIECES):
    """SHA-1 over the concatenated SHA-1 digests of the check chunks."""
    chunk = piece_size * chunk_pieces
    digests = b"".join(hashlib.sha1(data[i:i + chunk]).digest()
                       for i in range(0, len(data), chunk))
    return hashlib.sha1(digests).hexdigest()


def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


class CliTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quorbel-cli-test-")
        self.cache = os.path.join(self.tmp, "cache")
        # Never the user's cache: HOME and XDG_CACHE_HOME point into the test's own
        # directory, and every command gets --cache unless a test says otherwise.
        self.env = dict(os.environ)
        self.env["HOME"] = os.path.join(self.tmp, "home")
        self.env.pop("XDG_CACHE_HOME", None)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_quorbel(self, *args, cache=True, stdin=None, timeout=600):
        argv = [PROGRAM] + list(args)
        if cache:
            argv += ["--cache", self.cache]
        return subprocess.run(argv, env=self.env, stdin=stdin, capture_output=True,
                              timeout=timeout)

    def ok(self, *args, **kwargs):
        result = self.run_quorbel(*args, **kwargs)
        self.assertEqual(result.returncode, 0,
                         f"quorbel {' '.join(args)} failed: {result.stderr.decode()}")
        return result

    def write_file(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def put(self, path, *options):
        return self.ok("put", path, *options).stdout.decode().strip()

    def show(self, key):
        return json.loads(self.ok("show", key, "--json").stdout)

    def listing(self):
        return json.loads(self.ok("ls", "--json").stdout)

    def cache_snapshot(self):
        """Names and contents of everything in the cache directory."""
        snapshot = {}
        if os.path.isdir(self.cache):
            for name in sorted(os.listdir(self.cache)):
                path = os.path.join(self.cache, name)
                if os.path.isfile(path):
                    with open(path, "rb") as f:
                        snapshot[name] = hashlib.sha1(f.read()).hexdigest()
                else:
                    snapshot[name] = "dir"
        return snapshot

    def start_put(self, path, *options):
        """A put running in the background, its progress lines readable one by one."""
        argv = [PROGRAM, "put", path, "--cache", self.cache] + list(options)
        return subprocess.Popen(argv, env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def interrupt_put(self, path, sig, *options):
        """Starts a put and sends sig as soon as its first progress line appears.
        Returns (process, stderr text) once it has ended."""
        process = self.start_put(path, *options)
        lines = []
        for raw in process.stderr:
            line = raw.decode()
            lines.append(line)
            if line.startswith("put:"):
                process.send_signal(sig)
                break
        rest = process.stderr.read().decode()
        process.wait(timeout=120)
        process.stdout.close()
        process.stderr.close()
        return process, "".join(lines) + rest


class PutGet(CliTestCase):
    def test_round_trip_sizes(self):
        piece = 4096
        cases = [
            ("empty", 0, []),
            ("one byte", 1, []),
            ("one piece exactly", piece, []),
            ("one check chunk exactly", piece * 4, []),
            ("not a multiple of the piece size", piece * 9 + 123, []),
            ("shuffled, not a multiple", piece * 13 + 1, ["--shuffle"]),
        ]
        for seed, (name, size, extra) in enumerate(cases):
            with self.subTest(name):
                data = random_bytes(size, seed)
                path = self.write_file(f"in-{seed}", data)
                key = self.put(path, "--piece-size", str(piece), "--chunk-pieces", "4", *extra)
                self.assertEqual(key, reference_key(data, piece, 4))
                out = os.path.join(self.tmp, f"out-{seed}")
                self.ok("get", key, "-o", out)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), data)
                self.assertEqual(self.ok("get", key).stdout, data)

    def test_default_layout(self):
        # 256 KiB pieces, chunks of 4: a file of 2.3 chunks with a short last piece.
        data = random_bytes(DEFAULT_PIECE * 9 + 4321, 99)
        path = self.write_file("default", data)
        key = self.put(path)
        self.assertEqual(key, reference_key(data))
        view = self.show(key)
        self.assertEqual((view["pieces"], view["present"], view["valid"], view["state"]),
                         (10, 10, 10, "verified"))
        self.assertEqual(self.ok("get", key).stdout, data)

    def test_second_put_sends_nothing(self):
        data = random_bytes(50000, 5)
        path = self.write_file("again", data)
        key = self.put(path, "--piece-size", "8K")
        result = self.ok("put", path, "--piece-size", "8K")
        self.assertEqual(result.stdout.decode().strip(), key)
        self.assertIn("already in the cache and verified", result.stderr.decode())
        self.assertNotIn("put:", result.stderr.decode())

    def test_same_key_in_another_layout(self):
        # 4 KiB pieces in chunks of 4 and 8 KiB pieces in chunks of 2 give the same key;
        # the cache keeps the layout the file was started with.
        data = random_bytes(70000, 8)
        path = self.write_file("layout", data)
        key = self.put(path, "--piece-size", "4K", "--chunk-pieces", "4")
        result = self.ok("put", path, "--piece-size", "8K", "--chunk-pieces", "2")
        self.assertEqual(result.stdout.decode().strip(), key)
        self.assertIn("already in the cache and verified", result.stderr.decode())
        self.assertEqual(self.show(key)["pieces"], 18)

    def test_damaged_data_file_is_refused_then_repaired(self):
        piece = 8192
        data = random_bytes(piece * 6 + 100, 7)
        path = self.write_file("damaged", data)
        key = self.put(path, "--piece-size", str(piece), "--chunk-pieces", "2")
        # Damage one byte of piece 3 behind the cache's back.
        with open(os.path.join(self.cache, key + ".dat"), "r+b") as f:
            f.seek(piece * 3 + 17)
            original = f.read(1)
            f.seek(piece * 3 + 17)
            f.write(bytes([original[0] ^ 0xFF]))
        view = self.show(key)
        self.assertEqual((view["present"], view["valid"], view["state"]),
                         (7, 0, "failed check"))
        refused = self.run_quorbel("get", key)
        self.assertEqual(refused.returncode, EXIT_INCOMPLETE)
        self.assertIn("does not match the key", refused.stderr.decode())
        self.assertEqual(refused.stdout, b"")
        # --partial hands out the stored bytes as they are.
        stored = self.ok("get", key, "--partial").stdout
        self.assertEqual(len(stored), len(data))
        self.assertNotEqual(stored, data)
        # A put rewrites only the piece that differs, and the file verifies again.
        repaired = self.ok("put", path, "--piece-size", str(piece), "--chunk-pieces", "2")
        self.assertIn("rewriting 1 piece(s)", repaired.stderr.decode())
        self.assertEqual(self.show(key)["state"], "verified")
        self.assertEqual(self.ok("get", key).stdout, data)


class Hash(CliTestCase):
    def test_hash_matches_independent_key(self):
        layouts = [(DEFAULT_PIECE, DEFAULT_CHUNK_PIECES), (1000, 3), (4096, 1), (65536, 16),
                   (7, 5)]
        sizes = [0, 1, 999, 1000, 3000, 3001, 1 << 20, (3 << 20) + 17]
        for size in sizes:
            data = random_bytes(size, size)
            path = self.write_file(f"hash-{size}", data)
            for piece, chunk in layouts:
                if piece < 100 and size > 100000:
                    continue  # tiny chunks over megabytes only slow the reference down
                with self.subTest(size=size, piece=piece, chunk=chunk):
                    result = self.ok("hash", path, "--piece-size", str(piece),
                                     "--chunk-pieces", str(chunk), cache=False)
                    self.assertEqual(result.stdout.decode().strip(),
                                     reference_key(data, piece, chunk))

    def test_size_suffixes(self):
        data = random_bytes(300000, 1)
        path = self.write_file("suffix", data)
        a = self.ok("hash", path, "--piece-size", "64K", cache=False).stdout
        b = self.ok("hash", path, "--piece-size", "65536", cache=False).stdout
        self.assertEqual(a, b)
        self.assertEqual(a.decode().strip(), reference_key(data, 65536, 4))

    def test_progress_line_only_on_a_terminal(self):
        data = random_bytes(24 << 20, 4)
        path = self.write_file("progress", data)
        for command in ("hash", "put"):
            with self.subTest(command=command):
                key, stderr = self.run_on_terminal(command, path)
                self.assertEqual(key, reference_key(data))
                # Drawn in place with carriage returns, ending at 100%.
                self.assertIn("\rhash [", stderr)
                self.assertRegex(stderr, r"hash \[#+\] 100% +24\.0 MiB of 24\.0 MiB")
        # Not on a terminal: no hashing progress at all.
        result = self.ok("hash", path)
        self.assertEqual(result.stderr, b"")

    def run_on_terminal(self, command, path):
        """Runs a command with standard error on a pseudo-terminal; (stdout, stderr)."""
        master, slave = pty.openpty()
        process = subprocess.Popen([PROGRAM, command, path, "--cache", self.cache],
                                   env=self.env, stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        chunks = []
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the program ended and closed its side
                break
            if not chunk:
                break
            chunks.append(chunk)
        os.close(master)
        stdout, _ = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 0)
        return stdout.decode().strip(), b"".join(chunks).decode()

    def test_hash_touches_no_cache(self):
        path = self.write_file("untouched", b"abc")
        self.ok("hash", path, cache=False)
        self.assertFalse(os.path.exists(os.path.join(self.env["HOME"], ".cache")))


class Resume(CliTestCase):
    # Large enough that a signal sent at the first progress line lands mid-way.
    SIZE = (32 if SANITIZED else 96) << 20
    PIECE = 64 * 1024

    def big_file(self, seed):
        data = random_bytes(self.SIZE, seed)
        return data, self.write_file(f"big-{seed}", data)

    def interrupted(self, sig, seed):
        """Interrupts a put mid-way. A put that finished before the signal arrived is
        tried again with fresh content. Returns (process, stderr, data, key, view)."""
        for attempt in range(3):
            data, path = self.big_file(seed * 100 + attempt)
            process, stderr = self.interrupt_put(path, sig, "--piece-size", str(self.PIECE))
            key = reference_key(data, self.PIECE)
            view = self.show(key)
            if view["present"] < view["pieces"]:
                return process, stderr, data, path, key, view
        self.fail("every put finished before the signal arrived")

    def test_sigkill_then_put_completes(self):
        process, stderr, data, path, key, before = self.interrupted(signal.SIGKILL, 1)
        self.assertEqual(process.returncode, -signal.SIGKILL, stderr)
        result = self.ok("put", path, "--piece-size", str(self.PIECE))
        self.assertEqual(result.stdout.decode().strip(), key)
        if before["present"] != 0:
            self.assertIn(f"resuming: {before['present']} of {before['pieces']} pieces "
                          f"already stored", result.stderr.decode())
        after = self.show(key)
        self.assertEqual((after["present"], after["valid"], after["state"]),
                         (after["pieces"], after["pieces"], "verified"))
        out = os.path.join(self.tmp, "out")
        self.ok("get", key, "-o", out)
        with open(out, "rb") as f:
            self.assertEqual(hashlib.sha1(f.read()).digest(), hashlib.sha1(data).digest())

    def test_ctrl_c_keeps_stored_pieces(self):
        process, stderr, data, path, key, view = self.interrupted(signal.SIGINT, 2)
        self.assertEqual(process.returncode, EXIT_INTERRUPTED, stderr)
        self.assertIn("interrupted", stderr)
        # The put wrote in order and stopped cleanly: a leading run of pieces is stored
        # (at least the tenth its progress line reported) and saved in the info file.
        self.assertGreaterEqual(view["present"] * 10, view["pieces"])
        self.assertLess(view["present"], view["pieces"])
        self.assertEqual(view["state"], "incomplete")

        refused = self.run_quorbel("get", key)
        self.assertEqual(refused.returncode, EXIT_INCOMPLETE)
        self.assertIn(f"{view['present']} of {view['pieces']} pieces present",
                      refused.stderr.decode())
        partial = self.ok("get", key, "--partial").stdout
        self.assertEqual(len(partial), view["present"] * self.PIECE)
        self.assertEqual(partial, data[:len(partial)])

        # Damage a stored piece: the resumed put writes the rest, and the check fails.
        with open(os.path.join(self.cache, key + ".dat"), "r+b") as f:
            f.seek(5)
            f.write(b"\x00\x01\x02")
        failed = self.run_quorbel("put", path, "--piece-size", str(self.PIECE))
        self.assertEqual(failed.returncode, EXIT_NOT_VERIFIED, failed.stderr.decode())
        self.assertIn(f"resuming: {view['present']} of {view['pieces']}",
                      failed.stderr.decode())
        self.assertIn("does not match the key", failed.stderr.decode())
        self.assertEqual(self.show(key)["state"], "failed check")
        # The next put finds the differing piece and repairs it.
        repaired = self.ok("put", path, "--piece-size", str(self.PIECE))
        self.assertIn("rewriting 1 piece(s)", repaired.stderr.decode())
        self.assertEqual(self.show(key)["state"], "verified")


class Listing(CliTestCase):
    def test_ls_and_show_agree(self):
        files = [(100000, 4096, 4), (1, 4096, 4), (300000, 65536, 2), (40000, 1000, 7)]
        keys = {}
        for i, (size, piece, chunk) in enumerate(files):
            data = random_bytes(size, 100 + i)
            path = self.write_file(f"list-{i}", data)
            key = self.put(path, "--piece-size", str(piece), "--chunk-pieces", str(chunk))
            keys[key] = -(-size // piece)
        # One file damaged on disk: every piece present, none verified.
        damaged = sorted(keys)[1]
        with open(os.path.join(self.cache, damaged + ".dat"), "r+b") as f:
            first = f.read(1)
            f.seek(0)
            f.write(bytes([first[0] ^ 0x01]))

        listed = self.listing()
        self.assertEqual(listed["cache"], self.cache)
        self.assertEqual([f["key"] for f in listed["files"]], sorted(keys))
        for entry in listed["files"]:
            pieces = keys[entry["key"]]
            expected_state = "failed check" if entry["key"] == damaged else "verified"
            self.assertEqual((entry["pieces"], entry["present"], entry["state"]),
                             (pieces, pieces, expected_state))
            self.assertEqual(entry["valid"], 0 if entry["key"] == damaged else pieces)
            self.assertEqual(self.show(entry["key"]), entry)

        text = self.ok("ls").stdout.decode()
        self.assertIn(f"{len(keys)} file(s)", text)
        for key, pieces in keys.items():
            self.assertRegex(text, f"{key} +{pieces}/{pieces} ")

    def test_show_draws_the_piece_map(self):
        data = random_bytes(4096 * 70 + 5, 3)
        path = self.write_file("map", data)
        key = self.put(path, "--piece-size", "4096")
        text = self.ok("show", key).stdout.decode()
        self.assertIn("71 present of 71, 71 valid", text)
        lines = text.splitlines()
        self.assertIn("# valid", lines[3])
        rows = [line.split()[-1] for line in lines[4:]]
        self.assertEqual(rows, ["#" * 64, "#" * 7])
        view = self.show(key)
        self.assertEqual(view["have_bitmap"], "ff" * 8 + "7f")
        self.assertEqual(view["valid_bitmap"], view["have_bitmap"])

    def test_empty_cache_and_default_directories(self):
        self.assertEqual(self.listing()["files"], [])
        # Without --cache: ~/.cache/quorbel, or $XDG_CACHE_HOME/quorbel when set.
        result = self.ok("ls", "--json", cache=False)
        home_cache = os.path.join(self.env["HOME"], ".cache", "quorbel")
        self.assertEqual(json.loads(result.stdout)["cache"], home_cache)
        self.assertTrue(os.path.isdir(home_cache))
        self.env["XDG_CACHE_HOME"] = os.path.join(self.tmp, "xdg")
        result = self.ok("ls", "--json", cache=False)
        self.assertEqual(json.loads(result.stdout)["cache"],
                         os.path.join(self.tmp, "xdg", "quorbel"))

    def test_looking_evicts_nothing(self):
        # A cache filled under a 2 MB limit is listed and shown under the default one
        # without losing anything; an explicit --size applies as asked.
        keys = []
        for i in range(3):
            path = self.write_file(f"ev-{i}", random_bytes(900 * 1024, 200 + i))
            keys.append(self.put(path, "--piece-size", "64K", "--size", "3"))
        self.assertEqual([f["state"] for f in self.listing()["files"]], ["verified"] * 3)
        # This list brings all three into the table, over a 2 MB limit: the least
        # recently used is evicted as soon as the list is answered.
        limited = json.loads(self.ok("ls", "--json", "--size", "2").stdout)["files"]
        evicted = [f["key"] for f in limited if f["state"] == "evicted"]
        self.assertEqual(len(evicted), 1, limited)
        remaining = [f["key"] for f in self.listing()["files"]]
        self.assertEqual(sorted(remaining + evicted), sorted(keys))


class BadInput(CliTestCase):
    def setUp(self):
        super().setUp()
        self.stored = self.put(self.write_file("stored", random_bytes(20000, 11)),
                               "--piece-size", "4096")
        self.snapshot = self.cache_snapshot()

    def check(self, args, code, message, cache=True):
        result = self.run_quorbel(*args, cache=cache)
        self.assertEqual(result.returncode, code, result.stderr.decode())
        self.assertIn(message, result.stderr.decode())
        self.assertEqual(self.cache_snapshot(), self.snapshot, "a failed command changed the cache")

    def test_cases(self):
        missing_key = "0123456789abcdef0123456789abcdef01234567"
        os.makedirs(os.path.join(self.tmp, "adir"))
        regular = self.write_file("regular", b"x")
        sparse = os.path.join(self.tmp, "sparse")
        with open(sparse, "wb") as f:
            f.truncate(1 << 32)
        cases = [
            (["get", "xyz"], EXIT_BAD_KEY, "is not a key"),
            (["show", missing_key[:39]], EXIT_BAD_KEY, "40 hexadecimal digits"),
            (["get", missing_key + "0"], EXIT_BAD_KEY, "is not a key"),
            (["show", "g" * 40], EXIT_BAD_KEY, "is not a key"),
            (["put", os.path.join(self.tmp, "nonexistent")], EXIT_BAD_FILE,
             "No such file or directory"),
            (["put", os.path.join(self.tmp, "adir")], EXIT_BAD_FILE, "is a directory"),
            (["hash", "/dev/null"], EXIT_BAD_FILE, "not a regular file"),
            (["get", self.stored, "--lib", os.path.join(self.tmp, "nolib.so")], EXIT_LIBRARY,
             "cannot load"),
            (["ls", "--lib", "libm.so.6"], EXIT_LIBRARY, "is not a quorbel library"),
            (["show", missing_key], EXIT_NOT_CACHED, "is not in the cache"),
            (["get", missing_key], EXIT_NOT_CACHED, "is not in the cache"),
            (["get", self.stored, "-o", os.path.join(self.tmp, "no", "such", "dir")],
             EXIT_OUTPUT, "cannot write"),
            (["put", regular, "--size", "0"], EXIT_TOO_LARGE, "size limit"),
            (["put", sparse], EXIT_TOO_LARGE, "at most 4294967295 bytes"),
            (["hash", sparse], EXIT_TOO_LARGE, "at most 4294967295 bytes"),
            (["frobnicate"], EXIT_USAGE, ""),
            ([], EXIT_USAGE, "subcommand is required"),
            (["ls", "--no-such-option"], EXIT_USAGE, "no-such-option"),
            (["put", regular, "--piece-size", "0"], EXIT_USAGE, "--piece-size"),
            (["put", regular, "--chunk-pieces", "0"], EXIT_USAGE, "--chunk-pieces"),
            (["put", regular, "--piece-size", "1M", "--chunk-pieces", "4096"], EXIT_USAGE,
             "check chunk"),
            (["ls", "--size", "-1"], EXIT_USAGE, "--size"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                self.check(args, code, message)

    def test_fifo_is_refused_without_waiting_for_a_writer(self):
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo)
        for command in ("hash", "put"):
            with self.subTest(command=command):
                result = self.run_quorbel(command, fifo, timeout=30)
                self.assertEqual(result.returncode, EXIT_BAD_FILE, result.stderr.decode())
                self.assertIn("not a regular file", result.stderr.decode())
        self.assertEqual(self.cache_snapshot(), self.snapshot)

    def test_cache_directory_cannot_be_created(self):
        regular = self.write_file("plain", b"not a directory")
        for args in (["ls"], ["show", self.stored], ["get", self.stored],
                     ["put", regular], ["demo"]):
            with self.subTest(args=args):
                result = self.run_quorbel(*args, "--cache", os.path.join(regular, "sub"),
                                          cache=False)
                self.assertEqual(result.returncode, EXIT_CACHE_DIR, result.stderr.decode())
                self.assertIn("cannot create the cache directory", result.stderr.decode())
        self.assertEqual(self.cache_snapshot(), self.snapshot)

    def test_help_lists_exit_codes(self):
        text = self.ok("--help", cache=False).stdout.decode()
        for code in (2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 130):
            self.assertRegex(text, rf"\n  {code} +\S")


class Demo(CliTestCase):
    def test_demo_runs_every_step(self):
        before = self.listing()["files"]
        result = self.ok("demo")
        text = result.stdout.decode()
        for step in range(1, 8):
            self.assertIn(f"\n{step}. ", text)
        self.assertIn("none is valid", text)
        self.assertIn("EVENT_FILE_COMPLETE: the content now matches the key", text)
        self.assertIn("identical to the sample", text)
        self.assertIn("B, the least recently used, was evicted", text)
        key = text.split("quorbel show ")[1].split()[0]
        after = self.listing()["files"]
        self.assertEqual(len(after), len(before) + 1)
        self.assertEqual(self.show(key)["state"], "verified")
        self.assertFalse(os.path.exists(os.path.join(self.cache, "demo-eviction")))
        # A second run adds its own sample and keeps the first.
        self.ok("demo")
        self.assertEqual(len(self.listing()["files"]), len(before) + 2)
        self.assertEqual(self.show(key)["state"], "verified")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: cli_test.py GROUP")
    group = sys.argv[1]
    suite = unittest.defaultTestLoader.loadTestsFromName(group, sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
