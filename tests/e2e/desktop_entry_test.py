"""The release's desktop integration: both bundle layouts carry a valid Desktop Entry, the icon in the hicolor sizes
and the script that adds the application to the user's menu; the added entry's Exec starts the bundle's program,
whose window shows the icon; removing takes out exactly what was added."""

import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

BINARY = ARTIFACTS = WORKDIR = None  # set by harness.main
SOURCE_DIR = FIXTURES = None
IDENTIFIER = "app.quorbel.desktop"
ENTRY = IDENTIFIER + ".desktop"
HICOLOR_SIZES = (16, 24, 32, 48, 64, 128, 256)


def desktop_entry(path):
    """The keys of the [Desktop Entry] group."""
    keys, group = {}, None
    with open(path) as f:
        for line in f.read().splitlines():
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                keys[key] = value
    return keys


def exec_arguments(value):
    """Splits an Exec value as a launcher does: string escapes first, then the quoting rules; no field codes."""
    unescaped, i = "", 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            unescaped += {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(value[i + 1], "\\" + value[i + 1])
            i += 2
        else:
            unescaped += value[i]
            i += 1
    arguments, current, quoted, i = [], None, False, 0
    while i < len(unescaped):
        c = unescaped[i]
        if quoted:
            if c == "\\" and i + 1 < len(unescaped) and unescaped[i + 1] in '"`$\\':
                current += unescaped[i + 1]
                i += 1
            elif c == '"':
                quoted = False
            else:
                current += c
        elif c == '"':
            quoted, current = True, current or ""
        elif c == " ":
            if current is not None:
                arguments.append(current)
            current = None
        else:
            current = (current or "") + c
        i += 1
    if current is not None:
        arguments.append(current)
    return [a.replace("%%", "%") for a in arguments]


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def validate(path):
    result = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def files_under(folder):
    """The menu entries and icons under a data folder (not the web view's data of a started program)."""
    found = set()
    for top in ("applications", "icons"):
        for parent, _, files in os.walk(os.path.join(folder, top)):
            for name in files:
                found.add(os.path.relpath(os.path.join(parent, name), folder))
    return found


class DesktopEntry(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="desktop-", dir=WORKDIR)
        # The release tool packs a program only with the key and the version that are compiled into it.
        key, pub = os.path.join(FIXTURES, "minisign.key"), os.path.join(FIXTURES, "minisign.pub")
        cls.bundles = {}
        with open(os.path.join(FIXTURES, "config.json")) as config:
            version = json.load(config)["appVersion"]
        for layout in ("portable", "macos"):
            out = os.path.join(cls.dir, "release-" + layout)
            subprocess.run([os.path.join(SOURCE_DIR, "tools", "release"), "--version", version, "--binary", BINARY,
                            "--secret-key", key, "--public-key", pub, "--base-url", "https://127.0.0.1/",
                            "--layout", layout, "--out", out], check=True, stdout=subprocess.DEVNULL)
            # Installed where a path needs quoting in Exec: a space, a dollar sign and a double quote.
            place = os.path.join(cls.dir, layout, 'My "Apps" $HOME')
            os.makedirs(place)
            archive = [name for name in os.listdir(out) if name.endswith(".tar.gz")][0]
            with tarfile.open(os.path.join(out, archive)) as tar:
                tar.extractall(place)
            cls.bundles[layout] = place

    def resources(self, layout):
        if layout == "macos":
            return os.path.join(self.bundles[layout], "QuorBel.app", "Contents", "Resources")
        return os.path.join(self.bundles[layout], "QuorBel")

    def program(self, layout):
        if layout == "macos":
            return os.path.join(self.bundles[layout], "QuorBel.app", "Contents", "MacOS", "quorbel")
        return os.path.join(self.bundles[layout], "QuorBel", "quorbel")

    def test_both_layouts_carry_a_valid_entry_and_the_hicolor_icons(self):
        for layout in ("portable", "macos"):
            with self.subTest(layout=layout):
                resources = self.resources(layout)
                status, output = validate(os.path.join(resources, ENTRY))
                self.assertEqual(status, 0, output)
                self.assertNotIn("error", output)
                keys = desktop_entry(os.path.join(resources, ENTRY))
                self.assertEqual((keys["Type"], keys["Name"], keys["Icon"]), ("Application", "QuorBel", IDENTIFIER))
                for size in HICOLOR_SIZES:
                    icon = os.path.join(resources, "icons", "hicolor", f"{size}x{size}", "apps", IDENTIFIER + ".png")
                    self.assertEqual(png_size(icon), (size, size))
                self.assertTrue(os.path.isfile(os.path.join(resources, "icons", "hicolor", "scalable", "apps",
                                                            IDENTIFIER + ".svg")))
                self.assertTrue(os.access(os.path.join(resources, "install-desktop-entry"), os.X_OK))

    def test_the_added_entry_starts_the_bundle_and_removing_takes_out_what_was_added(self):
        for layout in ("portable", "macos"):
            with self.subTest(layout=layout):
                data = tempfile.mkdtemp(prefix="data-", dir=self.dir)
                # Another application's entry and icon stay where they are.
                os.makedirs(os.path.join(data, "applications"))
                os.makedirs(os.path.join(data, "icons", "hicolor", "48x48", "apps"))
                for other in ("applications/other.desktop", "icons/hicolor/48x48/apps/other.png"):
                    with open(os.path.join(data, other), "w") as f:
                        f.write("other")
                before = files_under(data)
                env = dict(os.environ, XDG_DATA_HOME=data)
                script = os.path.join(self.resources(layout), "install-desktop-entry")
                subprocess.run([script], check=True, env=env, stdout=subprocess.DEVNULL)

                entry = os.path.join(data, "applications", ENTRY)
                status, output = validate(entry)
                self.assertEqual(status, 0, output)
                added = files_under(data) - before
                self.assertEqual(added, {"applications/" + ENTRY, "icons/hicolor/scalable/apps/" + IDENTIFIER + ".svg"}
                                 | {f"icons/hicolor/{s}x{s}/apps/{IDENTIFIER}.png" for s in HICOLOR_SIZES})
                arguments = exec_arguments(desktop_entry(entry)["Exec"])
                self.assertEqual(arguments, [self.program(layout)])
                if layout == "portable":
                    self.start_from_the_entry(arguments, env)

                subprocess.run([script, "--remove"], check=True, env=env, stdout=subprocess.DEVNULL)
                self.assertEqual(files_under(data), before)

    def start_from_the_entry(self, arguments, env):
        """Starts the program as a launcher would and waits for its window and its icon."""
        process = subprocess.Popen(arguments, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   cwd=self.dir)
        try:
            window = harness.xdotool("search", "--sync", "--onlyvisible", "--pid", str(process.pid), "--name",
                                     "^QuorBel$", timeout=60).splitlines()[0]
            width, height, pixels = harness.window_icon(window)
            self.assertEqual((width, height), (32, 32))
            self.assertTrue(any(pixels))
            time.sleep(1)
            harness.save_screenshot(ARTIFACTS, "desktop-entry-started")
            harness.press(window, "ctrl+w")
            self.assertEqual(process.wait(timeout=60), 0)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--fixtures", default="", help="the test fixtures (the test build's minisign key)")
    options, rest = parser.parse_known_args()
    SOURCE_DIR, FIXTURES = options.source_dir, options.fixtures
    if not FIXTURES:
        print("skipped: the release needs the test build's minisign key (scripts/test.sh makes the test build)")
        sys.exit(harness.SKIP)
    for tool in ("desktop-file-validate", "rsvg-convert", "minisign"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is not installed (scripts/setup.sh installs it)")
            sys.exit(harness.SKIP)
    sys.argv = [sys.argv[0], *rest]
    harness.main(globals())
