#!/usr/bin/env python3
"""End-to-end tests of the quorbel program: the real binary, the real library, each on
a temporary cache directory.

Run one group:  cli_test.py GROUP   (GROUP: a TestCase class name below)
Environment:    QUORBEL_PROGRAM   the quorbel executable
                QUORBEL_SANITIZE  "", "address" or "thread" (smaller files when slow)
"""
import fcntl
import hashlib
import json
import os
import pty
import random
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

PROGRAM = os.environ.get("QUORBEL_PROGRAM", "quorbel")
SANITIZED = os.environ.get("QUORBEL_SANITIZE", "") != ""
# Whether the program was built with fetch, serve and hash --metalink.
NETWORK = os.environ.get("QUORBEL_CLI_NETWORK", "1") == "1"
# A library of module interface 5 alone, built from this tree for the tests.
V5_ONLY_LIBRARY = os.environ.get("QUORBEL_V5_ONLY_LIBRARY", "")

DEFAULT_PIECE = 256 * 1024
DEFAULT_CHUNK_PIECES = 4
KiB = 1024
MiB = 1024 * KiB
EMPTY_KEY = hashlib.sha1(b"").hexdigest()
MISSING_KEY = "0123456789abcdef0123456789abcdef01234567"
# The library's lock file (one owner per cache directory): created by every session,
# emptied when it ends. The snapshots of "nothing changed" leave it out.
LOCK_FILE = "quorbel.lock"
SETTINGS_FILE = "quorbel.settings"
NAMES_FILE = "quorbel.names"
# The version of the program's JSON documents.
SCHEMA = 2

# Exit codes, as documented in `quorbel help exit-codes`, quorbel(1) and the README.
EXIT_OK = 0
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
EXIT_CACHE_FAILED = 12
EXIT_CACHE_IN_USE = 13
EXIT_INTERRUPTED = 130
EXIT_TERMINATED = 143


def reference_key(data, piece_size=DEFAULT_PIECE, chunk_pieces=DEFAULT_CHUNK_PIECES):
    """SHA-1 over the concatenated SHA-1 digests of the check chunks."""
    chunk = piece_size * chunk_pieces
    digests = b"".join(hashlib.sha1(data[i:i + chunk]).digest()
                       for i in range(0, len(data), chunk))
    return hashlib.sha1(digests).hexdigest()


def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def size_text(n):
    """Sizes as people read them: bytes below 1 KiB, else the largest of KiB, MiB,
    GiB, TiB below 1024 of it, whole or with one decimal."""
    if n < 1024:
        return f"{n} byte" if n == 1 else f"{n} bytes"
    scale, units = 1024, ["KiB", "MiB", "GiB", "TiB"]
    while n / scale >= 1023.95 and len(units) > 1:
        scale, units = scale * 1024, units[1:]
    return f"{n // scale} {units[0]}" if n % scale == 0 else f"{n / scale:.1f} {units[0]}"


def utc_text(seconds, with_seconds=True):
    return time.strftime("%Y-%m-%d %H:%M:%S" if with_seconds else "%Y-%m-%d %H:%M",
                         time.gmtime(seconds))


def info_bytes(key, size, piece, chunk, last_use, have):
    """An info file by hand: key, size, piece size, pieces per chunk, last use (all
    little-endian), then the have and the valid bitmap (bit i = bit i % 8 of byte i / 8)."""
    pieces = -(-size // piece)
    bitmap = bytearray((pieces + 7) // 8)
    for i in range(pieces):
        if have(i):
            bitmap[i // 8] |= 1 << (i % 8)
    head = bytes.fromhex(key) + struct.pack("<IIIq", size, piece, chunk, last_use)
    return head + struct.pack("<I", len(bitmap)) + bitmap + struct.pack("<I", len(bitmap)) + bitmap


class PseudoTerminal:
    """A pseudo-terminal of a given size for some of a program's standard streams."""

    def __init__(self, columns, rows=24):
        self.master, self.slave = pty.openpty()
        self.resize(columns, rows)

    def resize(self, columns, rows=24):
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))

    def read_all(self, process, on_text=None, timeout=300):
        """Everything the program writes to the terminal until it ends. on_text(text
        so far) is called as output arrives."""
        chunks = []
        deadline = time.time() + timeout
        while time.time() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.5)
            if not ready:
                if process.poll() is not None:
                    break
                continue
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # the program ended and closed its side
                break
            if not chunk:
                break
            chunks.append(chunk)
            if on_text is not None:
                on_text(b"".join(chunks).decode(errors="replace"))
        return b"".join(chunks).decode(errors="replace")

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


def unwrapped(text):
    """The notes of a terminal's text as one line each: on a terminal the program wraps
    them, each further line starting "quorbel:   "."""
    return re.sub(r"\r?\nquorbel:   ", " ", text)


def redraws(text):
    """The lines a terminal shows, each redraw (after a carriage return) on its own."""
    return [part for part in re.split(r"[\r\n]", text) if part]


class CliTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quorbel-cli-test-")
        self.cache = os.path.join(self.tmp, "cache")
        # Never the user's cache: HOME and XDG_CACHE_HOME point into the test's own
        # directory, and every command gets --cache unless a test says otherwise.
        self.env = dict(os.environ)
        self.env["HOME"] = os.path.join(self.tmp, "home")
        self.env["TZ"] = "UTC"
        for name in ("XDG_CACHE_HOME", "QUORBEL_CACHE", "COLUMNS"):
            self.env.pop(name, None)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def argv(self, args, cache):
        argv = [PROGRAM] + list(args)
        if cache:
            argv += ["--cache", self.cache]
        return argv

    def run_quorbel(self, *args, cache=True, stdin=subprocess.DEVNULL, env=None, timeout=600):
        return subprocess.run(self.argv(args, cache), env=env or self.env, stdin=stdin,
                              capture_output=True, timeout=timeout)

    def ok(self, *args, **kwargs):
        result = self.run_quorbel(*args, **kwargs)
        self.assertEqual(result.returncode, 0,
                         f"quorbel {' '.join(args)} failed: {result.stderr.decode()}")
        return result

    def expect(self, args, code, stdout=None, stderr=None, unchanged=False, cache=True):
        """Runs a command and checks its exit code, that stdout and stderr match the
        given patterns (re.search), and, when asked, that the cache did not change."""
        before = self.cache_snapshot() if unchanged else None
        result = self.run_quorbel(*args, cache=cache)
        out, err = result.stdout.decode(errors="replace"), result.stderr.decode()
        self.assertEqual(result.returncode, code, f"quorbel {' '.join(args)}:\n{out}\n{err}")
        if stdout is not None:
            self.assertRegex(out, stdout)
        if stderr is not None:
            self.assertRegex(err, stderr)
        if unchanged:
            self.assertEqual(self.cache_snapshot(), before, f"quorbel {' '.join(args)} changed the cache")
        return out, err

    def write_file(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def put(self, path, *options):
        return self.ok("put", path, *options).stdout.decode().strip()

    def show(self, key):
        doc = json.loads(self.ok("show", key, "--json").stdout)
        self.assertEqual(doc.pop("schema"), SCHEMA)
        self.assertEqual(doc.pop("cache"), self.cache)
        doc.pop("in_use")
        doc.pop("in_use_by")
        return doc

    def listing(self, *options):
        doc = json.loads(self.ok("ls", "--json", *options).stdout)
        self.assertEqual(doc["schema"], SCHEMA)
        return doc

    def keys(self):
        return [f["key"] for f in self.listing()["files"]]

    def cache_snapshot(self):
        """Names and contents of everything in the cache directory (None when there is
        none), the library's lock file left out."""
        if not os.path.isdir(self.cache):
            return None
        snapshot = {}
        for name in sorted(os.listdir(self.cache)):
            if name == LOCK_FILE:
                continue
            path = os.path.join(self.cache, name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    snapshot[name] = hashlib.sha1(f.read()).hexdigest()
            else:
                snapshot[name] = "dir"
        return snapshot

    def plant(self, key, size, piece, have, chunk=4, last_use=None):
        """A cached file written by hand: its info file with the given have bitmap and a
        data file of its size, as another host would have left them."""
        os.makedirs(self.cache, exist_ok=True)
        last_use = int(time.time()) if last_use is None else last_use
        with open(os.path.join(self.cache, key + ".info"), "wb") as f:
            f.write(info_bytes(key, size, piece, chunk, last_use, have))
        with open(os.path.join(self.cache, key + ".dat"), "wb") as f:
            f.truncate(size)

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
            if line.startswith("writing:"):
                process.send_signal(sig)
                break
        rest = process.stderr.read().decode()
        process.wait(timeout=120)
        process.stdout.close()
        process.stderr.close()
        return process, "".join(lines) + rest

    def on_terminal(self, args, columns, streams=("stderr",), answer=None, on_text=None,
                    terminal=None):
        """Runs a command with the named standard streams on a pseudo-terminal of the
        given width; the others are pipes (standard input: empty). answer is typed on
        the terminal. Returns (exit code, captured stdout bytes, terminal text)."""
        terminal = terminal or PseudoTerminal(columns)
        kwargs = {}
        for name in ("stdin", "stdout", "stderr"):
            if name in streams:
                kwargs[name] = terminal.slave
            else:
                kwargs[name] = subprocess.DEVNULL if name == "stdin" else subprocess.PIPE
        process = subprocess.Popen(self.argv(args, True), env=self.env, **kwargs)
        if answer is not None:
            os.write(terminal.master, answer.encode())
        text = terminal.read_all(process, on_text=lambda t: on_text(t, terminal) if on_text else None)
        process.wait(timeout=300)
        stdout = process.stdout.read() if process.stdout else b""
        for stream in (process.stdout, process.stderr):
            if stream:
                stream.close()
        terminal.close()
        return process.returncode, stdout, text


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

    def test_default_layout_and_what_put_says(self):
        # 256 KiB pieces, chunks of 4: a file of 2.3 chunks with a short last piece.
        size = DEFAULT_PIECE * 9 + 4321
        data = random_bytes(size, 99)
        path = self.write_file("default", data)
        result = self.ok("put", path)
        key = result.stdout.decode().strip()
        self.assertEqual(key, reference_key(data))
        self.assertIn(f"quorbel: caching {path}: {size_text(size)}, 10 pieces of 256 KiB, "
                      f"checked in chunks of 4 (1 MiB)\n", result.stderr.decode())
        view = self.show(key)
        self.assertEqual((view["size"], view["piece_size"], view["chunk_pieces"], view["pieces"],
                          view["present"], view["valid"], view["state"]),
                         (size, DEFAULT_PIECE, 4, 10, 10, 10, "verified"))
        self.assertEqual(self.ok("get", key).stdout, data)

    def test_put_json_says_what_it_did(self):
        data = random_bytes(70000, 3)
        path = self.write_file("json", data)
        doc = json.loads(self.ok("put", path, "--piece-size", "16K", "--json").stdout)
        self.assertEqual(doc, {"schema": SCHEMA, "cache": self.cache,
                               "key": reference_key(data, 16 * KiB), "size": 70000,
                               "piece_size": 16 * KiB, "chunk_pieces": 4, "pieces": 5,
                               "written": 5, "limit": 600 * MiB, "limit_source": "default",
                               "evicted": [], "dropped": []})
        again = json.loads(self.ok("put", path, "--piece-size", "16K", "--json").stdout)
        self.assertEqual(again["written"], 0)

    def test_second_put_sends_nothing(self):
        data = random_bytes(50000, 5)
        path = self.write_file("again", data)
        key = self.put(path, "--piece-size", "8K")
        result = self.ok("put", path, "--piece-size", "8K")
        self.assertEqual(result.stdout.decode().strip(), key)
        self.assertIn("already in the cache and verified", result.stderr.decode())
        self.assertNotIn("writing", result.stderr.decode())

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
        # show reads the info file as last saved: it cannot know; verify checks, and the
        # cache saves what it found, which show then gives.
        self.assertEqual(self.show(key)["state"], "verified")
        self.expect(["verify", key], EXIT_NOT_VERIFIED, stdout=f"{key}  failed check")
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
        self.assertIn("rewriting 1 piece\n", repaired.stderr.decode())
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

    def test_size_suffixes_are_binary(self):
        data = random_bytes(3 << 20, 1)
        path = self.write_file("suffix", data)
        for text, piece in [("65536", 65536), ("64K", 65536), ("64k", 65536),
                            ("64KiB", 65536), ("1M", MiB), ("1MiB", MiB), ("1.5K", 1536),
                            ("0.25M", 256 * KiB), ("0.5m", 512 * KiB), ("1.000M", MiB)]:
            with self.subTest(text):
                result = self.ok("hash", path, "--piece-size", text, cache=False)
                self.assertEqual(result.stdout.decode().strip(), reference_key(data, piece, 4))

    def test_hash_touches_no_cache_and_shows_no_progress_off_a_terminal(self):
        path = self.write_file("untouched", random_bytes(3 << 20, 2))
        result = self.ok("hash", path, cache=False)
        self.assertEqual(result.stderr, b"")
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
        # Named from the open on: a put that never finished shows its file's name.
        self.assertEqual(before["name"], os.path.basename(path))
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

    def test_ctrl_c_and_sigterm_keep_stored_pieces(self):
        for seed, (sig, code) in enumerate([(signal.SIGINT, EXIT_INTERRUPTED),
                                            (signal.SIGTERM, EXIT_TERMINATED)]):
            with self.subTest(signal=sig):
                process, stderr, data, path, key, view = self.interrupted(sig, 2 + seed)
                self.assertEqual(process.returncode, code, stderr)
                self.assertIn("interrupted: at least", stderr)
                # The put wrote in order and stopped cleanly: a leading run of pieces
                # is stored (at least the tenth its progress line reported) and saved.
                self.assertGreaterEqual(view["present"] * 10, view["pieces"])
                self.assertLess(view["present"], view["pieces"])
                self.assertEqual(view["state"], "incomplete")
                partial = self.ok("get", key, "--partial").stdout
                self.assertEqual(len(partial), view["present"] * self.PIECE)
                self.assertEqual(partial, data[:len(partial)])

    def test_a_damaged_resume_fails_its_check_then_is_repaired(self):
        process, stderr, data, path, key, view = self.interrupted(signal.SIGINT, 4)
        refused = self.run_quorbel("get", key)
        self.assertEqual(refused.returncode, EXIT_INCOMPLETE)
        self.assertIn(f"{view['present']} of {view['pieces']} pieces present",
                      refused.stderr.decode())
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
        self.assertIn("rewriting 1 piece\n", repaired.stderr.decode())
        self.assertEqual(self.show(key)["state"], "verified")


class Listing(CliTestCase):
    def test_ls_and_show_agree_with_sizes_and_last_use(self):
        files = [(100000, 4096, 4), (1, 4096, 4), (300000, 65536, 2), (40000, 1000, 7)]
        expected = {}
        started = int(time.time())
        for i, (size, piece, chunk) in enumerate(files):
            data = random_bytes(size, 100 + i)
            path = self.write_file(f"list-{i}", data)
            key = self.put(path, "--piece-size", str(piece), "--chunk-pieces", str(chunk))
            expected[key] = (size, piece, chunk, -(-size // piece), f"list-{i}")
        ended = int(time.time())
        # One file damaged on disk: ls reads the info files as last saved, so it goes on
        # saying verified until verify checks the file, which the cache then saves.
        damaged = sorted(expected)[1]
        with open(os.path.join(self.cache, damaged + ".dat"), "r+b") as f:
            first = f.read(1)
            f.seek(0)
            f.write(bytes([first[0] ^ 0x01]))
        self.assertEqual({f["key"]: f["state"] for f in self.listing()["files"]},
                         {key: "verified" for key in expected})
        self.expect(["verify"], EXIT_NOT_VERIFIED)

        listed = self.listing()
        self.assertEqual((listed["cache"], listed["exists"], listed["in_use"], listed["in_use_by"],
                          listed["limit"], listed["limit_source"], listed["unopenable"]),
                         (self.cache, True, False, None, 600 * MiB, "default", []))
        self.assertEqual([f["key"] for f in listed["files"]], sorted(expected))
        total = sum(size for size, _, _, _, _ in expected.values())
        self.assertEqual(listed["total"], {"files": 4, "bytes": total})
        for entry in listed["files"]:
            size, piece, chunk, pieces, name = expected[entry["key"]]
            state = "failed check" if entry["key"] == damaged else "verified"
            self.assertEqual((entry["name"], entry["size"], entry["piece_size"],
                              entry["chunk_pieces"], entry["pieces"], entry["present"],
                              entry["state"], entry["complete"]),
                             (name, size, piece, chunk, pieces, pieces, state, state == "verified"))
            self.assertEqual(entry["valid"], 0 if entry["key"] == damaged else pieces)
            self.assertGreaterEqual(entry["last_use"], started)
            self.assertLessEqual(entry["last_use"], ended)
            self.assertEqual(self.show(entry["key"]), entry)

        # Text: within 80 columns, keys cut to 12 digits (they differ sooner), and the
        # names; whole keys where the width allows.
        text = self.ok("ls").stdout.decode()
        lines = text.splitlines()
        self.assertEqual(lines[:2], [f"{self.cache}: 4 files, {size_text(total)}",
                                     "limit 600 MiB (the default; none stored), 0.1% used"])
        self.assertRegex(lines[2], r"^KEY +SIZE +PIECES +STATE +LAST USE +NAME$")
        self.assertTrue(all(len(line) <= 80 for line in lines), text)
        for entry, line in zip(listed["files"], lines[3:]):
            self.assertRegex(line, rf"^{entry['key'][:12]} +{re.escape(size_text(entry['size']))} +"
                                   rf"{entry['pieces']}/{entry['pieces']} +{entry['state']} +"
                                   rf"{utc_text(entry['last_use'], False)}  {entry['name']}$")
        wide = self.ok("ls", env=dict(self.env, COLUMNS="120")).stdout.decode()
        for entry in listed["files"]:
            self.assertRegex(wide, rf"\n{entry['key']} .* {entry['name']}\n")

    def test_show_says_size_layout_state_last_use_and_draws_the_map(self):
        size = 4096 * 70 + 5
        path = self.write_file("map", random_bytes(size, 3))
        key = self.put(path, "--piece-size", "4096")
        last_use = self.show(key)["last_use"]
        lines = self.ok("show", key).stdout.decode().splitlines()
        self.assertEqual(lines, [
            f"key       {key}",
            "name      map",
            f"size      {size_text(size)} in 71 pieces of 4 KiB, checked in chunks of 4 (16 KiB)",
            "pieces    71 present of 71, 71 valid",
            "state     verified: complete, the content matches the key",
            f"last use  {utc_text(last_use)}",
            "map       # valid  + present, not valid  . missing",
            "           0 " + "#" * 64,
            "          64 " + "#" * 7,
        ])
        view = self.show(key)
        self.assertEqual(view["have_bitmap"], "ff" * 8 + "7f")
        self.assertEqual(view["valid_bitmap"], view["have_bitmap"])

    def check_map(self, lines, pieces, have, width):
        """The map lines of show hold to the width and say, per character, what share
        of its pieces is present: '#' all, '.' none, a digit the tenths."""
        start = next(i for i, line in enumerate(lines) if line.startswith("map"))
        self.assertTrue(all(len(line) <= width for line in lines[start:]), lines)
        legend = []
        rows = []
        for line in lines[start:]:
            body = line[10:]
            (rows if re.match(r"^ *\d+ [#+.1-9]+$", body) else legend).append(body)
        per_cell = int(re.search(r"one character = (\d+) pieces", " ".join(legend)).group(1))
        self.assertLessEqual(len(rows), 16)
        columns = len(rows[0].split()[1])
        self.assertEqual(columns % 8, 0)
        cells = -(-pieces // per_cell)
        self.assertGreater(columns * 16, cells - 1, "more pieces per character than needed")
        drawn = "".join(row.split()[1] for row in rows)
        self.assertEqual(len(drawn), cells)
        for c, char in enumerate(drawn):
            members = range(c * per_cell, min((c + 1) * per_cell, pieces))
            present = sum(1 for i in members if have(i))
            want = "#" if present == len(members) else "." if present == 0 else \
                str(min(9, max(1, present * 10 // len(members))))
            self.assertEqual(char, want, f"cell {c}")
        for row_number, row in enumerate(rows):
            self.assertEqual(int(row.split()[0]), row_number * columns * per_cell)
        return per_cell

    def test_piece_map_fits_the_width_and_shows_density(self):
        # 12288 pieces, incomplete (so the present ones count as valid), in runs whose
        # share present grows and falls: a shuffled put caught half-way looks like this.
        pieces = 12288
        key = "ab" * 20
        have = lambda i: (i % 12) < (i // 12) % 13
        self.plant(key, pieces * 16, 16, have)
        seen = set()
        for width in (40, 80, 120):
            with self.subTest(width=width):
                env = dict(self.env, COLUMNS=str(width))
                lines = self.ok("show", key, env=env).stdout.decode().splitlines()
                seen.add(self.check_map(lines, pieces, have, width))
                self.assertIn(f"pieces    {sum(1 for i in range(pieces) if have(i))} present "
                              f"of {pieces}", "\n".join(lines))
        self.assertEqual(len(seen), 3, "the width did not change how many pieces a character holds")

    def test_a_missing_directory_is_an_empty_cache_left_missing(self):
        doc = self.listing()
        self.assertEqual((doc["exists"], doc["files"], doc["total"]),
                         (False, [], {"files": 0, "bytes": 0}))
        self.assertFalse(os.path.exists(self.cache))
        # Without --cache: ~/.cache/quorbel, or $XDG_CACHE_HOME/quorbel when set.
        result = self.ok("ls", "--json", cache=False)
        home_cache = os.path.join(self.env["HOME"], ".cache", "quorbel")
        self.assertEqual(json.loads(result.stdout)["cache"], home_cache)
        self.assertFalse(os.path.exists(self.env["HOME"]))
        self.env["XDG_CACHE_HOME"] = os.path.join(self.tmp, "xdg")
        result = self.ok("ls", "--json", cache=False)
        self.assertEqual(json.loads(result.stdout)["cache"],
                         os.path.join(self.tmp, "xdg", "quorbel"))
        # QUORBEL_CACHE comes before both (an empty one counts as unset), --cache before it.
        self.env["QUORBEL_CACHE"] = ""
        self.assertEqual(json.loads(self.ok("ls", "--json", cache=False).stdout)["cache"],
                         os.path.join(self.tmp, "xdg", "quorbel"))
        self.env["QUORBEL_CACHE"] = os.path.join(self.tmp, "named")
        self.assertEqual(json.loads(self.ok("ls", "--json", cache=False).stdout)["cache"],
                         os.path.join(self.tmp, "named"))
        self.assertEqual(json.loads(self.ok("ls", "--json").stdout)["cache"], self.cache)
        del self.env["QUORBEL_CACHE"]
        text = self.ok("ls").stderr.decode()
        self.assertIn(f"there is no cache directory at {self.cache} (put creates it)", text)

    def test_get_and_show_open_only_their_key(self):
        data = random_bytes(30000, 4)
        key = self.put(self.write_file("one", data), "--piece-size", "4K")
        # Entries a scan of the directory removes: a data file without its info file,
        # and a stray name of 42 characters.
        orphan = "cd" * 20
        for name in (orphan + ".dat", "zz" + "ef" * 20):
            with open(os.path.join(self.cache, name), "wb") as f:
                f.write(b"x")
        for args in (["show", key], ["show", key, "--json"], ["get", key], ["verify", key],
                     ["limit"], ["show", MISSING_KEY], ["rm", MISSING_KEY], ["ls"],
                     ["ls", "--json"], ["stats"], ["stats", "--json"],
                     ["ls", "--lib", os.path.join(self.tmp, "no-library-needed.so")]):
            with self.subTest(args=args):
                result = self.run_quorbel(*args)
                self.assertIn(result.returncode, (EXIT_OK, EXIT_NOT_CACHED), result.stderr)
                self.assertTrue(os.path.exists(os.path.join(self.cache, orphan + ".dat")))
                self.assertTrue(os.path.exists(os.path.join(self.cache, "zz" + "ef" * 20)))
        # ls reads and changes nothing: it says what the next scan will do.
        doc = self.listing()
        self.assertEqual([f["key"] for f in doc["files"]], [key])
        self.assertEqual(doc["unopenable"], [{"key": orphan, "reason": "a data file without its "
                                              "info file", "scan_removes": True}])
        _, err = self.expect(["ls"], 0)
        self.assertIn(f"quorbel: the cache cannot open {orphan} (a data file without its info "
                      "file); its next scan (verify, put, fetch) removes it\n", err)
        # verify scans: both go, and the one that named a key is said.
        out, _ = self.expect(["verify"], EXIT_CACHE_FAILED)
        self.assertIn(f"{orphan}  unopenable    a data file without its info file; removed", out)
        for name in (orphan + ".dat", "zz" + "ef" * 20):
            self.assertFalse(os.path.exists(os.path.join(self.cache, name)), name)
        self.assertEqual(self.listing()["unopenable"], [])


class Limit(CliTestCase):
    FILE = 900 * KiB

    def put_files(self, count, seed, *options):
        """Puts count files of 900 KiB, a second apart (last uses count in seconds), and
        returns their keys, oldest first."""
        keys = []
        for i in range(count):
            if i:
                time.sleep(1.1)
            path = self.write_file(f"f-{seed}-{i}", random_bytes(self.FILE, seed * 10 + i))
            keys.append(self.put(path, "--piece-size", "64K", *options))
        return keys

    def test_limit_is_shown_stored_and_read_back(self):
        self.expect(["limit"], 0, stdout=r"^600 MiB \(the default; none stored\)\n$")
        self.assertFalse(os.path.exists(self.cache), "showing the limit created the cache")
        for text, value in [("3M", 3 * MiB), ("5", 5 * MiB), ("2048K", 2 * MiB), ("1G", 1024 * MiB),
                            ("2GiB", 2048 * MiB), ("1.5G", 1536 * MiB), ("0.5G", 512 * MiB)]:
            with self.subTest(text):
                self.expect(["limit", text], 0, stdout=rf"^{re.escape(size_text(value))} \(stored\)\n$")
                doc = json.loads(self.ok("limit", "--json").stdout)
                self.assertEqual(doc, {"schema": SCHEMA, "cache": self.cache, "limit": value,
                                       "limit_source": "stored"})
                with open(os.path.join(self.cache, SETTINGS_FILE)) as f:
                    self.assertIn(f"\nsize_limit={value}\n", f.read())
        self.ok("limit", "600M")
        for args, message in [(["limit", "1500K"], "1500K is not a whole number of MiB"),
                              (["limit", "1.5M"], "1.5M is not a whole number of MiB"),
                              (["limit", "1.3G"], "1.3G' is not a whole number of bytes"),
                              (["limit", "12Q"], "'12Q' is not a size"),
                              (["limit", "5000000G"], "more than the largest limit"),
                              (["limit", "1G", "--size", "2"], "--size sets a limit for one command")]:
            with self.subTest(args=args):
                self.expect(args, EXIT_USAGE, stderr=re.escape(message), unchanged=True)

    def test_put_keeps_the_stored_limit_and_says_what_it_evicted(self):
        self.ok("limit", "2M")
        first, second = self.put_files(2, 1)
        time.sleep(1.1)
        third = self.write_file("third", random_bytes(self.FILE, 13))
        result = self.ok("put", third, "--piece-size", "64K")
        key = result.stdout.decode().strip()
        err = result.stderr.decode()
        self.assertIn("quorbel: evicted 1 file, 900 KiB, to keep the cache within its limit of "
                      "2 MiB (stored):\n", err)
        self.assertRegex(err, rf"quorbel:   {first}  900 KiB  \d{{4}}-\d\d-\d\d \d\d:\d\d\n")
        self.assertEqual(self.keys(), sorted([second, key]))
        self.assertFalse(os.path.exists(os.path.join(self.cache, first + ".dat")))
        # The same in JSON, with the limit that forced it.
        time.sleep(1.1)
        fourth = self.write_file("fourth", random_bytes(self.FILE, 14))
        doc = json.loads(self.ok("put", fourth, "--piece-size", "64K", "--json").stdout)
        self.assertEqual((doc["limit"], doc["limit_source"]), (2 * MiB, "stored"))
        self.assertEqual([(e["key"], e["size"]) for e in doc["evicted"]], [(second, self.FILE)])

    def test_a_small_put_without_size_evicts_nothing_under_the_stored_limit(self):
        # The fault this mends: a put without --size applied 600 MB, whatever the cache
        # had been filled under.
        self.ok("limit", "3M")
        keys = self.put_files(3, 2)
        tiny = self.put(self.write_file("tiny", b"x"))
        result_keys = self.keys()
        self.assertEqual(result_keys, sorted(keys + [tiny]))

    def test_size_overrides_the_stored_limit_for_one_command(self):
        self.ok("limit", "3M")
        keys = self.put_files(3, 3)
        for args in (["stats"], ["verify"], ["show", keys[0]]):
            with self.subTest(args=args):
                self.expect(args, 0, unchanged=True)
        time.sleep(1.1)
        self.ok("get", keys[0])  # a use: keys[1] is now the least recently used
        self.assertEqual(self.keys(), sorted(keys))
        # ls, show and stats measure against --size and evict nothing: they only read.
        doc = self.listing("--size", "2")
        self.assertEqual((doc["limit"], doc["limit_source"]), (2 * MiB, "option"))
        self.assertEqual(sorted(f["key"] for f in doc["files"]), sorted(keys))
        self.assertIn("limit 2 MiB (--size, this command only), 131.8% used",
                      self.ok("ls", "--size", "2").stdout.decode())
        # verify takes the cache, and keeps it within --size.
        doc = json.loads(self.ok("verify", "--size", "2", "--json").stdout)
        self.assertEqual([e["key"] for e in doc["evicted"]], [keys[1]])  # get used keys[0]
        self.assertEqual(self.keys(), sorted([keys[0], keys[2]]))
        self.expect(["limit"], 0, stdout=r"^3 MiB \(stored\)\n$")
        # Text: on standard error, with the limit and where it came from.
        _, err = self.expect(["verify", "--size", "1"], 0)
        self.assertIn("evicted 1 file, 900 KiB, to keep the cache within its limit of 1 MiB "
                      "(--size, this command only):", err)

    def test_a_limit_that_evicts_says_what_first_and_asks(self):
        keys = self.put_files(3, 4)
        would = "1 MiB would evict 2 of 3 files, 1.8 MiB of 2.6 MiB:\n"
        # Without a terminal to ask on: refused, with what it would evict, oldest first.
        _, err = self.expect(["limit", "1M"], EXIT_USAGE, unchanged=True)
        self.assertIn("quorbel: error: " + would, err)
        self.assertIn("pass --yes to store the limit and evict them", err)
        self.assertLess(err.index(keys[0]), err.index(keys[1]))
        self.assertNotIn(keys[2], err)
        # --dry-run only shows it, on standard output, changing nothing.
        out, _ = self.expect(["limit", "1M", "--dry-run"], 0, unchanged=True)
        self.assertTrue(out.startswith(would), out)
        self.assertRegex(out, rf"\n  {keys[0]}  900 KiB  \d{{4}}-\d\d-\d\d \d\d:\d\d  f-4-0\n")
        doc = json.loads(self.ok("limit", "1M", "--dry-run", "--json").stdout)
        self.assertEqual((doc["limit"], doc["new_limit"]), (600 * MiB, 1 * MiB))
        self.assertEqual([(e["key"], e["name"]) for e in doc["would_evict"]],
                         [(keys[0], "f-4-0"), (keys[1], "f-4-1")])
        self.expect(["limit", "4M", "--dry-run"], 0, stdout="^4 MiB would evict nothing: the cache "
                                                          "holds 2.6 MiB\n$", unchanged=True)
        # On a terminal it asks: no changes nothing, yes evicts and says so.
        before = self.cache_snapshot()
        code, _, text = self.on_terminal(["limit", "1M"], 80, streams=("stdin", "stderr"),
                                         answer="n\n")
        self.assertEqual(code, 0, text)
        self.assertIn("store the limit 1 MiB and evict 2 files? [y/N]", unwrapped(text))
        self.assertIn("nothing changed", text)
        self.assertEqual(self.cache_snapshot(), before)
        code, stdout, text = self.on_terminal(["limit", "1M"], 80, streams=("stdin", "stderr"),
                                              answer="y\n")
        self.assertEqual((code, stdout.decode()), (0, "1 MiB (stored)\n"), text)
        self.assertIn("evicted 2 files, 1.8 MiB, to keep the cache within its limit of 1 MiB "
                      "(stored):", unwrapped(text))
        # Told by the cache's eviction records, in the order it evicted.
        self.assertLess(text.rindex(keys[0]), text.rindex(keys[1]))
        # (The answer was typed before the program ran: the terminal shows it first.)
        lines = text.replace("[y/N] ", "[y/N]\n").splitlines()
        self.assertTrue(all(len(line) <= 80 for line in lines), text)
        self.assertIn(f"\nquorbel: {would[:-1]}", unwrapped(text))
        self.assertEqual(self.keys(), [keys[2]])
        self.assertEqual([f["name"] for f in self.listing()["files"]], ["f-4-2"])
        # A limit that evicts nothing needs no --yes; --yes does not ask.
        self.expect(["limit", "5M"], 0, stdout=r"^5 MiB \(stored\)\n$")
        time.sleep(1.1)
        newer = self.put(self.write_file("newer", random_bytes(self.FILE, 49)), "--piece-size", "64K")
        doc = json.loads(self.ok("limit", "1M", "--yes", "--json").stdout)
        self.assertEqual((doc["limit"], doc["previous_limit"]), (1 * MiB, 5 * MiB))
        self.assertEqual([e["key"] for e in doc["evicted"]], [keys[2]])
        self.assertEqual(self.keys(), [newer])
        # A limit of 0 would empty the cache: that is clear's work.
        self.expect(["limit", "0"], EXIT_USAGE, stderr="a limit of 0 would evict every file; "
                    "'quorbel clear' removes every file", unchanged=True)
        self.expect(["limit", "--dry-run"], EXIT_USAGE, stderr="--dry-run goes with a SIZE")

    def test_the_settings_file_outlives_scans_and_clear(self):
        self.ok("limit", "7M")
        self.put_files(1, 5)
        for args in (["ls"], ["verify"], ["stats"], ["clear", "--yes"], ["ls"]):
            self.ok(*args)
        self.expect(["limit"], 0, stdout=r"^7 MiB \(stored\)\n$")

    def test_a_damaged_settings_file_is_named_and_rewritten(self):
        key = self.put_files(1, 6)[0]
        with open(os.path.join(self.cache, SETTINGS_FILE), "w") as f:
            f.write("size_limit=12ab\n")
        path = self.write_file("more", b"more")
        self.expect(["put", path], EXIT_CACHE_DIR,
                    stderr=r"cannot read the settings file .*quorbel\.settings: line 1: "
                           r"size_limit '12ab' is not a whole number of MiB in bytes \('quorbel "
                           r"limit SIZE' writes a new one\)", unchanged=True)
        self.expect(["limit"], EXIT_CACHE_DIR, stderr="line 1", unchanged=True)
        # Looking still works, and says what it does not know.
        doc = self.listing()
        self.assertEqual(([f["key"] for f in doc["files"]], doc["limit"]), ([key], None))
        self.assertIn("line 1", doc["limit_error"])
        self.ok("limit", "4M")
        self.ok("put", path)


class Commands(CliTestCase):
    def put_three(self):
        keys = []
        for i, size in enumerate((300 * KiB, 200 * KiB, 100 * KiB)):
            keys.append(self.put(self.write_file(f"c-{i}", random_bytes(size, 40 + i)),
                                 "--piece-size", "16K"))
        return keys

    def test_a_unique_prefix_of_six_digits_or_more_stands_for_its_key(self):
        data = random_bytes(50000, 61)
        key = self.put(self.write_file("prefixed", data), "--piece-size", "16K")
        # Two keys sharing their first 8 digits, as another host might have left them.
        twins = ["abcdef12" + "3" * 32, "abcdef12" + "4" * 32]
        for twin in twins:
            self.plant(twin, 4 * 4096, 4096, lambda i: i < 2)
        self.assertEqual(self.ok("get", key[:6]).stdout, data)
        self.assertEqual(self.ok("get", key[:8].upper(), "-o", "-").stdout, data)
        self.assertEqual(self.show(key[:12])["key"], key)
        self.assertEqual(self.show("abcdef123")["key"], twins[0])
        self.expect(["verify", key[:7], "abcdef124"], 0,
                    stdout=rf"^{key}  verified .*\n{twins[1]}  incomplete ")
        cases = [
            (["show", "abcdef"], EXIT_BAD_KEY,
             rf"quorbel: error: abcdef is ambiguous: 2 keys of the cache begin with it:\n"
             rf"quorbel:   {twins[0]}\nquorbel:   {twins[1]}\n"),
            (["get", "abcdef12"], EXIT_BAD_KEY, "abcdef12 is ambiguous"),
            (["rm", key, "abcdef1"], EXIT_BAD_KEY, "abcdef1 is ambiguous"),
            (["show", key[:5]], EXIT_BAD_KEY, "a prefix of 6 or more"),
            (["show", "fedcba9"], EXIT_NOT_CACHED, "no key of the cache .* begins with fedcba9"),
            (["show", key[:6] + "xyz"], EXIT_BAD_KEY, "is not a key"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                self.expect(args, code, stderr=message, unchanged=True)
        self.expect(["rm", key[:10], "abcdef123"], 0, stderr=f"removed {key} ")
        self.assertEqual(self.keys(), [twins[1]])
        # The only name went with its file.
        self.assertFalse(os.path.exists(os.path.join(self.cache, NAMES_FILE)))

    def test_rm_removes_each_key_and_names_what_it_did_not_find(self):
        a, b, c = self.put_three()
        self.expect(["rm", a, "xyz"], EXIT_BAD_KEY, stderr="'xyz' is not a key", unchanged=True)
        out, err = self.expect(["rm", a, MISSING_KEY], EXIT_NOT_CACHED)
        self.assertIn(f"quorbel: removed {a} (300 KiB)\n", err)
        # Only what was named is deleted.
        self.assertEqual(self.keys(), sorted([b, c]))
        self.assertIn(f"quorbel: error: {MISSING_KEY} is not in the cache {self.cache}\n", err)
        self.assertFalse(any(n.startswith(a) for n in os.listdir(self.cache)))
        self.expect(["rm", b, c, b], 0, stderr=rf"removed {b} \(200 KiB\)\n.*removed {c} \(100 KiB\)")
        self.assertEqual(self.keys(), [])
        self.expect(["rm", a], EXIT_NOT_CACHED, unchanged=True)
        # -q: errors only.
        d = self.put(self.write_file("d", b"d" * 5000))
        self.expect(["rm", d, "-q"], 0, stderr=r"^$")
        # The cache deletes (info file first): one it refuses is said with its reason,
        # and the stored limit is never touched.
        self.ok("limit", "7M")
        e = self.put(self.write_file("e", b"e" * 5000))
        data = os.path.join(self.cache, e + ".dat")
        os.remove(data)
        os.mkdir(data)
        _, err = self.expect(["rm", e], EXIT_CACHE_FAILED)
        self.assertRegex(err, rf"the cache could not remove {e}: NotRegularFile: .*{e}\.dat")
        self.assertTrue(os.path.isdir(data))
        self.expect(["limit"], 0, stdout=r"^7 MiB \(stored\)\n$")

    def test_clear_asks_on_a_terminal_and_needs_yes_elsewhere(self):
        self.ok("limit", "9M")
        keys = self.put_three()
        self.expect(["clear"], EXIT_USAGE,
                    stderr=rf"clear removes every file of the cache {re.escape(self.cache)}, 3 "
                           r"files \(600 KiB\): pass --yes \(there is no terminal to ask on\)",
                    unchanged=True)
        before = self.cache_snapshot()
        code, _, text = self.on_terminal(["clear"], 80, streams=("stdin", "stderr"), answer="n\n")
        self.assertEqual(code, 0, text)
        self.assertIn(f"remove every file of the cache {self.cache}, 3 files (600 KiB)? [y/N]", text)
        self.assertIn("nothing removed", text)
        self.assertEqual(self.cache_snapshot(), before)
        code, _, text = self.on_terminal(["clear"], 80, streams=("stdin", "stderr"), answer="y\n")
        self.assertEqual(code, 0, text)
        self.assertIn(f"removed 3 files (600 KiB) from {self.cache}; the stored settings stay",
                      unwrapped(text))
        self.assertEqual(sorted(n for n in os.listdir(self.cache) if n != LOCK_FILE), [SETTINGS_FILE])
        self.expect(["clear"], 0, stderr="is empty: nothing to clear", unchanged=True)
        self.put_three()
        self.expect(["clear", "--yes"], 0, stderr="removed 3 files")
        self.assertEqual(self.keys(), [])
        self.assertFalse(any(k in n for k in keys for n in os.listdir(self.cache)))

    def test_stats_counts_files_bytes_states_and_uses(self):
        self.ok("limit", "10M")
        keys = self.put_three()
        # One incomplete file another host left: 2 of its 8 pieces.
        partial = "9a" * 20
        self.plant(partial, 8 * 4096, 4096, lambda i: i < 2, last_use=1000000000)
        with open(os.path.join(self.cache, keys[0] + ".dat"), "r+b") as f:
            f.write(b"\xff\xfe")  # damaged: fails its check, which verify saves
        self.expect(["verify"], EXIT_NOT_VERIFIED)
        doc = json.loads(self.ok("stats", "--json").stdout)
        total = 600 * KiB + 8 * 4096
        newest = max(json.loads(self.ok("show", k, "--json").stdout)["last_use"] for k in keys)
        self.assertEqual(doc, {
            "schema": SCHEMA, "cache": self.cache, "exists": True, "in_use": False,
            "in_use_by": None, "files": 4, "bytes": total,
            "limit": 10 * MiB, "limit_source": "stored", "use": total / (10 * MiB),
            "states": {"verified": 2, "incomplete": 1, "failed check": 1, "unusable": 0},
            "oldest_use": 1000000000, "newest_use": newest, "unopenable": []})
        lines = self.ok("stats").stdout.decode().splitlines()
        self.assertEqual(lines[:4], [
            f"cache       {self.cache}",
            "files       4: 2 verified, 1 incomplete, 1 failed check",
            f"size        {size_text(total)}",
            f"limit       10 MiB (stored), {100 * total / (10 * MiB):.1f}% used"])
        self.assertEqual(lines[4], f"oldest use  {utc_text(1000000000)}  {partial}")
        self.assertRegex(lines[5], rf"^newest use  {utc_text(newest)}  ({'|'.join(keys)})$")
        # An empty or missing cache: zeros.
        shutil.rmtree(self.cache)
        doc = json.loads(self.ok("stats", "--json").stdout)
        self.assertEqual((doc["exists"], doc["files"], doc["bytes"], doc["oldest_use"]),
                         (False, 0, 0, None))

    def test_verify_checks_on_demand_and_fails_for_a_bad_file(self):
        good, bad, other = self.put_three()
        partial = "9b" * 20
        self.plant(partial, 8 * 4096, 4096, lambda i: i < 5)
        self.expect(["verify"], 0, stdout=rf"{good}  verified      300 KiB\n")
        with open(os.path.join(self.cache, bad + ".dat"), "r+b") as f:
            f.write(b"\x00\x00\x00")
        out, err = self.expect(["verify"], EXIT_NOT_VERIFIED)
        self.assertIn(f"{bad}  failed check  every piece present, but the content does not "
                      f"match the key\n", out)
        self.assertIn(f"{partial}  incomplete    5 of 8 pieces present; checked once every "
                      f"piece is\n", out)
        self.assertIn("quorbel: checked 4 files: 2 verified, 1 with a problem", err)
        self.expect(["verify", good, other], 0, stdout=rf"^{good}  verified .*\n{other}  verified ")
        self.expect(["verify", good, MISSING_KEY], EXIT_NOT_CACHED,
                    stdout=rf"{MISSING_KEY}  not cached")
        self.expect(["verify", bad, MISSING_KEY], EXIT_NOT_VERIFIED)
        self.expect(["verify", EMPTY_KEY], 0, stdout=rf"{EMPTY_KEY}  empty")
        doc = json.loads(self.ok("verify", good, partial, "--json").stdout)
        self.assertEqual([(f["key"], f["state"], f["ok"]) for f in doc["files"]],
                         [(good, "verified", True), (partial, "incomplete", True)])
        self.assertEqual((doc["checked"], doc["failed"]), (2, 0))
        # A file whose info file is garbage cannot be opened at all: the scan removes it,
        # and verify says so.
        with open(os.path.join(self.cache, other + ".info"), "r+b") as f:
            f.write(b"garbage!")
        out, err = self.expect(["verify"], EXIT_NOT_VERIFIED)
        self.assertRegex(out, rf"{other}  unopenable    the info file holds the key [0-9a-f]+; removed")
        self.assertFalse(os.path.exists(os.path.join(self.cache, other + ".dat")))


class Conventions(CliTestCase):
    def test_version_names_the_program_and_the_loaded_library(self):
        for args in (["--version"], ["ls", "--version"], ["--cache", "x", "--version"]):
            with self.subTest(args=args):
                out, _ = self.expect(args, 0, stdout=r"^quorbel \d+\.\d+\.\d+ \(module interface 6\)\n"
                                                     r"library \d+\.\d+\.\d+ \(.*libquorbel\.so\.0\)\n$",
                                     cache=False)
                program, library = re.findall(r"\d+\.\d+\.\d+", out)
                # Built together: the library tells the program's own numbers.
                self.assertEqual(program, library)
        # The library's numbers come from the library: one that cannot be asked is an
        # error, after the program's own line.
        out, err = self.expect(["--version", "--lib", "libm.so.6"], EXIT_LIBRARY, cache=False)
        self.assertRegex(out, r"^quorbel \d+\.\d+\.\d+ \(module interface 6\)\n$")
        self.assertIn("is not a quorbel library", err)

    @unittest.skipUnless(V5_ONLY_LIBRARY, "no library of interface 5 alone in this build")
    def test_a_library_of_interface_5_alone_is_refused_with_what_it_lacks(self):
        path = self.write_file("f", b"f" * 5000)
        _, err = self.expect(["put", path, "--lib", V5_ONLY_LIBRARY], EXIT_LIBRARY)
        self.assertIn("speaks module interface 5 alone (it refused CreateModule(6)); this program "
                      "needs interface 6", err)
        self.assertEqual(self.keys(), [])
        out, err = self.expect(["--version", "--lib", V5_ONLY_LIBRARY], EXIT_LIBRARY, cache=False)
        self.assertRegex(out, r"^quorbel \d+\.\d+\.\d+ \(module interface 6\)\n$")
        self.assertIn("does not speak module interface 6, which tells its version", err)

    def test_help_once_per_command_with_one_short_footer(self):
        main = self.ok("--help", cache=False).stdout.decode()
        self.assertEqual(self.ok("help", cache=False).stdout.decode(), main)
        self.assertEqual(main.count("More: quorbel help COMMAND"), 1)
        footer = main.split("\n\n")[-1].strip().splitlines()
        self.assertLessEqual(len(footer), 3)
        commands = re.findall(r"\n  (\w+) {2,}", main.split("Commands:")[1])
        expected = ["put", "fetch", "get", "serve", "ls", "show", "stats", "verify", "rm", "clear",
                    "limit", "hash", "demo", "help"]
        if not NETWORK:
            expected = [c for c in expected if c not in ("fetch", "serve")]
            self.assertIn("This build has no fetch, serve or hash --metalink", main)
        self.assertEqual(commands, expected)
        for line in main.splitlines():
            self.assertLessEqual(len(line), 80, line)
        for command in commands[:-1]:
            with self.subTest(command=command):
                text = self.ok("help", command, cache=False).stdout.decode()
                for line in text.splitlines():
                    self.assertLessEqual(len(line), 80, line)
                self.assertEqual(self.ok(command, "--help", cache=False).stdout.decode(), text)
                self.assertIn(f"Usage: quorbel {command} ", text)
                self.assertNotIn("More:", text)
                self.assertNotIn("SIZE [b, kb", text)  # CLI11's own unit list
        codes = self.ok("help", "exit-codes", cache=False).stdout.decode()
        for code in (0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 130, 141):
            self.assertRegex(codes, rf"\n  {code} +\S")
        self.expect(["help", "lss"], EXIT_USAGE, stderr="did you mean 'ls'", cache=False)

    def test_the_bash_completion_knows_every_command_and_option(self):
        completion = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                  "tools", "quorbel", "share", "quorbel.bash-completion")
        with open(completion) as f:
            script = f.read()
        main = self.ok("help", cache=False).stdout.decode()
        commands = re.findall(r"\n  (\w+) {2,}", main.split("Commands:")[1])
        listed = re.search(r'local commands="([^"]*)"', script).group(1).split()
        self.assertEqual(set(commands), set(listed) - ({"fetch", "serve"} if not NETWORK else set()))
        cases = dict(re.findall(r"\n    ([\w |]+)\) options=\"([^\"]*)\"", script))
        for command in commands:
            if command in ("help", "demo", "rm"):
                continue
            with self.subTest(command=command):
                text = self.ok("help", command, cache=False).stdout.decode()
                options = set(re.findall(r"(?<![\w-])(--?[a-z][\w-]*)", text.split("Options:")[1]))
                options -= {"-h", "--help"}
                known = next(set(v.split()) for k, v in cases.items()
                             if command in [c.strip() for c in k.split("|")])
                self.assertEqual(options, known)

    def test_unknown_commands_and_bad_options_are_named(self):
        cases = [
            (["lss"], "quorbel: error: unknown command 'lss'; did you mean 'ls'\\?\n"),
            (["verfy"], "did you mean 'verify'"),
            (["--cache", "/x", "sow"], "did you mean 'show'"),
            (["frobnicate"], "unknown command 'frobnicate'; 'quorbel help' lists the commands"),
            (["--quiet"], "no command given; 'quorbel help' lists the commands"),
            (["ls", "--no-such-option"], "quorbel: error: unknown option '--no-such-option' for "
                                         "ls; 'quorbel help ls' shows the options\n"),
            # Option typos get the nearest option, as command typos get the nearest command,
            # wherever they stand, and an option of the command before it is named as such.
            (["ls", "--jsno"], "unknown option '--jsno' for ls; did you mean '--json'\\?"),
            (["--chache", "/x", "ls"], "unknown option '--chache'; did you mean '--cache'\\?"),
            (["limit", "1G", "--dryrun"], "did you mean '--dry-run'\\?"),
            (["put", "x", "--peice-size=4K"], "did you mean '--piece-size'\\?"),
            (["ls", "--yes"], "unknown option '--yes' for ls; 'quorbel help ls'"),
            (["--json", "ls"], "--json is an option of ls: it comes after the command"),
            (["lss", "--jsno"], "unknown command 'lss'; did you mean 'ls'"),
            (["put"], "quorbel: error: FILE is required"),
            (["put", "x", "--chunk-pieces", "many"], "quorbel: error: .*--chunk-pieces"),
            (["ls", "--size", "-1"], "quorbel: error: --size: '-1' is not a size"),
            (["ls", "--size=-1"], "quorbel: error: --size: '-1' is not a size"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                _, err = self.expect(args, EXIT_USAGE, stderr=message, cache=False)
                for line in err.splitlines():
                    self.assertTrue(line.startswith("quorbel: "), line)
        self.assertFalse(os.path.exists(os.path.join(self.env["HOME"])))
        # No arguments at all: the help, and the exit code of a bad command line.
        self.expect([], EXIT_USAGE, stdout="Usage: quorbel", cache=False)

    def test_quiet_leaves_errors_only(self):
        path = self.write_file("q", random_bytes(600 * KiB, 1))
        result = self.ok("put", path, "-q")
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.stdout.decode().strip(), reference_key(random_bytes(600 * KiB, 1)))
        code, stdout, text = self.on_terminal(["put", self.write_file("q2", random_bytes(3 << 20, 2)),
                                               "--quiet"], 80)
        self.assertEqual((code, text), (0, ""))
        self.expect(["show", MISSING_KEY, "-q"], EXIT_NOT_CACHED, stderr="^quorbel: error: ")

    def test_get_to_a_terminal_refuses_unless_told(self):
        data = b"binary\x00\x1b[2J" * 100
        key = self.put(self.write_file("bin", data))
        before = self.cache_snapshot()
        code, _, text = self.on_terminal(["get", key], 80, streams=("stdout", "stderr"))
        self.assertEqual(code, EXIT_OUTPUT)
        self.assertIn("standard output is a terminal, and a cached file is binary: pass -o FILE, "
                      "or -o - to write it there anyway", unwrapped(text))
        self.assertNotIn("binary\x00", text)
        self.assertEqual(self.cache_snapshot(), before)
        code, _, text = self.on_terminal(["get", key, "-o", "-"], 80, streams=("stdout",))
        self.assertEqual(code, 0)
        self.assertIn("binary", text)

    def test_a_closed_pipe_ends_quietly_like_cat(self):
        data = random_bytes(24 << 20, 9)
        path = self.write_file("pipe", data)
        key = self.put(path)

        def first_bytes(argv):
            process = subprocess.Popen(argv, env=self.env, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
            head = process.stdout.read(10)
            process.stdout.close()
            err = process.stderr.read()
            process.wait(timeout=120)
            return head, process.returncode, err

        head, code, err = first_bytes([PROGRAM, "get", key, "--cache", self.cache])
        cat_head, cat_code, cat_err = first_bytes(["cat", path])
        self.assertEqual(head, data[:10])
        self.assertEqual((code, err), (cat_code, cat_err))
        self.assertEqual(code, -signal.SIGPIPE)
        # The orderly stop ran: the file is whole and still verified.
        self.assertEqual(self.show(key)["state"], "verified")

    def test_looking_never_creates_a_cache_directory(self):
        cases = [
            (["ls"], 0), (["ls", "--json"], 0), (["stats"], 0), (["stats", "--json"], 0),
            (["verify"], 0), (["limit"], 0), (["clear"], 0), (["show", MISSING_KEY], 7),
            (["get", MISSING_KEY, "-o", os.path.join(self.tmp, "out")], 7),
            (["verify", MISSING_KEY], 7), (["rm", MISSING_KEY], 7),
            (["show", EMPTY_KEY], 0), (["get", EMPTY_KEY], 0),
        ]
        self.cache = os.path.join(self.tmp, "typo", "cache")
        for args, code in cases:
            with self.subTest(args=args):
                _, err = self.expect(args, code)
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "typo")), args)
                if code == 7 and args[0] != "verify":
                    self.assertIn("(there is no cache directory there)", err)

    def test_an_empty_cache_option_is_refused(self):
        path = self.write_file("e", b"e")
        for args in (["ls"], ["put", path], ["clear", "--yes"], ["limit", "1G"]):
            with self.subTest(args=args):
                self.expect(args + ["--cache", ""], EXIT_USAGE,
                            stderr=r"--cache is empty \(an unset variable\?\); name the cache "
                                   r"directory", cache=False)
        self.assertFalse(os.path.exists(self.env["HOME"]))

    def test_the_empty_file_is_there_for_show_and_get_alike(self):
        self.put(self.write_file("empty", b""))
        self.expect(["get", EMPTY_KEY], 0, stdout=r"^$")
        self.expect(["show", EMPTY_KEY], 0, stdout=rf"^key       {EMPTY_KEY}\nsize      0 bytes, "
                                                    r"no pieces\nstate     empty: ")
        view = self.show(EMPTY_KEY)
        self.assertEqual((view["state"], view["size"], view["pieces"], view["complete"]),
                         ("empty", 0, 0, True))

    def test_one_unit_family_and_no_one_bytes(self):
        cases = [(1, "1 byte, 1 piece of 4 KiB"), (2, "2 bytes, 1 piece of 4 KiB"),
                 (1024, "1 KiB, 1 piece of 4 KiB"), (1536, "1.5 KiB, 1 piece of 4 KiB"),
                 (5 * 4096, "20 KiB, 5 pieces of 4 KiB"), (MiB + 1, "1.0 MiB, 257 pieces of 4 KiB"),
                 (3 * MiB + MiB // 2, "3.5 MiB, 896 pieces of 4 KiB")]
        for size, text in cases:
            with self.subTest(size=size):
                path = self.write_file(f"u-{size}", random_bytes(size, size))
                result = self.ok("put", path, "--piece-size", "4K")
                self.assertIn(f"caching {path}: {text}, checked in chunks of 4 (16 KiB)",
                              result.stderr.decode())
        for args in (["ls"], ["stats"], ["limit"], ["verify"], ["ls", "--size", "1"]):
            result = self.ok(*args)
            text = result.stdout.decode() + result.stderr.decode()
            self.assertNotRegex(text, r"\b1 bytes\b|\bMB\b|\bGB\b|\bkB\b")


class Terminal(CliTestCase):
    SIZE = (12 if SANITIZED else 48) << 20

    def check_bars(self, text, width, label):
        bars = [line for line in redraws(text) if line.startswith(label + " ")]
        self.assertTrue(bars, f"no {label} bar in {text!r}")
        for bar in bars:
            # Exactly one character narrower than the terminal: never wraps, and covers
            # whatever the last redraw left.
            self.assertEqual(len(bar), width - 1, repr(bar))
        self.assertRegex(bars[-1], r"\] 100%")
        return bars

    def test_progress_fits_40_and_120_columns(self):
        data = random_bytes(self.SIZE, 5)
        path = self.write_file("progress", data)
        for width in (40, 120):
            with self.subTest(width=width):
                shutil.rmtree(self.cache, ignore_errors=True)
                code, stdout, text = self.on_terminal(["put", path, "--piece-size", "64K"], width)
                self.assertEqual(code, 0, text)
                self.assertEqual(stdout.decode().strip(), reference_key(data, 64 * KiB))
                self.assertIn("quorbel: caching", text)
                hashing = self.check_bars(text, width, "hashing")
                writing = self.check_bars(text, width, "writing")
                self.assertLess(text.index("hashing ["), text.index("writing ["))
                self.assertIn("\rwriting [", text)  # redrawn in place
                for bar in hashing + writing:
                    self.assertRegex(bar, r"^\w+ \[[#.]{10,}\] +\d+%")
                    self.assertIn("ETA", bar)
                if width == 120:
                    self.assertRegex(writing[-1], rf"\] 100%  {self.SIZE // (64 * KiB)}/"
                                                  rf"{self.SIZE // (64 * KiB)} pieces +[\d.]+ "
                                                  r"[KMG]iB/s  ETA +0:00 *$")
                    self.assertRegex(hashing[-1], rf"{re.escape(size_text(self.SIZE))} of "
                                                  rf"{re.escape(size_text(self.SIZE))} ")
                else:
                    self.assertRegex(writing[-1], r"\] 100%  ETA +0:00$")
        # hash alone draws the hashing bar, and nothing off a terminal.
        code, stdout, text = self.on_terminal(["hash", path], 60)
        self.assertEqual(code, 0)
        self.check_bars(text, 60, "hashing")

    def test_the_bar_follows_a_resized_terminal(self):
        path = self.write_file("resize", random_bytes(self.SIZE, 6))
        resized = []

        def shrink(text, terminal):
            if not resized and "hashing [" in text:
                terminal.resize(50)
                resized.append(len(text))

        code, _, text = self.on_terminal(["put", path, "--piece-size", "64K"], 120, on_text=shrink)
        self.assertEqual(code, 0, text)
        self.assertTrue(resized)
        after = redraws(text[resized[0]:])
        writing = [bar for bar in after if bar.startswith("writing [")]
        self.assertTrue(writing)
        self.assertTrue(all(len(bar) == 49 for bar in writing), writing)

    def test_ls_help_and_the_notes_fit_80_columns(self):
        # A cache path and names longer than a line, and a put that evicts.
        self.cache = os.path.join(self.tmp, "a-cache-directory-with-a-name-longer-than-any-line-"
                                  "of-a-terminal-of-eighty-columns")
        self.ok("limit", "2M")
        for i in range(3):
            path = self.write_file(f"a-file-whose-name-is-longer-than-the-column-left-for-it-{i}.bin",
                                   random_bytes(900 * KiB, 70 + i))
            code, stdout, text = self.on_terminal(["put", path, "--piece-size", "64K"], 80,
                                                  streams=("stdout", "stderr"))
            self.assertEqual(code, 0, text)
            for line in re.split(r"[\r\n]+", text):
                self.assertLessEqual(len(line), 80, line)
        self.assertIn("evicted 1 file, 900 KiB, to keep the cache within its limit of 2 MiB",
                      unwrapped(text))
        key = self.keys()[0]
        for args in (["ls"], ["stats"], ["show", key], ["help"], ["help", "fetch"],
                     ["help", "limit"], ["help", "exit-codes"], ["limit", "1M", "--dry-run"],
                     ["limit", "1M"], ["get", key], ["show", "abcdef"], ["ls", "--jsno"]):
            with self.subTest(args=args):
                _, _, text = self.on_terminal(args, 80, streams=("stdout", "stderr"))
                lines = [line for line in text.replace("\r", "").split("\n")]
                self.assertGreater(len(lines), 1, text)
                for line in lines:
                    self.assertLessEqual(len(line), 80, f"{line!r} in\n{text}")
                if args == ["ls"]:
                    self.assertIn("...", lines[0])  # the path, cut from the front
                    self.assertRegex(text, r"\n[0-9a-f]{12}  .* a-file-whose-name-")

    def test_piece_map_of_show_fits_the_terminal(self):
        key = "ac" * 20
        self.plant(key, 5000 * 64, 64, lambda i: i % 3 == 0)
        for width in (40, 100):
            with self.subTest(width=width):
                code, _, text = self.on_terminal(["show", key], width, streams=("stdout",))
                self.assertEqual(code, 0)
                lines = text.replace("\r\n", "\n").splitlines()
                start = next(i for i, line in enumerate(lines) if line.startswith("map"))
                self.assertTrue(all(len(line) <= width for line in lines[start:]), lines)
                widest = max(len(line) for line in lines[start:])
                self.assertGreater(widest, width - 8, "the map does not use the width")


class BadInput(CliTestCase):
    def setUp(self):
        super().setUp()
        self.stored = self.put(self.write_file("stored", random_bytes(20000, 11)),
                               "--piece-size", "4096")

    def test_a_refused_put_names_the_reason_the_library_gave(self):
        data = random_bytes(300 * KiB, 21)
        path = self.write_file("refused", data)
        key = reference_key(data)
        # A directory where the data file belongs: the cache cannot create the file.
        os.mkdir(os.path.join(self.cache, key + ".dat"))
        _, err = self.expect(["put", path], EXIT_CACHE_FAILED)
        self.assertRegex(err, rf"the cache could not create a file for {key} in "
                              rf"{re.escape(self.cache)}: NotRegularFile: .*{key}\.dat")

    def test_every_refusal_names_its_reason_and_changes_nothing(self):
        os.makedirs(os.path.join(self.tmp, "adir"))
        regular = self.write_file("regular", b"x")
        sparse = os.path.join(self.tmp, "sparse")
        with open(sparse, "wb") as f:
            f.truncate(1 << 32)
        too_large = (rf"{re.escape(sparse)} is 4 GiB \(4294967296 bytes\); the cache holds files "
                     r"of at most 4 GiB - 1 byte")
        cases = [
            (["get", "xyz"], EXIT_BAD_KEY, "'xyz' is not a key: a key is 40 hexadecimal digits"),
            (["show", MISSING_KEY[:5]], EXIT_BAD_KEY,
             "a key is 40 hexadecimal digits, or a prefix of 6 or more"),
            (["show", MISSING_KEY[:39]], EXIT_NOT_CACHED,
             f"no key of the cache {re.escape(self.cache)} begins with {MISSING_KEY[:39]}"),
            (["get", MISSING_KEY + "0"], EXIT_BAD_KEY, "is not a key"),
            (["verify", "g" * 40], EXIT_BAD_KEY, "is not a key"),
            (["put", os.path.join(self.tmp, "nonexistent")], EXIT_BAD_FILE,
             "cannot read .*nonexistent: No such file or directory"),
            (["put", os.path.join(self.tmp, "adir")], EXIT_BAD_FILE, "adir: is a directory"),
            (["hash", "/dev/null"], EXIT_BAD_FILE, "/dev/null: is not a regular file"),
            (["get", self.stored, "--lib", os.path.join(self.tmp, "nolib.so")], EXIT_LIBRARY,
             "cannot load .*nolib.so"),
            (["verify", "--lib", "libm.so.6"], EXIT_LIBRARY, "is not a quorbel library"),
            (["show", MISSING_KEY], EXIT_NOT_CACHED,
             f"{MISSING_KEY} is not in the cache {re.escape(self.cache)}\n"),
            (["get", MISSING_KEY], EXIT_NOT_CACHED, "is not in the cache"),
            (["get", self.stored, "-o", os.path.join(self.tmp, "no", "such", "dir")],
             EXIT_OUTPUT, "cannot write .*dir: No such file or directory"),
            (["put", regular, "--size", "0"], EXIT_TOO_LARGE,
             r"regular is 1 byte, more than the cache size limit of 0 bytes \(--size, this "
             r"command only\)"),
            (["put", sparse], EXIT_TOO_LARGE, too_large),
            (["hash", sparse], EXIT_TOO_LARGE, too_large),
            (["put", regular, "--piece-size", "0"], EXIT_USAGE, "--piece-size must be at least 1 byte"),
            (["put", regular, "--piece-size", "12Q"], EXIT_USAGE,
             "--piece-size: '12Q' is not a size: a number, with K, M or G"),
            (["put", regular, "--piece-size", "1.3K"], EXIT_USAGE,
             "'1.3K' is not a whole number of bytes"),
            (["put", regular, "--piece-size", "1.K"], EXIT_USAGE, "'1.K' is not a size"),
            (["put", regular, "--piece-size", ".5K"], EXIT_USAGE, "'.5K' is not a size"),
            (["put", regular, "--piece-size", "1.0000000001M"], EXIT_USAGE,
             "more than 9 digits after the point"),
            (["put", regular, "--piece-size", "8G"], EXIT_USAGE, "more than 4 GiB - 1 byte"),
            (["put", regular, "--chunk-pieces", "0"], EXIT_USAGE, "--chunk-pieces must be at least 1"),
            (["put", regular, "--piece-size", "1M", "--chunk-pieces", "4096"], EXIT_USAGE,
             "check chunk"),
            (["ls", "--size", "1500K"], EXIT_USAGE, "1500K is not a whole number of MiB"),
            (["put", regular, "--cache", regular], EXIT_CACHE_DIR,
             f"cannot use {re.escape(regular)} as the cache directory: it is not a directory"),
            (["ls", "--cache", regular], EXIT_CACHE_DIR, "it is not a directory"),
            # A path under a regular file can never be a cache directory: an error for
            # every command, not a missing (empty) cache.
            (["put", regular, "--cache", os.path.join(regular, "sub")], EXIT_CACHE_DIR,
             f"cannot create the cache directory .*sub: {re.escape(regular)} is not a "
             "directory"),
            (["ls", "--cache", os.path.join(regular, "sub", "deeper")], EXIT_CACHE_DIR,
             f"cannot use the cache directory .*deeper: {re.escape(regular)} is not a "
             "directory"),
            (["stats", "--cache", os.path.join(regular, "sub")], EXIT_CACHE_DIR,
             "is not a directory"),
            (["get", self.stored, "--cache", os.path.join(regular, "sub")], EXIT_CACHE_DIR,
             "is not a directory"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                self.expect(args, code, stderr=message, unchanged=True,
                            cache="--cache" not in args)

    def test_fifo_is_refused_without_waiting_for_a_writer(self):
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo)
        for command in ("hash", "put"):
            with self.subTest(command=command):
                before = self.cache_snapshot()
                result = self.run_quorbel(command, fifo, timeout=30)
                self.assertEqual(result.returncode, EXIT_BAD_FILE, result.stderr.decode())
                self.assertIn("not a regular file", result.stderr.decode())
                self.assertEqual(self.cache_snapshot(), before)


    def test_a_put_whose_file_cannot_be_saved_fails(self):
        # A directory under the info file's name makes every save of the key fail. The
        # fault this mends: put exited 0 and printed the key, and the next run found
        # nothing.
        path = self.write_file("unsaved", random_bytes(50000, 12))
        key = self.ok("hash", path, "--piece-size", "4096").stdout.decode().strip()
        os.makedirs(os.path.join(self.cache, key + ".info"))
        _, err = self.expect(["put", path, "--piece-size", "4096"], EXIT_CACHE_FAILED,
                             stderr=f"the cache could not save {key}")
        self.assertNotIn(key, [f["key"] for f in self.listing()["files"]])


class Owner(CliTestCase):
    """One process at a time uses a cache directory; the second is told which. The
    library takes the lock (flock on quorbel.lock, the owner's id inside); a build whose
    library does not skips these tests, saying so."""

    def hold_lock(self, pid):
        """The lock file held the way an owning module holds it."""
        os.makedirs(self.cache, exist_ok=True)
        lock = open(os.path.join(self.cache, LOCK_FILE), "a+")
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        lock.seek(0)
        lock.truncate()
        lock.write(f"{pid}\n")
        lock.flush()
        return lock

    def skip_unless_the_library_locks(self):
        with self.hold_lock(os.getpid()):
            if self.run_quorbel("verify").returncode == 0:
                self.skipTest("the library of this build does not lock its cache directory")

    def test_the_process_holding_the_cache_is_named(self):
        key = self.put(self.write_file("held", b"held" * 1000))
        self.skip_unless_the_library_locks()
        # The file says 4242, as an owner that could not rewrite it would leave it; the
        # OS's list of lock holders names this process, which is the one named.
        for written in (os.getpid(), 4242):
            with self.hold_lock(written):
                for args in (["verify"], ["get", key], ["rm", key],
                             ["put", self.write_file("other", b"o")], ["clear", "--yes"],
                             ["limit", "1G"]):
                    with self.subTest(written=written, args=args):
                        self.expect(args, EXIT_CACHE_IN_USE,
                                    stderr=f"the cache directory {re.escape(self.cache)} is in "
                                           f"use by process {os.getpid()}; one process at a time",
                                    unchanged=True)
                # Those that only read the directory work all the same, and say who holds it.
                for args in (["ls"], ["show", key], ["stats"], ["limit"],
                             ["limit", "1M", "--dry-run"]):
                    with self.subTest(written=written, args=args):
                        out, _ = self.expect(args, 0, unchanged=True)
                        if args[0] != "limit":
                            self.assertIn(f"in use by process {os.getpid()}: shown as its files "
                                          "were last saved\n", out)
                for args in (["ls", "--json"], ["show", key, "--json"], ["stats", "--json"]):
                    doc = json.loads(self.ok(*args).stdout)
                    self.assertEqual((doc["in_use"], doc["in_use_by"]), (True, os.getpid()))
        self.assertNotIn("in use", self.ok("ls").stdout.decode())
        doc = self.listing()
        self.assertEqual((doc["in_use"], doc["in_use_by"]), (False, None))

    def test_a_refusal_is_put_down_to_the_holder_only_while_it_holds(self):
        """The fault this mends: 2 of 150 puts racing a looping ls exited 5 ("the library
        refused the cache directory") instead of 13. The ls held the cache when the put
        was refused and had let go when the put looked who held it. The program is made
        to wait between the refusal and that look (reading a FIFO to its end), so both
        orders are met every time."""
        self.skip_unless_the_library_locks()
        path = self.write_file("racing", random_bytes(100000, 21))
        for holder_lets_go, code in [(False, EXIT_CACHE_IN_USE), (True, EXIT_OK)]:
            with self.subTest(holder_lets_go=holder_lets_go):
                shutil.rmtree(self.cache, ignore_errors=True)
                fifo = os.path.join(self.tmp, "pause")
                if os.path.exists(fifo):
                    os.unlink(fifo)
                os.mkfifo(fifo)
                env = dict(self.env, QUORBEL_CLI_PAUSE_AFTER_REFUSAL_FOR_TESTING=fifo)
                lock = self.hold_lock(os.getpid())
                process = subprocess.Popen(self.argv(["put", path], True), env=env,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                # Opening the FIFO returns once the put, refused, opens it to read.
                with open(fifo, "w"):
                    if holder_lets_go:
                        lock.close()
                out, err = process.communicate(timeout=120)
                lock.close()
                self.assertEqual(process.returncode, code, err.decode())
                if holder_lets_go:
                    self.assertEqual(out.decode().strip(), reference_key(random_bytes(100000, 21)))
                else:
                    self.assertIn(f"is in use by process {os.getpid()};", err.decode())

    def test_a_second_quorbel_is_told_which_one_holds_the_cache(self):
        self.skip_unless_the_library_locks()
        path = self.write_file("long", random_bytes((32 if SANITIZED else 96) << 20, 3))
        process = self.start_put(path, "--piece-size", "64K")
        for raw in process.stderr:
            if raw.decode().startswith("writing:"):
                break
        result = self.run_quorbel("verify")
        listed = self.run_quorbel("ls", "--json")
        out, err = process.communicate(timeout=300)
        self.assertEqual(process.returncode, 0, err.decode())
        if result.returncode == 0:
            self.skipTest("the put ended before the second run started")
        self.assertEqual(result.returncode, EXIT_CACHE_IN_USE, result.stderr.decode())
        self.assertIn(f"is in use by process {process.pid};", result.stderr.decode())
        # ls reads beside it, and says who holds the cache (unless the put ended first).
        self.assertEqual(listed.returncode, 0, listed.stderr.decode())
        doc = json.loads(listed.stdout)
        self.assertIn((doc["in_use"], doc["in_use_by"]), [(True, process.pid), (False, None)])
        self.assertEqual(self.show(out.decode().strip())["state"], "verified")


class Demo(CliTestCase):
    def test_demo_runs_every_step(self):
        before = self.listing()["files"]
        result = self.ok("demo")
        text = result.stdout.decode()
        for step in range(1, 8):
            self.assertIn(f"\n{step}. ", text)
        self.assertIn("size limit 600 MiB (the default; none stored)", text)
        self.assertIn("none is valid", text)
        self.assertIn("EVENT_FILE_COMPLETE: the content now matches the key", text)
        self.assertIn("identical to the sample", text)
        self.assertIn("B, the least recently used, was evicted", text)
        self.assertNotRegex(text, r"\bMB\b")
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
