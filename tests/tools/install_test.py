#!/usr/bin/env python3
"""Installs the build tree into a temporary prefix and builds a small host against it,
once through find_package(Quorbel) and once through pkg-config; runs both, and the
installed quorbel program; renders its manual page and asks its bash completion.

usage: install_test.py BUILD_DIR CONSUMER_SOURCE_DIR CXX_COMPILER [CXX_FLAGS]
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR, CONSUMER_DIR, CXX = sys.argv[1:4]
CXX_FLAGS = sys.argv[4] if len(sys.argv) > 4 else ""


def run(argv, **kwargs):
    result = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} failed ({result.returncode}):\n"
                             f"{result.stdout}\n{result.stderr}")
    return result


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quorbel-install-test-")
        cls.prefix = os.path.join(cls.tmp, "prefix")
        run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def cache(self, name):
        return os.path.join(self.tmp, "cache-" + name)

    def test_installed_files(self):
        for path in ["include/quorbel/quorbel.h", "include/quorbel/bitmap_flags.h",
                     "include/quorbel/file_hash.h", "include/quorbel/version.h",
                     "include/quorbel/host/content_key.h",
                     "include/quorbel/host/key_text.h", "include/quorbel/host/library.h",
                     "include/quorbel/host/local_file.h", "include/quorbel/host/record_sink.h",
                     "include/quorbel/host/cache_directory.h",
                     "include/quorbel/host/cache_owner.h",
                     "include/quorbel/host/cache_settings.h",
                     "include/quorbel/host/session.h", "include/quorbel/host/status.h",
                     "lib/libquorbel.so", "lib/libquorbel_host.a", "bin/quorbel",
                     "share/man/man1/quorbel.1",
                     "share/bash-completion/completions/quorbel",
                     "lib/cmake/Quorbel/QuorbelConfig.cmake",
                     "lib/cmake/Quorbel/QuorbelConfigVersion.cmake",
                     "lib/pkgconfig/quorbel.pc", "lib/pkgconfig/quorbel-host.pc"]:
            with self.subTest(path=path):
                self.assertTrue(os.path.exists(os.path.join(self.prefix, path)))
        # Nothing of the build's internals is installed.
        self.assertEqual(sorted(os.listdir(os.path.join(self.prefix, "include"))), ["quorbel"])

    def test_library_has_a_versioned_name_and_its_major_as_soname(self):
        lib = os.path.join(self.prefix, "lib")
        soname = os.path.join(lib, "libquorbel.so.0")
        self.assertTrue(os.path.islink(os.path.join(lib, "libquorbel.so")))
        self.assertTrue(os.path.islink(soname))
        real = os.path.realpath(soname)
        self.assertRegex(os.path.basename(real), r"^libquorbel\.so\.0\.\d+\.\d+$")
        self.assertTrue(os.path.samefile(real, os.path.join(lib, "libquorbel.so")))
        dynamic = run(["objdump", "-p", real]).stdout
        self.assertRegex(dynamic, r"\n\s*SONAME\s+libquorbel\.so\.0\n")

    def test_find_package_consumer(self):
        build = os.path.join(self.tmp, "consumer-cmake")
        run(["cmake", "-S", CONSUMER_DIR, "-B", build, "-G", "Ninja",
             f"-DCMAKE_CXX_COMPILER={CXX}", f"-DCMAKE_CXX_FLAGS={CXX_FLAGS}",
             f"-DCMAKE_EXE_LINKER_FLAGS={CXX_FLAGS}", f"-DCMAKE_PREFIX_PATH={self.prefix}"])
        run(["cmake", "--build", build])
        result = run([os.path.join(build, "consumer"), self.cache("cmake")])
        self.assertEqual(result.stdout, self.expected_output())

    def test_pkg_config_consumer(self):
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.prefix, "lib", "pkgconfig"))
        flags = run(["pkg-config", "--cflags", "--libs", "quorbel", "quorbel-host"],
                    env=env).stdout.split()
        self.assertIn("-lquorbel", flags)
        self.assertIn("-lquorbel_host", flags)
        library = run(["pkg-config", "--variable=library", "quorbel"], env=env).stdout.strip()
        self.assertTrue(os.path.samefile(library, os.path.join(self.prefix, "lib", "libquorbel.so")))
        version = run(["pkg-config", "--modversion", "quorbel"], env=env).stdout.strip()
        interface = run(["pkg-config", "--variable=interface_version", "quorbel"],
                        env=env).stdout.strip()
        exe = os.path.join(self.tmp, "consumer-pc")
        run([CXX, "-std=c++17", *shlex.split(CXX_FLAGS),
             f'-DQUORBEL_PACKAGE_VERSION="{version}"', f"-DQUORBEL_PACKAGE_INTERFACE={interface}",
             os.path.join(CONSUMER_DIR, "consumer.cpp"), *flags, "-o", exe])
        env["LD_LIBRARY_PATH"] = os.path.join(self.prefix, "lib")
        result = run([exe, self.cache("pc")], env=env)
        self.assertEqual(result.stdout, self.expected_output())

    def expected_output(self):
        """The consumer's line, with the version the installed header carries."""
        with open(os.path.join(self.prefix, "include", "quorbel", "version.h")) as f:
            text = f.read()
        numbers = [re.search(rf"#define QUORBEL_VERSION_{part} (\d+)", text).group(1)
                   for part in ("MAJOR", "MINOR", "PATCH")]
        interface = re.search(r"#define QUORBEL_MODULE_INTERFACE_VERSION (\d+)", text).group(1)
        return f"consumer: ok (quorbel {'.'.join(numbers)}, module interface {interface})\n"

    def test_installed_program_finds_its_library(self):
        result = run([os.path.join(self.prefix, "bin", "quorbel"), "ls", "--json",
                      "--cache", self.cache("program")])
        self.assertIn('"files": []', result.stdout)

    def test_manual_page_renders_without_warnings(self):
        page = os.path.join(self.prefix, "share", "man", "man1", "quorbel.1")
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
        result = subprocess.run(["man", "--warnings", "-l", page], capture_output=True,
                                text=True, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        text = result.stdout
        self.assertIn("quorbel - fill, inspect and look after a Quorbel piece cache", text)
        # Every command and every exit status the program knows is in the page.
        help_text = run([os.path.join(self.prefix, "bin", "quorbel"), "--help"]).stdout
        commands = [line.split()[0] for line in
                    help_text.split("Commands:\n")[1].split("\n\n")[0].splitlines()]
        self.assertIn("put", commands)
        for command in commands:
            with self.subTest(command=command):
                self.assertRegex(text, rf"\n       {command}\b")
        codes = run([os.path.join(self.prefix, "bin", "quorbel"), "help", "exit-codes"]).stdout
        for code in [line.split()[0] for line in codes.splitlines()[1:]]:
            with self.subTest(code=code):
                self.assertRegex(text, rf"\n       {code}\s")

    def test_bash_completion_offers_commands_options_and_keys(self):
        script = os.path.join(self.prefix, "share", "bash-completion", "completions", "quorbel")
        cache = self.cache("completion")
        os.makedirs(cache)
        key = "c3152d5dcc06ce855f3f4ecd58fd4cd62eeaf277"
        open(os.path.join(cache, key + ".info"), "wb").close()

        def complete(*words):
            words = ["quorbel"] + list(words)
            quoted = " ".join(shlex.quote(w) for w in words)
            program = (f"source {shlex.quote(script)}; COMP_WORDS=({quoted}); "
                       f"COMP_CWORD={len(words) - 1}; _quorbel; printf '%s\\n' \"${{COMPREPLY[@]}}\"")
            return run(["bash", "--norc", "-c", program]).stdout.split()

        self.assertEqual(complete(""), ["put", "fetch", "get", "serve", "ls", "show", "stats",
                                        "verify", "rm", "clear", "limit", "hash", "demo", "help"])
        self.assertEqual(complete("s"), ["serve", "show", "stats"])
        self.assertEqual(complete("put", "--sh"), ["--shuffle"])
        self.assertEqual(complete("fetch", "--se"), ["--serve"])
        self.assertEqual(complete("hash", "--m"), ["--metalink"])
        self.assertEqual(complete("--cache", cache, "show", "c3"), [key])
        self.assertEqual(complete("help", "exit"), ["exit-codes"])
        self.assertIn("--yes", complete("clear", "--"))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
