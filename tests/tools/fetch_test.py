#!/usr/bin/env python3
"""End-to-end tests of `quorbel fetch`, `quorbel serve` and `quorbel hash --metalink`
against real servers and clients: nginx (Debian's) as the mirrors, on 127.0.0.1 with
a configuration of each test's own in its temporary directory, curl for every answer
of the server, aria2c for the Metalinks the program writes, ffprobe and ffmpeg for a
video read while it downloads.

Run one group:  fetch_test.py GROUP   (GROUP: a TestCase class name below)
Environment:    QUORBEL_PROGRAM, QUORBEL_SANITIZE as for cli_test.py
"""
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cli_test import (CliTestCase, PROGRAM, SANITIZED, EXIT_OK, EXIT_USAGE, EXIT_NOT_VERIFIED,  # noqa: E402
                      EXIT_TOO_LARGE, EXIT_TERMINATED, reference_key, random_bytes)

EXIT_FETCH_FAILED = 14
EXIT_BAD_SOURCE = 15
KiB = 1024
MiB = 1024 * KiB
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
# Conditions are waited for, never slept for; this only bounds a wait that would
# otherwise hang a broken build (generous: a sanitizer build on 2 busy cores).
WAIT_SECONDS = 120


def wait_until(condition, what, seconds=WAIT_SECONDS):
    deadline = time.time() + seconds
    while time.time() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def metalink(name, data, piece_length, urls, sha256=True, pieces="sha-1", size=None,
             priorities=None):
    """A Metalink 4 document written here, independently of the program's writer."""
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<metalink xmlns="urn:ietf:params:xml:ns:metalink">',
             f'  <file name="{name}">',
             f'    <size>{len(data) if size is None else size}</size>']
    if sha256:
        lines.append(f'    <hash type="sha-256">{hashlib.sha256(data).hexdigest()}</hash>')
    if pieces:
        algorithm = {"sha-1": hashlib.sha1, "sha-256": hashlib.sha256}[pieces]
        lines.append(f'    <pieces length="{piece_length}" type="{pieces}">')
        for i in range(0, len(data), piece_length):
            lines.append(f'      <hash>{algorithm(data[i:i + piece_length]).hexdigest()}</hash>')
        lines.append('    </pieces>')
    for i, url in enumerate(urls):
        priority = f' priority="{priorities[i]}"' if priorities else ""
        lines.append(f'    <url{priority}>{url}</url>')
    lines += ['  </file>', '</metalink>']
    return "\n".join(lines) + "\n"


def metalink_key(data, piece_length):
    digests = b"".join(hashlib.sha1(data[i:i + piece_length]).digest()
                       for i in range(0, len(data), piece_length))
    return hashlib.sha1(digests).hexdigest()


class Nginx:
    """An nginx of one test: one server per mirror, each on a free port of 127.0.0.1,
    started in the foreground and stopped by its process id. A mirror is a dict:
    root (a directory), and optionally limit_rate ("64k") or status (every answer)."""

    def __init__(self, tmp, mirrors):
        self.dir = os.path.join(tmp, "nginx")
        os.makedirs(os.path.join(self.dir, "temp"), exist_ok=True)
        os.chmod(tmp, 0o755)
        os.chmod(self.dir, 0o755)
        self.log = os.path.join(self.dir, "access.log")
        self.process = None
        for attempt in range(5):
            self.ports = [free_port() for _ in mirrors]
            self.write_config(mirrors)
            self.process = subprocess.Popen([NGINX, "-p", self.dir, "-c", "nginx.conf"],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            deadline = time.time() + WAIT_SECONDS
            while time.time() < deadline and self.process.poll() is None:
                if all(listening(p) for p in self.ports):
                    return
                time.sleep(0.02)
            self.stop()  # a port was taken meanwhile: try others
        raise AssertionError("nginx did not start")

    def write_config(self, mirrors):
        servers = []
        for port, mirror in zip(self.ports, mirrors):
            body = [f"listen 127.0.0.1:{port};", f"root {mirror['root']};"]
            if "limit_rate" in mirror:
                body.append(f"limit_rate {mirror['limit_rate']};")
            if "status" in mirror:
                body.append(f"location / {{ return {mirror['status']}; }}")
            servers.append("  server { " + " ".join(body) + " }")
        temp = os.path.join(self.dir, "temp")
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write("daemon off;\nworker_processes 1;\n"
                    f"pid {self.dir}/nginx.pid;\nerror_log {self.dir}/error.log;\n"
                    "events { worker_connections 256; }\nhttp {\n"
                    "  log_format counted '$server_port $status $body_bytes_sent \"$http_range\"';\n"
                    f"  access_log {self.log} counted;\n"
                    + "".join(f"  {kind}_temp_path {temp};\n"
                              for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
                    + "  keepalive_requests 100000;\n"
                    + "\n".join(servers) + "\n}\n")

    def url(self, i, name):
        return f"http://127.0.0.1:{self.ports[i]}/{name}"

    def requests(self, i=None):
        """(port, status, bytes sent, range) of every request answered, for mirror i
        or all."""
        if not os.path.exists(self.log):
            return []
        out = []
        with open(self.log) as f:
            for line in f:
                m = re.match(r'(\d+) (\d+) (\d+) "(.*)"', line)
                if m and (i is None or int(m.group(1)) == self.ports[i]):
                    out.append((int(m.group(1)), int(m.group(2)), int(m.group(3)), m.group(4)))
        return out

    def bytes_sent(self, i=None):
        return sum(r[2] for r in self.requests(i))

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process is not None and self.process.stderr:
            self.process.stderr.close()
        self.process = None


class FetchTestCase(CliTestCase):
    def setUp(self):
        super().setUp()
        self.www = os.path.join(self.tmp, "www")
        os.makedirs(self.www)
        os.chmod(self.www, 0o755)

    def publish(self, name, data, root=None):
        root = root or self.www
        os.makedirs(root, exist_ok=True)
        os.chmod(root, 0o755)
        path = os.path.join(root, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
        return path

    def nginx(self, *mirrors):
        server = Nginx(self.tmp, [dict(root=self.www, **m) for m in mirrors])
        self.addCleanup(server.stop)
        return server

    def corrupted_root(self, name, data, at):
        root = os.path.join(self.tmp, "corrupt")
        bad = bytearray(data)
        bad[at] ^= 0xff
        self.publish(name, bytes(bad), root)
        return root

    def cached_bytes(self, key):
        out = os.path.join(self.tmp, "out-" + key)
        self.ok("get", key, "-o", out)
        with open(out, "rb") as f:
            return f.read()

    def start(self, *args, env=None):
        argv = self.argv(args, True)
        process = subprocess.Popen(argv, env=env or self.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.addCleanup(self.end, process)
        return process

    @staticmethod
    def end(process):
        if process.poll() is None:
            process.kill()
        process.wait()
        for stream in (process.stdout, process.stderr):
            if stream:
                stream.close()

    def have_bits(self, key):
        """Pieces present in the info file on disk (what the last save stored)."""
        path = os.path.join(self.cache, key + ".info")
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            return 0
        if len(data) < 44:
            return 0
        (length,) = struct.unpack_from("<I", data, 40)
        return sum(bin(b).count("1") for b in data[44:44 + length])


class FetchMetalink(FetchTestCase):
    def test_two_mirrors_fill_the_cache_with_every_chunk_verified(self):
        data = random_bytes(3 * MiB + 12345, 1)
        self.publish("file.bin", data)
        server = self.nginx({}, {})
        meta = self.write_file("file.meta4", metalink(
            "file.bin", data, 256 * KiB, [server.url(0, "file.bin"), server.url(1, "file.bin")]).encode())
        result = self.ok("fetch", meta, "--json")
        doc = json.loads(result.stdout)
        key = metalink_key(data, 256 * KiB)
        self.assertEqual(doc["key"], key)
        self.assertEqual(doc["size"], len(data))
        # The cache's layout makes the Metalink's pieces whole check chunks.
        self.assertEqual(doc["piece_size"] * doc["chunk_pieces"], 256 * KiB)
        self.assertEqual(doc["fetched"], len(data))
        self.assertEqual(doc["verified"], ["each chunk's SHA-1", "the key"])
        self.assertIn("the Metalink's sha-256 of the whole file is not checked", result.stderr.decode())
        self.assertEqual([m["faults"] for m in doc["mirrors"]], [0, 0])
        # Both mirrors were used, and (mirrors of one speed) little was asked twice.
        self.assertGreater(server.bytes_sent(0), 0)
        self.assertGreater(server.bytes_sent(1), 0)
        self.assertGreaterEqual(server.bytes_sent(), len(data))
        self.assertLessEqual(server.bytes_sent(), len(data) + 4 * 256 * KiB)
        self.assertTrue(all(r[1] == 206 and r[3].startswith("bytes=") for r in server.requests()))
        # ls shows the name the Metalink gives.
        self.assertEqual((self.show(key)["state"], self.show(key)["name"]), ("verified", "file.bin"))
        self.assertEqual(self.cached_bytes(key), data)
        sent = server.bytes_sent()
        # The key is the last line on standard output without --json.
        again = self.ok("fetch", meta)
        self.assertEqual(again.stdout.decode().splitlines()[-1], key)
        self.assertIn("already in the cache and verified", again.stderr.decode())
        self.assertEqual(server.bytes_sent(), sent)

    def test_layouts_for_odd_piece_lengths(self):
        server = self.nginx({})
        for seed, (length, size) in enumerate([(1000, 10_500), (3 * 256 * KiB, 2 * MiB + 1),
                                               (16 * KiB, 16 * KiB)]):
            with self.subTest(length=length):
                data = random_bytes(size, 10 + seed)
                self.publish(f"f{seed}", data)
                meta = self.write_file(f"f{seed}.meta4",
                                       metalink("f", data, length, [server.url(0, f"f{seed}")]).encode())
                doc = json.loads(self.ok("fetch", meta, "--json").stdout)
                self.assertEqual(doc["key"], metalink_key(data, length))
                self.assertEqual(doc["piece_size"] * doc["chunk_pieces"], length)
                self.assertEqual(self.cached_bytes(doc["key"]), data)

    def test_what_a_metalink_without_sha1_pieces_verifies_is_said(self):
        data = random_bytes(700 * KiB, 2)
        self.publish("file.bin", data)
        server = self.nginx({})
        url = server.url(0, "file.bin")
        cases = [
            ("sha-256 pieces", dict(pieces="sha-256"), r"checked against each chunk's SHA-256 and the file's SHA-256"),
            ("no pieces", dict(pieces=None), r"checked against the file's SHA-256"),
            ("nothing", dict(pieces=None, sha256=False), r"with nothing the Metalink says to check it against"),
        ]
        for name, options, said in cases:
            with self.subTest(name):
                meta = self.write_file("m.meta4", metalink("file.bin", data, 64 * KiB, [url], **options).encode())
                result = self.ok("fetch", meta)
                self.assertRegex(result.stderr.decode(), said)
                key = result.stdout.decode().splitlines()[-1]
                self.assertEqual(key, reference_key(data))
                self.assertEqual(self.cached_bytes(key), data)
                # Named as the Metalink names it, not as the scratch file was.
                self.assertEqual(self.show(key)["name"], "file.bin")
                # The scratch file is gone.
                self.assertEqual([n for n in os.listdir(self.cache) if n.startswith("quorbel-fetch")], [])
        # A whole-file SHA-256 that does not match is refused, and nothing is cached.
        meta = self.write_file("wrong.meta4", metalink("file.bin", data + b"x", 64 * KiB, [url],
                                                       pieces=None, size=len(data)).encode())
        self.rm_all()
        self.expect(["fetch", meta], EXIT_NOT_VERIFIED, stderr="does not match the Metalink's SHA-256")
        self.assertEqual(self.keys(), [])

    def rm_all(self):
        self.ok("clear", "--yes")

    def test_unusable_sources_are_refused_with_their_reason(self):
        data = b"0123456789" * 100
        good = metalink("f", data, 256, ["http://127.0.0.1:1/f"])
        cases = [
            ("not xml", "<metalink", EXIT_BAD_SOURCE, "not well-formed XML"),
            ("metalink 3", '<metalink xmlns="http://www.metalinker.org/"><files/></metalink>',
             EXIT_BAD_SOURCE, "Metalink 3 is not read"),
            ("two files", good.replace("</metalink>", '<file name="g"><size>1</size></file></metalink>'),
             EXIT_BAD_SOURCE, "describes 2 files"),
            ("no http url", good.replace("http://127.0.0.1:1/f", "ftp://127.0.0.1/f"),
             EXIT_BAD_SOURCE, "names no http or https URL"),
            ("piece count that does not fit", good.replace("<size>1000</size>", "<size>10000000</size>"),
             EXIT_BAD_SOURCE, "lists 4 digests, but 10000000 bytes in pieces of 256 make 39063"),
            ("absurd pieces", good.replace('length="256"', 'length="1"').replace("<size>1000</size>",
                                                                              "<size>4000000000</size>"),
             EXIT_BAD_SOURCE, "lists 4 digests, but 4000000000 bytes in pieces of 1 make 4000000000"),
            ("bad digest", good.replace("<hash>", "<hash>zz", 1), EXIT_BAD_SOURCE, "piece 0 has no sha-1 digest"),
            ("above 4 GiB - 1", metalink("f", data, 256, ["http://127.0.0.1:1/f"], pieces=None,
                                         size=5_000_000_000), EXIT_TOO_LARGE, "at most 4 GiB - 1 byte"),
            ("no size", good.replace("<size>1000</size>", ""), EXIT_BAD_SOURCE, "gives no <size>"),
        ]
        for name, text, code, said in cases:
            with self.subTest(name):
                path = self.write_file("bad.meta4", text.encode())
                self.expect(["fetch", path], code, stderr=said, unchanged=True)
        self.expect(["fetch", "ftp://127.0.0.1/f", "--key", "0" * 40], EXIT_USAGE,
                    stderr="only http and https URLs", unchanged=True)
        path = self.write_file("ok.meta4", good.encode())
        self.expect(["fetch", path, "--key", "0" * 40], EXIT_USAGE, stderr="--key goes with URLs")
        self.expect(["fetch", "http://127.0.0.1:1/f", "--serve", "127.0.0.1:0"], EXIT_USAGE,
                    stderr="needs a Metalink with SHA-1 pieces")
        self.expect(["fetch", path, "--serve", "nowhere:1"], EXIT_USAGE, stderr="is not an IP address")


class FetchMirrors(FetchTestCase):
    def test_bad_mirrors_are_retried_elsewhere_and_set_aside(self):
        data = random_bytes(2 * MiB, 3)
        self.publish("file.bin", data)
        corrupt = self.corrupted_root("file.bin", data, 5 * 64 * KiB + 7)
        short = os.path.join(self.tmp, "short")
        self.publish("file.bin", data[:-1000], short)
        cases = [
            ("a corrupted copy", dict(root=corrupt), "chunk 5 did not verify"),
            ("errors", dict(status=503), "answered HTTP 503"),
            ("a copy of another length", dict(root=short), r"answered bytes \d+-\d+/%d" % (len(data) - 1000)),
        ]
        for name, bad, said in cases:
            with self.subTest(name):
                server = Nginx(self.tmp, [dict(root=self.www), dict(dict(root=self.www), **bad)])
                try:
                    urls = [server.url(0, "file.bin"), server.url(1, "file.bin")]
                    meta = self.write_file("m.meta4", metalink("file.bin", data, 64 * KiB, urls).encode())
                    result = self.ok("fetch", meta, "--json")
                    doc = json.loads(result.stdout)
                    err = result.stderr.decode()
                    self.assertRegex(err, said)
                    if name != "a corrupted copy":
                        self.assertIn(f"setting {urls[1]} aside", err)
                    self.assertGreater(doc["mirrors"][1]["faults"], 0)
                    self.assertEqual(self.cached_bytes(doc["key"]), data)
                    self.assertEqual(self.show(doc["key"])["state"], "verified")
                finally:
                    server.stop()
                self.ok("clear", "--yes")

    def test_when_every_mirror_fails_nothing_is_falsely_valid(self):
        data = random_bytes(1 * MiB, 4)
        corrupt = self.corrupted_root("file.bin", data, 0)
        server = Nginx(self.tmp, [dict(root=corrupt), dict(root=self.www, status=500)])
        self.addCleanup(server.stop)
        urls = [server.url(0, "file.bin"), server.url(1, "file.bin")]
        meta = self.write_file("m.meta4", metalink("file.bin", data, 64 * KiB, urls).encode())
        out, err = self.expect(["fetch", meta], EXIT_FETCH_FAILED,
                               stderr="every mirror failed|from every mirror left")
        self.assertIn(f"{urls[0]}: chunk 0 did not verify", err)
        self.assertIn("answered HTTP 500", err)
        key = metalink_key(data, 64 * KiB)
        view = self.show(key)
        # What was stored verified chunk by chunk: only chunks the corrupt copy has right.
        self.assertNotEqual(view["state"], "verified")
        self.assertEqual(view["present"], view["valid"])
        chunk0_pieces = (64 * KiB) // view["piece_size"]
        have = bytes.fromhex(view["have_bitmap"])
        self.assertTrue(all(not (have[i // 8] >> (i % 8)) & 1 for i in range(chunk0_pieces)))

    def test_connections_follow_priority_and_speed(self):
        data = random_bytes(4 * MiB, 5)
        self.publish("file.bin", data)
        # The slow mirror has the better priority, yet the fast one carries most.
        server = self.nginx({"limit_rate": "200k"}, {})
        urls = [server.url(0, "file.bin"), server.url(1, "file.bin")]
        meta = self.write_file("m.meta4", metalink("file.bin", data, 64 * KiB, urls, priorities=[1, 1]).encode())
        doc = json.loads(self.ok("fetch", meta, "--json", "-j", "4").stdout)
        self.assertGreater(doc["mirrors"][1]["bytes"], doc["mirrors"][0]["bytes"])
        self.assertEqual(self.cached_bytes(doc["key"]), data)


class FetchResume(FetchTestCase):
    SIZE = 3 * MiB
    PIECE = 64 * KiB

    def interrupted(self, sig, seed):
        """A fetch from a slow mirror, stopped by sig once something is stored (SIGTERM:
        at its first progress line; SIGKILL: once a save shows pieces in the info
        file). Returns (exit code, key, data, pieces stored as the cache says after)."""
        data = random_bytes(self.SIZE, seed)
        self.publish("file.bin", data)
        slow = Nginx(self.tmp, [dict(root=self.www, limit_rate="100k")])
        key = metalink_key(data, self.PIECE)
        try:
            meta = self.write_file("slow.meta4", metalink("file.bin", data, self.PIECE,
                                                          [slow.url(0, "file.bin")]).encode())
            # The library saves the file being written once a second here (5 s by
            # default), so a save lands well before the slow mirror is done.
            process = self.start("fetch", meta, "-j", "4",
                                 env=dict(self.env, QUORBEL_SAVE_SECONDS="1"))
            if sig == signal.SIGTERM:
                line = process.stderr.readline().decode()
                while not line.startswith("fetching:"):
                    self.assertTrue(line, "the fetch ended before its first progress line")
                    line = process.stderr.readline().decode()
            else:
                wait_until(lambda: self.have_bits(key) > 0, "a save with pieces in it")
            process.send_signal(sig)
            process.wait(timeout=WAIT_SECONDS)
        finally:
            slow.stop()
        view = self.show(key)
        self.assertGreater(view["present"], 0)
        self.assertLess(view["present"], view["pieces"])
        return process.returncode, key, data, view["present"]

    def resume(self, key, data, present):
        os.remove(os.path.join(self.tmp, "nginx", "access.log"))
        fast = self.nginx({})
        meta = self.write_file("fast.meta4", metalink("file.bin", data, self.PIECE,
                                                      [fast.url(0, "file.bin")]).encode())
        result = self.ok("fetch", meta)
        self.assertIn("resuming:", result.stderr.decode())
        self.assertEqual(result.stdout.decode().splitlines()[-1], key)
        # What the cache held was not fetched again.
        self.assertLessEqual(fast.bytes_sent(), len(data) - present * self.PIECE)
        self.assertEqual(self.cached_bytes(key), data)

    def test_sigterm_keeps_what_was_stored(self):
        code, key, data, present = self.interrupted(signal.SIGTERM, 6)
        self.assertEqual(code, EXIT_TERMINATED)
        self.resume(key, data, present)

    def test_sigkill_resumes_from_the_last_save(self):
        code, key, data, present = self.interrupted(signal.SIGKILL, 7)
        self.assertEqual(code, -signal.SIGKILL)
        self.resume(key, data, present)


class FetchUrls(FetchTestCase):
    def test_urls_with_a_key_and_without(self):
        data = random_bytes(1 * MiB + 99, 8)
        self.publish("file.bin", data)
        server = self.nginx({}, {})
        urls = [server.url(0, "file.bin"), server.url(1, "file.bin")]
        key = reference_key(data, 16 * KiB, 4)
        result = self.ok("fetch", *urls, "--key", key, "--piece-size", "16K")
        self.assertEqual(result.stdout.decode().splitlines()[-1], key)
        self.assertIn("with a key alone, no chunk can be checked", result.stderr.decode())
        self.assertEqual(self.cached_bytes(key), data)
        self.assertEqual(self.show(key[:8])["name"], "file.bin")  # the URL's last part
        self.assertGreater(server.bytes_sent(0), 0)
        self.assertGreater(server.bytes_sent(1), 0)
        # A key that is not this file's: every piece stored, and nothing valid.
        wrong = "1" * 40
        self.expect(["fetch", urls[0], "--key", wrong], EXIT_NOT_VERIFIED,
                    stderr="does not match the key")
        self.assertEqual(self.show(wrong)["valid"], 0)
        # Without a key: downloaded whole, then cached like put.
        self.ok("clear", "--yes")
        result = self.ok("fetch", urls[1])
        self.assertEqual(result.stdout.decode().splitlines()[-1], reference_key(data))
        self.assertEqual(self.cached_bytes(reference_key(data)), data)
        self.assertEqual(self.show(reference_key(data))["name"], "file.bin")
        # A URL that cannot be fetched is named with its reason.
        self.expect(["fetch", server.url(0, "missing.bin")], EXIT_FETCH_FAILED,
                    stderr="answered HTTP 404")


class HashMetalink(FetchTestCase):
    def test_aria2c_accepts_and_verifies_what_hash_writes(self):
        data = random_bytes(1 * MiB + 777, 9)
        self.publish("file.bin", data)
        corrupt = self.corrupted_root("file.bin", data, 70000)
        server = Nginx(self.tmp, [dict(root=self.www), dict(root=corrupt)])
        self.addCleanup(server.stop)
        path = self.write_file("file.bin", data)
        for name, url, code in [("good mirror", server.url(0, "file.bin"), 0),
                                ("corrupted mirror", server.url(1, "file.bin"), None)]:
            with self.subTest(name):
                result = self.ok("hash", path, "--metalink", url, "--piece-size", "16K", cache=False)
                meta = self.write_file("file.meta4", result.stdout)
                self.assertIn(f"key {reference_key(data, 16 * KiB)}", result.stderr.decode())
                out = os.path.join(self.tmp, "aria2-" + name.replace(" ", "-"))
                run = subprocess.run(["aria2c", "-q", "-d", out, "--check-integrity=true",
                                      "--max-tries=1", "--allow-overwrite=true", meta],
                                     capture_output=True, timeout=WAIT_SECONDS)
                if code == 0:
                    self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                    with open(os.path.join(out, "file.bin"), "rb") as f:
                        self.assertEqual(f.read(), data)
                else:
                    # aria2c checks the pieces, and the one damaged does not pass.
                    self.assertNotEqual(run.returncode, 0)
        # The Metalink the program writes is one it reads back.
        meta = self.write_file("good.meta4", self.ok("hash", path, "--metalink", server.url(0, "file.bin"),
                                                     cache=False).stdout)
        self.assertEqual(self.ok("fetch", meta).stdout.decode().splitlines()[-1], reference_key(data))
        self.expect(["hash", path, "--metalink", "ftp://x/y"], EXIT_USAGE, cache=False,
                    stderr="not an http or https URL")


def curl(*args):
    return subprocess.run(["curl", "-s", "--max-time", str(WAIT_SECONDS), *args],
                          capture_output=True, timeout=WAIT_SECONDS + 10)


class Serve(FetchTestCase):
    def test_every_answer_over_curl(self):
        data = random_bytes(700 * KiB + 5, 11)
        key = self.put(self.write_file("a", data))
        partial = "ab" * 20
        self.plant(partial, 64 * KiB, 16 * KiB, lambda i: i < 2)
        process = self.start("serve", "--listen", "127.0.0.1:0")
        base = process.stdout.readline().decode().strip()
        self.assertRegex(base, r"^http://127\.0\.0\.1:\d+/$")
        listing = json.loads(curl(base).stdout)
        self.assertEqual(listing["schema"], 2)
        states = {f["key"]: (f["state"], f["served"], f["size"]) for f in listing["files"]}
        self.assertEqual(states, {key: ("verified", True, len(data)),
                                  partial: ("incomplete", False, 64 * KiB)})
        head = curl("-I", base + key).stdout.decode()
        self.assertRegex(head, r"^HTTP/1.1 200 OK\r\n")
        for field in ("Accept-Ranges: bytes", f"Content-Length: {len(data)}", f'ETag: "{key}"'):
            self.assertIn(field + "\r\n", head)
        self.assertEqual(curl(base + key).stdout, data)
        cases = [
            ("bytes=100-199", 206, data[100:200], f"bytes 100-199/{len(data)}"),
            ("bytes=700000-", 206, data[700000:], f"bytes 700000-{len(data) - 1}/{len(data)}"),
            ("bytes=-10", 206, data[-10:], f"bytes {len(data) - 10}-{len(data) - 1}/{len(data)}"),
            (f"bytes=5-{10 * len(data)}", 206, data[5:], f"bytes 5-{len(data) - 1}/{len(data)}"),
            (f"bytes={len(data)}-", 416, b"", f"bytes */{len(data)}"),
            ("bytes=0-1,5-6", 200, data, None),  # several ranges: the whole file
        ]
        for header, status, body, content_range in cases:
            with self.subTest(header):
                result = curl("-D", "-", "-H", f"Range: {header}", base + key)
                head, _, got = result.stdout.partition(b"\r\n\r\n")
                self.assertRegex(head.decode(), rf"^HTTP/1.1 {status} ")
                self.assertEqual(got, body)
                if content_range:
                    self.assertIn(f"Content-Range: {content_range}", head.decode())
        for path, status in [(partial, 409), ("0" * 40, 404), ("nothing", 404)]:
            with self.subTest(path):
                result = curl("-o", "/dev/null", "-w", "%{http_code}", base + path)
                self.assertEqual(result.stdout.decode(), str(status))
        # Many clients at once, and clients that go away mid-response, cost nothing.
        for _ in range(4):
            with socket.create_connection(("127.0.0.1", int(base.split(":")[2].strip("/")))) as s:
                s.sendall(f"GET /{key} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                s.recv(100)
        results = []
        threads = [threading.Thread(target=lambda: results.append(curl(base + key).stdout))
                   for _ in range(12)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [data] * 12)
        process.send_signal(signal.SIGINT)
        self.assertEqual(process.wait(timeout=WAIT_SECONDS), EXIT_OK)


class FetchServe(FetchTestCase):
    def test_a_player_reads_the_video_while_it_downloads(self):
        video = os.path.join(self.tmp, "clip.mp4")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc=duration=10:size=640x480:rate=25", "-c:v", "mpeg4", "-q:v", "5",
                        "-movflags", "+faststart", video], check=True, timeout=WAIT_SECONDS)
        with open(video, "rb") as f:
            data = f.read()
        self.publish("clip.mp4", data)
        # About 4 seconds from the mirror over 2 connections, whatever the machine.
        rate = max(1024, len(data) // 8)
        server = self.nginx({"limit_rate": f"{rate}"})
        meta = self.write_file("clip.meta4", metalink("clip.mp4", data, 16 * KiB,
                                                      [server.url(0, "clip.mp4")]).encode())
        started = time.time()
        process = self.start("fetch", meta, "-j", "2", "--serve", "127.0.0.1:0")
        url = process.stdout.readline().decode().strip()
        self.assertRegex(url, r"^http://127\.0\.0\.1:\d+/[0-9a-f]{40}$")
        # The decoder reads the whole video as it arrives; the probe wants its first
        # bytes only (the file starts with its index).
        decoder = subprocess.Popen(["ffmpeg", "-v", "error", "-i", url, "-f", "null", "-"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(self.end, decoder)
        probe = subprocess.run(["ffprobe", "-v", "error", "-probesize", "32768",
                                "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", url],
                               capture_output=True, timeout=WAIT_SECONDS)
        first_answer = time.time() - started
        self.assertEqual(probe.returncode, 0, probe.stderr)
        self.assertAlmostEqual(float(probe.stdout), 10.0, delta=1.0)
        # The player started while the mirror was still delivering.
        self.assertIsNone(process.poll())
        self.assertEqual(decoder.wait(timeout=WAIT_SECONDS), 0)
        self.assertEqual(decoder.stderr.read(), b"")
        process.wait(timeout=WAIT_SECONDS)
        self.assertEqual(process.returncode, 0, process.stderr.read())
        total = time.time() - started
        print(f"\nffprobe had the duration after {first_answer:.2f} s of a {total:.2f} s fetch",
              file=sys.stderr)
        key = url.rsplit("/", 1)[1]
        self.assertEqual(self.cached_bytes(key), data)

    def test_a_reader_at_the_end_has_its_pieces_fetched_first(self):
        piece = 64 * KiB
        data = random_bytes(16 * piece, 12)
        self.publish("file.bin", data)
        # One connection, about 4 seconds for the whole file.
        server = self.nginx({"limit_rate": f"{len(data) // 4}"})
        meta = self.write_file("m.meta4", metalink("file.bin", data, piece,
                                                   [server.url(0, "file.bin")]).encode())
        process = self.start("fetch", meta, "-j", "1", "--serve", "127.0.0.1:0")
        url = process.stdout.readline().decode().strip()
        # A client that asks for the tail and goes away at once costs nothing: the fetch
        # still ends when its last chunk is in, not when that response would have.
        host, port = url.split("/")[2].split(":")
        with socket.create_connection((host, int(port))) as gone:
            gone.sendall(f"GET /{url.rsplit('/', 1)[1]} HTTP/1.1\r\nHost: x\r\n"
                         f"Range: bytes={15 * piece}-\r\n\r\n".encode())
        tail = curl("-r", f"{15 * piece}-", url)
        self.assertEqual(tail.returncode, 0, process.poll() is not None and process.stderr.read())
        self.assertEqual(tail.stdout, data[15 * piece:])
        # The reader had its chunk while the rest was still on its way...
        self.assertIsNone(process.poll())
        self.assertEqual(process.wait(timeout=WAIT_SECONDS), 0)
        ranges = [r[3] for r in server.requests()]
        # ...because it was asked for right after the request under way at its arrival.
        self.assertIn(f"bytes={15 * piece}-{16 * piece - 1}", ranges[:2])
        key = url.rsplit("/", 1)[1]
        self.assertEqual(self.cached_bytes(key), data)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: fetch_test.py GROUP")
    group = sys.argv[1]
    suite = unittest.defaultTestLoader.loadTestsFromName(group, sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
