"""quorbel_release.bundle: a bundle laid out in either layout holds each of its parts and a release file that lists
every path it holds (an installed copy replaces only a folder its release file describes), and its archive is
the same bytes whatever the umask and the files' times. The real rsvg-convert renders the icons."""

import argparse
import os
import plistlib
import shutil
import stat
import sys
import tarfile
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
from quorbel_release import bundle  # noqa: E402 (the path above comes first)

IDENTIFIER = "app.quorbel.desktop"


class Bundle(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="quorbel-bundle-")
        self.addCleanup(shutil.rmtree, self.work)
        self.binary = os.path.join(self.work, "built")
        with open(self.binary, "wb") as f:
            f.write(b"\x7fELF a build")
        extra = os.path.join(self.work, "extra")
        os.makedirs(os.path.join(extra, "inner"))
        with open(os.path.join(extra, "inner", "data.txt"), "w") as f:
            f.write("data\n")
        os.symlink("inner/data.txt", os.path.join(extra, "link"))
        self.note = os.path.join(self.work, "NOTE.txt")
        with open(self.note, "w") as f:
            f.write("a note\n")
        self.includes = [extra + "/", self.note]

    def arguments(self, layout):
        return argparse.Namespace(layout=layout, name="QuorBel", executable_name="quorbel", identifier=IDENTIFIER,
                                  version="0.2.0", platform="linux-x86_64", binary=self.binary, helper=None,
                                  include=self.includes)

    def lay_out(self, layout, umask=0o022):
        root = tempfile.mkdtemp(dir=self.work)
        before = os.umask(umask)
        try:
            name = bundle.lay_out(self.arguments(layout), root)
        finally:
            os.umask(before)
        return root, name

    def test_holds_its_parts_and_a_release_file_that_lists_every_path(self):
        for layout, top, resources, program in (("portable", "QuorBel", "", "quorbel"),
                                                ("macos", "QuorBel.app", "Contents/Resources/",
                                                 "Contents/MacOS/quorbel")):
            with self.subTest(layout):
                root, name = self.lay_out(layout)
                self.assertEqual(name, top)
                folder = os.path.join(root, name)
                with open(os.path.join(folder, resources + ".bundle-identifier")) as f:
                    self.assertEqual(f.read(), IDENTIFIER + "\n")
                with open(os.path.join(folder, program), "rb") as f:
                    self.assertEqual(f.read(), b"\x7fELF a build")
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(folder, program)).st_mode), 0o755)
                for part in (f"{IDENTIFIER}.desktop", "install-desktop-entry", "NOTE.txt", "extra/inner/data.txt",
                             f"icons/hicolor/16x16/apps/{IDENTIFIER}.png",
                             f"icons/hicolor/256x256/apps/{IDENTIFIER}.png",
                             f"icons/hicolor/scalable/apps/{IDENTIFIER}.svg"):
                    self.assertTrue(os.path.isfile(os.path.join(folder, resources + part)), part)
                self.assertEqual(os.readlink(os.path.join(folder, resources + "extra/link")), "inner/data.txt")
                if layout == "macos":
                    with open(os.path.join(folder, "Contents", "Info.plist"), "rb") as f:
                        info = plistlib.load(f)
                    self.assertEqual((info["CFBundleIdentifier"], info["CFBundleExecutable"],
                                      info["CFBundleShortVersionString"]), (IDENTIFIER, "quorbel", "0.2.0"))

                held = sorted(os.path.relpath(os.path.join(where, entry), folder)
                              for where, dirs, files in os.walk(folder) for entry in dirs + files)
                with open(os.path.join(folder, resources + ".bundle-release")) as f:
                    lines = f.read().split("\n")
                self.assertEqual(lines[:3], [f"identifier {IDENTIFIER}", "version 0.2.0", "platform linux-x86_64"])
                self.assertEqual(lines[3:], [f"path {path}" for path in held] + [""])
                self.assertIn(f"path {resources}.bundle-release", lines)

    def test_the_archive_is_the_same_whatever_the_umask_and_the_times(self):
        archives = []
        for umask, touched in ((0o022, 1_000_000), (0o077, 2_000_000)):
            root, name = self.lay_out("portable", umask)
            for where, dirs, files in os.walk(root):
                for entry in dirs + files:
                    os.utime(os.path.join(where, entry), (touched, touched), follow_symlinks=False)
            archive = os.path.join(self.work, f"archive-{umask:o}.tar.gz")
            bundle.pack(root, name, archive, 1767225600)
            with open(archive, "rb") as f:
                archives.append(f.read())
        self.assertEqual(archives[0], archives[1])
        with tarfile.open(os.path.join(self.work, "archive-22.tar.gz")) as tar:
            members = tar.getmembers()
        self.assertEqual({m.name.split("/")[0] for m in members}, {"QuorBel"})
        modes = {m.name: m.mode for m in members if not m.issym()}
        self.assertEqual(modes["QuorBel"], 0o755)
        self.assertEqual(modes["QuorBel/quorbel"], 0o755)
        self.assertEqual(modes["QuorBel/NOTE.txt"], 0o644)
        self.assertEqual({(m.uid, m.gid, m.mtime) for m in members}, {(0, 0, 1767225600)})


if __name__ == "__main__":
    unittest.main()
