#!/usr/bin/env python3
"""quorbel fetch against aria2c, in one run, on the same Metalink: 1 GiB from two nginx
mirrors on 127.0.0.1 (Debian's nginx, a configuration of its own in a temporary
directory, stopped by its process id at the end).

  quorbel: `quorbel fetch FILE.meta4` into a fresh cache: every chunk verified
           against its SHA-1 before it is stored, the cache's check of the whole file
           against its key passed (then `quorbel verify KEY` confirms it).
  aria2c:  `aria2c -x8 -s8 --check-integrity=true FILE.meta4` into a fresh directory.

Each is timed ROUNDS times, alternating; the best of each is compared. The target is
quorbel at least 2 times as fast. Prints both times and the ratio; exits 1 when the
target is missed.

usage: fetch_bench.py [QUORBEL_PROGRAM] [SIZE_MIB]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tools"))
from fetch_test import Nginx  # noqa: E402

ROUNDS = 5
TARGET = 2.0


def timed(argv, **kwargs):
    start = time.monotonic()
    result = subprocess.run(argv, capture_output=True, **kwargs)
    seconds = time.monotonic() - start
    if result.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed ({result.returncode}):\n{result.stderr.decode()}")
    return seconds, result


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build-rel", "bin", "quorbel")
    size = (int(sys.argv[2]) if len(sys.argv) > 2 else 1024) << 20
    tmp = tempfile.mkdtemp(prefix="quorbel-fetch-bench-")
    server = None
    try:
        www = os.path.join(tmp, "www")
        os.makedirs(www)
        os.chmod(www, 0o755)
        path = os.path.join(www, "big.bin")
        with open(path, "wb") as f:
            left = size
            while left:
                block = os.urandom(min(left, 16 << 20))
                f.write(block)
                left -= len(block)
        os.chmod(path, 0o644)
        server = Nginx(tmp, [dict(root=www), dict(root=www)])
        urls = [server.url(0, "big.bin"), server.url(1, "big.bin")]
        _, result = timed([program, "hash", path, "--metalink", *urls])
        meta = os.path.join(tmp, "big.meta4")
        with open(meta, "wb") as f:
            f.write(result.stdout)
        key = result.stderr.decode().split("key ")[1].split()[0]
        ours, theirs = [], []
        for round_ in range(ROUNDS):
            # Every run writes into a directory of its own, and nothing is removed until
            # the end: a removal (and, on a file system mounted with discard, the
            # discard of its blocks) would land on the next run. Each run starts on a
            # quiet disk: the write-back of what came before is over.
            cache = os.path.join(tmp, f"cache-{round_}")
            out = os.path.join(tmp, f"aria2-{round_}")
            os.sync()
            seconds, result = timed([program, "-q", "--cache", cache, "--size", "4G", "fetch", meta])
            if result.stdout.decode().split()[-1] != key:
                sys.exit("quorbel fetch printed another key")
            ours.append(seconds)
            _, check = timed([program, "--cache", cache, "verify", key])
            if "verified" not in check.stdout.decode():
                sys.exit(f"the cache's check did not pass: {check.stdout.decode()}")
            os.sync()
            seconds, _ = timed(["aria2c", "-x8", "-s8", "--check-integrity=true", "-q", "-d", out, meta])
            theirs.append(seconds)
            print(f"round {round_ + 1}: quorbel fetch {ours[-1]:.2f} s, aria2c {theirs[-1]:.2f} s",
                  flush=True)
        best_ours, best_theirs = min(ours), min(theirs)
        ratio = best_theirs / best_ours
        print(f"{size >> 20} MiB from two mirrors, best of {ROUNDS}: quorbel fetch {best_ours:.2f} s "
              f"({size / best_ours / (1 << 20):.0f} MiB/s), aria2c -x8 -s8 --check-integrity=true "
              f"{best_theirs:.2f} s ({size / best_theirs / (1 << 20):.0f} MiB/s); quorbel is "
              f"{ratio:.2f} times as fast (target {TARGET:.0f}x: {'met' if ratio >= TARGET else 'MISSED'})")
        return 0 if ratio >= TARGET else 1
    finally:
        if server is not None:
            server.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
