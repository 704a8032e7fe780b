#!/usr/bin/env python3
"""Installs the build tree into a temporary prefix and builds a small host against it,
once through find_package(Quorbel) and once through pkg-config; runs both, and the
installed quorbel program.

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
                     "lib/libquorbel.so", "lib/libquorbel_host.a", "bin/quorbel",
                     "lib/cmake/Quorbel/QuorbelConfig.cmake",
                     "lib/cmake/Quorbel/QuorbelConfigVersion.cmake",
                     "lib/pkgconfig/quorbel.pc", "lib/pkgconfig/quorbel-host.pc"]:
            with self.subTest(path=path):
                self.assertTrue(os.path.exists(os.path.join(self.prefix, path)))
        # Nothing of the build's internals is installed.
        self.assertEqual(sorted(os.listdir(os.path.join(self.prefix, "include"))), ["quorbel"])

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


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
