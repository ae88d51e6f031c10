"""The whole self-update in the real window: a portable bundle of this build (0.1.10) finds 0.2.0 on a private
nginx over HTTPS, asks in its native dialog, and on "Yes" replaces itself and restarts into the new program.

The application is started the way a user starts it (no WebDriver), so the test is its parent and reads its exit
status and its standard output, where test builds write the page's console. The dialog's texts are read through
the accessibility bus; its buttons are pressed with xdotool. The installed 0.2.0 is finally asked for its version
through WebDriver.

A key rotation is drilled the same way: 0.2.0, signed with the test key A and the new key B, carries a copy over to
0.3.0 signed with B alone; a copy that does not know B yet refuses that 0.3.0; and a copy whose key A is lost
updates through its backup key C.

A copy installed from another bundler's Contents/MacOS bundle (Info.plist, no release file) updates to that
bundler's next release, signed by hand with minisign's default comment, and restarts into it.

The application menu's "Check for Updates…" is chosen with the keyboard (F10, then down to it), and a build of this
version with the updater's installOnQuit on (--on-quit-binary) downloads in the background and installs as it
quits, also when killed half way.

A release that cannot start is undone: one whose program ends with status 3 at once goes back to this version,
which says so in "Update Undone" and is not offered it again; a good one passes its first start, keeps this version
beside it, and the menu's "Go back to 0.1.10…" puts this version back byte for byte.
"""

import argparse
import base64
import ctypes
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
from harness import port_open, wait_for  # noqa: E402

BINARY = ARTIFACTS = WORKDIR = None  # set by harness.main
OPTIONS = None  # this test's own arguments
ENDPOINT_PORT = None
RELEASES = {}  # name -> folder served by nginx
BUS = None  # the private session bus (a subprocess)
APP_ENV = None  # the environment the application is started with

UPDATE_QUESTION = "Update 0.2.0 is available. Install now?"
IDENTIFIER = None  # the application's, from the test configuration; its data folder's name
DIALOG_TITLE = "Update Available"
PROGRESS_TITLE = "Updating QuorBel"
PR_SET_CHILD_SUBREAPER = 36


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def kept_names(bundle_name, version=None):
    """What an update keeps beside the bundle `bundle_name`: the old version's folder, named for it (with its
    version when its bundle says which), and the record of both."""
    folder = f".{bundle_name}-previous" + (f"-{version}" if version else "")
    return [folder, f".{bundle_name}-previous.record"]


def snapshot(folder):
    """Every entry under `folder` with its mode and, for files, the hash of its bytes."""
    entries = {}
    for parent, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(parent, name)
            status = os.lstat(path)
            digest = sha256(path) if os.path.isfile(path) and not os.path.islink(path) else None
            entries[os.path.relpath(path, folder)] = (status.st_mode, digest)
    return entries


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, timeout=120)


# The test key pairs that tests/fixtures/make-test-fixtures.sh makes: A, which this build trusts first, B, the key a
# rotation moves to, and C, the backup this build also trusts.
KEY_FILES = {"A": "minisign", "B": "minisign-b", "C": "minisign-backup"}
TRUSTED_COMMENT = "trusted comment: "


def key_file(name, part):
    """The secret ("key") or public ("pub") half of the test key pair `name`."""
    return os.path.join(OPTIONS.fixtures, f"{KEY_FILES[name]}.{part}")


def sign_again(folder, secret_keys):
    """Signs the archives that the release in `folder` offers anew, once with each of `secret_keys`, with the
    trusted comment that tools/release wrote: the first signature in "signature", the others in "signatures"."""
    manifest_path = os.path.join(folder, "latest.json")
    with open(manifest_path) as f:
        manifest = json.load(f)
    for entry in manifest["platforms"].values():
        archive = os.path.join(folder, urllib.parse.unquote(entry["url"].rsplit("/", 1)[1]))
        with open(archive + ".minisig") as f:
            comment = [line for line in f.read().splitlines() if line.startswith(TRUSTED_COMMENT)][0]
        signatures = []
        for i, key in enumerate(secret_keys):
            signature = archive + (f".{i}" if i else "") + ".minisig"
            run("minisign", "-S", "-s", key, "-m", archive, "-x", signature, "-t", comment[len(TRUSTED_COMMENT):])
            with open(signature, "rb") as f:
                signatures.append(base64.b64encode(f.read()).decode("ascii"))
        entry["signature"] = signatures[0]
        if len(signatures) > 1:
            entry["signatures"] = signatures[1:]
    with open(manifest_path, "w") as f:
        json.dump(manifest, f)


def sign_manifest(folder, secret_keys=None):
    """Signs the latest.json in `folder` anew as the release tool does after an edit, by each of `secret_keys`
    (the test key A by default): a manifest changed by hand is no longer the one its signature covers."""
    keys = secret_keys or [key_file("A", "key")]
    # The old signatures go: an edit may have put members after them, and they no longer hold.
    manifest_path = os.path.join(folder, "latest.json")
    with open(manifest_path) as f:
        manifest = json.load(f)
    manifest.pop("manifestSignature", None)
    with open(manifest_path, "w") as f:
        json.dump(manifest, f)
    run(os.path.join(OPTIONS.source_dir, "tools", "release"), "refresh", manifest_path,
        *[option for key in keys for option in ("--secret-key", key)])


def publish(folder, secret_key, public_key, version="0.2.0", binary=None, more=()):
    run(os.path.join(OPTIONS.source_dir, "tools", "release"), "--version", version, "--binary",
        binary or OPTIONS.next_binary, "--secret-key", secret_key, "--public-key", public_key, "--layout", "portable",
        "--base-url", f"https://127.0.0.1:{ENDPOINT_PORT}/", "--notes", "End to end in the window", "--out", folder,
        *more)


def info_plist(identifier, version, executable):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>\n'
            f"<key>CFBundleName</key><string>QuorBel</string>\n"
            f"<key>CFBundleIdentifier</key><string>{identifier}</string>\n"
            f"<key>CFBundleShortVersionString</key><string>{version}</string>\n"
            f"<key>CFBundleExecutable</key><string>{executable}</string>\n</dict></plist>\n")


def bundle_by_another_bundler(bundle, binary, identifier, version):
    """A Contents/MacOS bundle as a bundler other than tools/release lays it out: the platform's Info.plist, the
    program, a library with its links and resources, and neither marker nor release file."""
    contents = os.path.join(bundle, "Contents")
    for folder in ("MacOS", "Frameworks", "Resources/icons"):
        os.makedirs(os.path.join(contents, folder))
    with open(os.path.join(contents, "Info.plist"), "w") as f:
        f.write(info_plist(identifier, version, "quorbel"))
    shutil.copy2(binary, os.path.join(contents, "MacOS", "quorbel"))
    library = f"libquorbel-core.so.{version}"
    with open(os.path.join(contents, "Frameworks", library), "wb") as f:
        f.write(b"library " + version.encode())
    os.symlink(library, os.path.join(contents, "Frameworks", "libquorbel-core.so.0"))
    os.symlink("libquorbel-core.so.0", os.path.join(contents, "Frameworks", "libquorbel-core.so"))
    with open(os.path.join(contents, "Resources", "icons", "icon_00000.png"), "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")


def publish_by_another_bundler(folder, binary, identifier, version, platform_key):
    """The release as another bundler publishes it: the gzip tar of the bundle, signed by minisign with its default
    comment, and a latest.json written by hand."""
    os.makedirs(folder)
    tree = tempfile.mkdtemp(prefix="bundler-", dir=WORKDIR)
    bundle_by_another_bundler(os.path.join(tree, "QuorBel.app"), binary, identifier, version)
    name = f"QuorBel-{version}.app.tar.gz"
    archive = os.path.join(folder, name)
    def root_owned(info):
        info.uid = info.gid = 0
        info.uname = info.gname = "root"
        return info

    with tarfile.open(archive, "w:gz", format=tarfile.GNU_FORMAT) as tar:
        tar.add(os.path.join(tree, "QuorBel.app"), "QuorBel.app", filter=root_owned)
    run("minisign", "-S", "-s", key_file("A", "key"), "-m", archive)
    with open(archive + ".minisig", "rb") as f:
        signature = base64.b64encode(f.read()).decode("ascii")
    with open(os.path.join(folder, "latest.json"), "w") as f:
        json.dump({"version": version, "notes": "Made by another bundler", "pub_date": "2026-01-01T00:00:00Z",
                   "platforms": {platform_key: {"url": f"https://127.0.0.1:{ENDPOINT_PORT}/{name}",
                                                "signature": signature}}}, f)
    sign_manifest(folder)


def program_that_exits(folder, status, version):
    """A program, made in `folder`, that ends with `status` at once: a shell script that carries the configuration
    of a build of `version` (this build's, trusting its keys) in a comment, where tools/release reads it. Nothing
    else is in the folder, so the release holds no installation helper beside it."""
    with open(os.path.join(OPTIONS.fixtures, "config.json")) as f:
        config = json.load(f)
    config["appVersion"] = version
    os.makedirs(folder)
    program = os.path.join(folder, "quorbel")
    with open(program, "w") as f:
        f.write(f"#!/bin/sh\n# {json.dumps(config)}\nexit {status}\n")
    os.chmod(program, 0o755)
    return program


class Nginx:
    """A private nginx in the foreground serving `root` over HTTPS with the test certificate on the update port;
    `rate` bytes a second for the archives."""

    def __init__(self, root, rate=None):
        self.dir = tempfile.mkdtemp(prefix="nginx-", dir=WORKDIR)
        d = self.dir
        tls = os.path.join(OPTIONS.fixtures, "tls")
        os.makedirs(os.path.join(d, "tmp"))
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(("user root root;\n" if os.geteuid() == 0 else "") + f"""worker_processes 1;
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 64; }}
http {{
  default_type application/octet-stream;
  types {{ application/json json; }}
  access_log {d}/access.log;
  client_body_temp_path {d}/tmp/body;
  proxy_temp_path {d}/tmp/proxy;
  fastcgi_temp_path {d}/tmp/fastcgi;
  uwsgi_temp_path {d}/tmp/uwsgi;
  scgi_temp_path {d}/tmp/scgi;
  server {{
    listen 127.0.0.1:{ENDPOINT_PORT} ssl;
    ssl_certificate {tls}/server.crt;
    ssl_certificate_key {tls}/server.key;
    root {root};
    {f"location ~ [.]tar[.]gz$ {{ limit_rate {rate}; }}" if rate else ""}
  }}
}}
""")
        self.process = subprocess.Popen(["nginx", "-p", d + "/", "-e", d + "/error.log", "-c", d + "/nginx.conf"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        process_group=harness.watch_helpers())
        wait_for(lambda: port_open(ENDPOINT_PORT) or self.process.poll() is not None, 20, "nginx to listen")
        if self.process.poll() is not None:
            raise AssertionError("nginx did not start: " + self.read("error.log"))

    def read(self, name):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return f.read()
        except OSError:
            return ""

    def requests(self, with_bytes=False):
        """The request lines served so far, e.g. "GET /latest.json HTTP/1.1 200" (and the body bytes sent)."""
        lines = []
        for line in self.read("access.log").splitlines():
            parts = line.split('"')
            if len(parts) >= 3:
                status, sent = parts[2].split()[:2]
                lines.append((parts[1] + " " + status, int(sent)) if with_bytes else parts[1] + " " + status)
        return lines

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=20)


class App:
    """The application started as a user starts it, with its output in a file the test reads."""

    def __init__(self, program):
        descriptor, self.output_path = tempfile.mkstemp(prefix="output-", dir=WORKDIR)
        self.output = os.fdopen(descriptor, "wb")
        self.process = subprocess.Popen([program], stdout=self.output, stderr=subprocess.STDOUT, env=APP_ENV,
                                        cwd=WORKDIR, process_group=harness.watch_helpers())

    def text(self):
        with open(self.output_path, errors="replace") as f:
            return f.read()

    def updater_errors(self):
        return [line for line in self.text().splitlines() if "CONSOLE ERROR Updater error:" in line]

    def running(self):
        return self.process.poll() is None

    def end(self):
        if self.running():
            self.process.terminate()
            self.process.wait(timeout=20)
        self.output.close()


def xdotool_search(title, pid=None, sync_timeout=None):
    """The visible X windows titled exactly `title` (of process `pid`, when given); waits for one if asked to."""
    args = ["search"]
    if sync_timeout:
        args.append("--sync")
    # Without --all, xdotool matches windows that meet any one of the conditions.
    args += ["--all", "--onlyvisible"]
    if pid:
        args += ["--pid", str(pid)]
    args += ["--name", "^" + title + "$"]
    try:
        return harness.xdotool(*args, timeout=sync_timeout or 10).splitlines()
    except subprocess.CalledProcessError:
        return []  # nothing matches
    except subprocess.TimeoutExpired:
        raise AssertionError(f"no window titled {title!r} appeared within {sync_timeout} s") from None


def wait_for_dialog(app):
    return xdotool_search(DIALOG_TITLE, app.process.pid, sync_timeout=90)[0]


def dialog_contents(pid):
    """The dialog's labels and buttons, in order, as the accessibility bus shows them."""
    import gi

    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    def collect(node, labels, buttons):
        role = node.get_role()
        if role == Atspi.Role.LABEL:
            labels.append(node.get_name())
        elif role == Atspi.Role.PUSH_BUTTON:
            buttons.append((node.get_name(), node))
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                collect(child, labels, buttons)

    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_process_id() != pid:
            continue
        for j in range(app.get_child_count()):
            # A message dialog is an alert named after its kind ("Information"), not after its title.
            window = app.get_child_at_index(j)
            if window is not None and window.get_role() == Atspi.Role.ALERT:
                labels, buttons = [], []
                collect(window, labels, buttons)
                return labels, buttons
    return None


def menu_items(pid):
    """The names of the menu items of process `pid`'s windows, menu by menu, as the accessibility bus shows them."""
    import gi

    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    names = []

    def collect(node):
        if node.get_role() == Atspi.Role.MENU_ITEM:
            names.append(node.get_name())
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                collect(child)

    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_process_id() == pid:
            collect(app)
    return names


def progress_contents(pid):
    """The progress window's bar value (0 to 1), its labels and its buttons, as the accessibility bus shows them."""
    import gi

    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    found = {"value": None, "labels": [], "buttons": {}}

    def collect(node):
        role = node.get_role()
        if role == Atspi.Role.PROGRESS_BAR:
            found["value"] = node.get_value_iface().get_current_value()
        elif role == Atspi.Role.LABEL:
            found["labels"].append(node.get_name())
        elif role == Atspi.Role.PUSH_BUTTON:
            found["buttons"][node.get_name()] = node
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                collect(child)

    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_process_id() != pid:
            continue
        for j in range(app.get_child_count()):
            window = app.get_child_at_index(j)
            if window is not None and window.get_name() == PROGRESS_TITLE:
                collect(window)
                return found if found["value"] is not None else None
    return None


def click(accessible):
    """Clicks the middle of a widget with the pointer, as a user would."""
    import gi

    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    extents = accessible.get_extents(Atspi.CoordType.SCREEN)
    harness.xdotool("mousemove", "--sync", str(extents.x + extents.width // 2), str(extents.y + extents.height // 2))
    harness.xdotool("click", "1")


def screenshot(name, window, skip_top=0):
    """Saves the whole screen under the artefacts folder, once `window` (below its top `skip_top` pixels) shows
    something, and prints where."""
    import gi

    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk

    geometry = dict(line.split("=") for line in harness.xdotool("getwindowgeometry", "--shell", window).splitlines())
    x, y, width, height = (int(geometry[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
    y, height = y + skip_top, height - skip_top
    root = Gdk.get_default_root_window()

    def drawn():
        # A window that has not been painted yet is one flat colour.
        area = Gdk.pixbuf_get_from_window(root, x, y, width, height)
        if area is None:
            return False
        pixels, stride, channels = area.get_pixels(), area.get_rowstride(), area.get_n_channels()
        flat_row = pixels[:channels] * width
        return any(pixels[row * stride:row * stride + width * channels] != flat_row for row in range(height))

    wait_for(drawn, 20, f"window {window} to be drawn")
    image = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
    path = os.path.join(ARTIFACTS, name + ".png")
    image.savev(path, "png", [], [])
    print(f"screenshot: {path}", flush=True)
    return path


def running_copies(program):
    """The live processes whose executable is `program`, as (pid, parent pid) pairs."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if fields[0] != "Z" and os.readlink(f"/proc/{entry}/exe") == program:
                found.append((int(entry), int(fields[1])))
        except OSError:
            continue
    return found


class SelfUpdate(unittest.TestCase):
    def setUp(self):
        # The bundle is the executable's own folder; its parent holds nothing else, so leftovers would show.
        self.home = tempfile.mkdtemp(prefix="install-", dir=WORKDIR)
        self.bundle = os.path.join(self.home, "QuorBel")
        self.program = os.path.join(self.bundle, "quorbel")
        os.mkdir(self.bundle)
        shutil.copy2(BINARY, self.program)
        # Marked as a release bundle of this application, as tools/release marks the bundles it makes.
        with open(os.path.join(OPTIONS.fixtures, "config.json")) as f:
            identifier = json.load(f)["identifier"]
        with open(os.path.join(self.bundle, ".bundle-identifier"), "w") as f:
            f.write(identifier + "\n")
        self.before = snapshot(self.home)
        self.to_end = []
        self.adopted = set()  # relaunched processes that this test has adopted and not reaped yet
        self.apps = []  # the applications this test started itself
        # A data folder of the test's own, for the application and for WebDriver's launches: the trial state kept
        # there (a release on trial, one that failed here) would otherwise reach the next test.
        self.data = tempfile.mkdtemp(prefix="data-", dir=WORKDIR)
        APP_ENV["XDG_DATA_HOME"] = os.environ["XDG_DATA_HOME"] = self.data
        # And a cache folder: a download one test cut short is not resumed by the next.
        self.cache = tempfile.mkdtemp(prefix="cache-", dir=WORKDIR)
        APP_ENV["XDG_CACHE_HOME"] = os.environ["XDG_CACHE_HOME"] = self.cache
        # Last of all: whatever the bundles started and outlived the test (a watcher whose trial never ended).
        self.to_end.append(self.end_what_the_bundles_started)

    def tearDown(self):
        for end in reversed(self.to_end):
            end()

    def serve(self, release, rate=None):
        server = Nginx(RELEASES[release], rate)
        self.to_end.append(server.close)
        return server

    def start(self):
        app = App(self.program)
        self.to_end.append(app.end)
        self.apps.append(app)
        return app

    def assert_unchanged(self):
        self.assertEqual(snapshot(self.home), self.before)

    def assert_old_version_kept(self):
        """Nothing of the installation is left beside the bundle but the old version, kept whole as the way back,
        and its record. The bundle made here has no release file, so the kept folder's name has no version."""
        self.assertEqual(sorted(os.listdir(self.home)), sorted(["QuorBel"] + kept_names("QuorBel")))
        old = {os.path.relpath(path, "QuorBel"): entry for path, entry in self.before.items()
               if path.startswith("QuorBel/")}
        self.assertEqual(snapshot(os.path.join(self.home, kept_names("QuorBel")[0])), old)

    def restarted(self, app, pid):
        """Waits until process `pid` (`app`'s, or one relaunched from it: they all write to `app`'s output), told
        "Yes", has installed, ended with status 0 and started the bundle's program again; returns the new process's
        id. Its parent has ended, so this test adopts it. A failed update fails at once."""
        def ended():
            status = self.exit_status(app, pid)
            if status is None and app.updater_errors():
                raise AssertionError("the update failed: " + "\n".join(app.updater_errors()))
            return status is not None and (status,)

        (status,) = wait_for(ended, 120, f"process {pid} to install the update and end")
        self.assertEqual(status, 0, app.text())
        pid = self.relaunched_copy()
        self.adopted.add(pid)
        self.to_end.append(lambda: pid in self.adopted and self.end_adopted(pid))
        return pid

    def relaunched_copy(self):
        """The one process of the bundle's program once an update has started it again; its id. The old process
        that started it has ended, so this test has adopted it, or, for a release on trial, the watcher of its
        first start (the kept release's helper, adopted itself) is its parent until the trial has passed."""
        def found():
            copies = running_copies(self.program)
            if len(copies) != 1:
                return False
            pid, parent = copies[0]
            if parent == os.getpid():
                return pid
            try:
                with open(f"/proc/{parent}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
                with open(f"/proc/{parent}/stat") as f:
                    watcher_parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                return False  # the watcher has just ended: the next look finds the copy adopted
            return (argv[1:2] == [b"watch-trial"] and os.path.basename(argv[0]) == b"quorbel-install"
                    and watcher_parent == os.getpid() and pid)

        copies = wait_for(lambda: running_copies(self.program), 30, "the relaunched process")
        self.assertEqual(len(copies), 1, copies)
        return wait_for(found, 30, f"the relaunched process {copies} to be this test's or its watcher's")

    def exit_status(self, app, pid):
        """The exit status of `app`'s process or of the adopted process `pid` once it has ended, else None."""
        if pid == app.process.pid:
            return app.process.poll()
        try:
            done, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return None  # still the watcher's, whose trial has not passed yet
        if not done:
            return None
        self.adopted.discard(pid)
        return os.waitstatus_to_exitcode(status)

    def end_adopted(self, pid):
        end_adopted(pid)
        self.adopted.discard(pid)

    def assert_installed(self, binary, version):
        """The bundle holds `binary`, as the release file names `version`."""
        self.assertEqual(sha256(self.program), sha256(binary))
        with open(os.path.join(self.bundle, ".bundle-release")) as f:
            self.assertIn(f"version {version}", f.read().splitlines())

    def test_yes_replaces_the_bundle_and_restarts_into_the_new_version(self):
        server = self.serve("signed")
        app = self.start()
        dialog = wait_for_dialog(app)
        labels, buttons = wait_for(lambda: dialog_contents(app.process.pid), 30, "the dialog's accessible texts")
        self.assertEqual(harness.xdotool("getwindowname", dialog), DIALOG_TITLE)
        self.assertIn(DIALOG_TITLE, labels)
        self.assertIn(UPDATE_QUESTION, labels)
        self.assertEqual([name for name, _ in buttons], ["Yes", "Later"])
        screenshot("selfupdate-update-available", dialog)

        # "Yes" is the default button.
        harness.press(dialog, "Return")
        self.assertEqual(app.process.wait(timeout=120), 0, app.text())
        self.assertEqual(app.updater_errors(), [])
        archive = [r for r in server.requests() if r.startswith("GET /QuorBel-0.2.0-")]
        self.assertEqual(len(archive), 1, server.requests())
        self.assertTrue(archive[0].endswith(" 200"), archive)

        # The bundle holds exactly the new release (the program, its installation helper and its desktop files),
        # and nothing of the installation is left beside it but the old version, kept.
        self.assert_old_version_kept()
        self.assertEqual(sorted(os.listdir(self.bundle)),
                         [".bundle-identifier", ".bundle-release", "app.quorbel.desktop.desktop", "icons",
                          "install-desktop-entry", "quorbel", "quorbel-install"])
        self.assertEqual(sha256(self.program), sha256(OPTIONS.next_binary))
        self.assertTrue(os.access(self.program, os.X_OK))

        # The old process started the new program from the bundle, with the same (empty) arguments, itself or
        # through the watcher of the new release's first start; either has ended or is this test's.
        pid = self.relaunched_copy()
        adopted = [pid]
        self.to_end.append(lambda: [end_adopted(p) for p in adopted])
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            self.assertEqual(f.read().split(b"\0")[:-1], [self.program.encode()])
        window = xdotool_search("QuorBel", pid, sync_timeout=90)
        self.assertEqual(len(window), 1)
        # Below the menu bar: the page.
        screenshot("selfupdate-restarted", window[0], skip_top=40)
        end_adopted(adopted.pop())

        # The installed program is 0.2.0, asked from its page.
        launch = harness.Launch(self.program, WORKDIR)
        self.to_end.append(launch.end)
        launch.driver.set_script_timeout(30)
        self.assertEqual(launch.call("plugin:app|version"), ["ok", "0.2.0"])

    def test_an_old_version_that_cannot_be_removed_is_told_once_after_the_restart(self):
        # The old bundle cannot be removed after the swap, as root's files in a user's folder cannot be by the
        # user: its marker is immutable, which stops root too (and keeps it a bundle of this application).
        marker = os.path.join(self.bundle, ".bundle-identifier")
        if subprocess.run(["chattr", "+i", marker], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("chattr +i cannot be used here")
        immutable = [marker]
        self.to_end.append(lambda: [subprocess.run(["chattr", "-i", path]) for path in immutable])
        # A file of the user's at the kept bundle's name: the old version cannot be kept, so the installation
        # removes it, as it does whenever it cannot keep it.
        with open(os.path.join(self.home, kept_names("QuorBel")[0]), "w") as f:
            f.write("notes\n")
        self.serve("signed")
        app = self.start()
        harness.press(wait_for_dialog(app), "Return")
        pid = self.restarted(app, app.process.pid)
        left = [name for name in os.listdir(self.home) if name.startswith("orvix_")]
        self.assertEqual(len(left), 1, os.listdir(self.home))
        folder = os.path.join(self.home, left[0])
        immutable[0] = os.path.join(folder, ".bundle-identifier")

        # The restarted new version says so, naming the folder and the command that removes it.
        title = "Old Version Left Behind"
        dialog = xdotool_search(title, pid, sync_timeout=90)[0]
        labels, buttons = wait_for(lambda: dialog_contents(pid), 30, "the dialog's accessible texts")
        self.assertTrue(any(folder in label and f"sudo rm -rf -- '{folder}'" in label for label in labels), labels)
        self.assertEqual([name for name, _ in buttons], ["Remove…", "Keep"])
        screenshot("selfupdate-old-version-left-behind", dialog)
        click(dict(buttons)["Keep"])
        wait_for(lambda: xdotool_search(title, pid) == [], 30, "the dialog to close")
        self.assertTrue(os.path.isdir(folder))
        self.end_adopted(pid)

        # The next start tells nothing: once its window is up and the clean-up has named the folder again on
        # standard error, the worker has read the record; a dialog would be on its way to the main thread.
        again = self.start()
        xdotool_search("QuorBel", again.process.pid, sync_timeout=90)
        wait_for(lambda: f"could not remove {folder}" in again.text(), 30, "the clean-up's line")
        time.sleep(2)
        self.assertEqual(xdotool_search(title, again.process.pid), [])
        self.assertTrue(again.running())

    def test_a_release_made_by_another_bundler_installs_and_restarts_into_it(self):
        # This version installed from another bundler's Contents/MacOS bundle, which has no release file; the next
        # release made by the same bundler, signed by hand, says which release it is in its Info.plist only.
        with open(os.path.join(OPTIONS.fixtures, "config.json")) as f:
            identifier = json.load(f)["identifier"]
        bundle = os.path.join(self.home, "QuorBel.app")
        bundle_by_another_bundler(bundle, BINARY, identifier, "0.1.10")
        self.program = program = os.path.join(bundle, "Contents", "MacOS", "quorbel")
        server = self.serve("bundler")
        app = self.start()
        dialog = wait_for_dialog(app)
        labels, _ = wait_for(lambda: dialog_contents(app.process.pid), 30, "the dialog's accessible texts")
        self.assertIn(UPDATE_QUESTION, labels)
        harness.press(dialog, "Return")
        # The old process installs, ends and starts the program that the new Info.plist names.
        pid = self.restarted(app, app.process.pid)
        self.assertEqual(app.updater_errors(), [])
        self.assertTrue(any(r.startswith("GET /QuorBel-0.2.0.app.tar.gz ") and r.endswith(" 200")
                            for r in server.requests()), server.requests())

        # The bundle is exactly the new release, and nothing of the installation is left beside it but the old
        # version, kept under the version its Info.plist names.
        self.assertEqual(sorted(os.listdir(self.home)),
                         sorted(["QuorBel", "QuorBel.app"] + kept_names("QuorBel.app", "0.1.10")))
        expected = tempfile.mkdtemp(prefix="expected-", dir=WORKDIR)
        bundle_by_another_bundler(os.path.join(expected, "QuorBel.app"), OPTIONS.next_binary, identifier, "0.2.0")
        self.assertEqual(snapshot(bundle), snapshot(os.path.join(expected, "QuorBel.app")))
        self.assertEqual(len(xdotool_search("QuorBel", pid, sync_timeout=90)), 1)
        self.end_adopted(pid)

        # The installed program is 0.2.0, asked from its page.
        launch = harness.Launch(program, WORKDIR)
        self.to_end.append(launch.end)
        launch.driver.set_script_timeout(30)
        self.assertEqual(launch.call("plugin:app|version"), ["ok", "0.2.0"])

    def test_the_download_shows_its_progress_and_cancel_leaves_everything_as_after_later(self):
        # A server that sends the archive in about 20 s: long enough to watch and to stop half way.
        size = archive_size("signed")
        server = self.serve("signed", rate=max(1, size // 20))
        app = self.start()
        harness.press(wait_for_dialog(app), "Return")
        window = xdotool_search(PROGRESS_TITLE, app.process.pid, sync_timeout=60)[0]
        seen = []

        def half_way():
            contents = progress_contents(app.process.pid)
            if contents and (not seen or contents["value"] != seen[-1]["value"]):
                seen.append(contents)
            return contents and contents["value"] >= 0.45 and contents

        contents = wait_for(half_way, 60, "the bar to reach half way")
        values = [c["value"] for c in seen]
        self.assertEqual(values, sorted(values), "the bar never goes back")
        self.assertGreaterEqual(len(set(values)), 3, values)
        self.assertLess(contents["value"], 0.9, "the server sent too fast to stop half way")
        self.assertIn("Downloading QuorBel 0.2.0", contents["labels"])
        self.assertTrue(any(re.fullmatch(r"[\d.]+ (kB|MB) of [\d.]+ (kB|MB)", label) for label in contents["labels"]),
                        contents["labels"])
        screenshot("selfupdate-progress-half-way", window)

        click(contents["buttons"]["Cancel"])
        wait_for(lambda: not xdotool_search(PROGRESS_TITLE, app.process.pid), 5, "the progress window to close")
        # Back on the page as after "Later": the old version runs on, nothing changed on disk, and the archive
        # was never sent whole.
        self.assertTrue(app.running(), app.text())
        self.assertEqual(len(xdotool_search("QuorBel", app.process.pid)), 1)
        self.assertEqual(xdotool_search(DIALOG_TITLE, app.process.pid), [])
        self.assert_unchanged()
        archive = [(line, sent) for line, sent in server.requests(with_bytes=True) if "/QuorBel-0.2.0-" in line]
        self.assertEqual(len(archive), 1, server.requests())
        self.assertLess(archive[0][1], size)
        self.assertNotIn("quorbel: updater", app.text(), "a cancel is not a failure")
        harness.press(xdotool_search("QuorBel", app.process.pid)[0], "ctrl+w")
        self.assertEqual(app.process.wait(timeout=60), 0, app.text())
        self.assert_unchanged()

    def test_closing_the_window_during_the_download_ends_at_once_and_installs_nothing(self):
        # A server that trickles a kilobyte a second: only the application's end can stop this download.
        self.serve("signed", rate=1000)
        app = self.start()
        harness.press(wait_for_dialog(app), "Return")
        xdotool_search(PROGRESS_TITLE, app.process.pid, sync_timeout=60)

        def receiving():
            contents = progress_contents(app.process.pid)
            return contents and any(" of " in label for label in contents["labels"])

        wait_for(receiving, 30, "the download to start")
        closed = time.monotonic()
        harness.press(xdotool_search("QuorBel", app.process.pid)[0], "ctrl+w")
        self.assertEqual(app.process.wait(timeout=60), 0, app.text())
        self.assertLess(time.monotonic() - closed, 2.0, app.text())
        self.assertNotIn("quorbel: updater", app.text(), "the end of the application is not a failure")
        self.assert_unchanged()

    def test_later_changes_nothing_and_the_next_start_asks_again(self):
        server = self.serve("signed")
        for start in ("first", "next"):
            with self.subTest(start=start):
                app = self.start()
                dialog = wait_for_dialog(app)
                _, buttons = wait_for(lambda: dialog_contents(app.process.pid), 30, "the dialog's accessible texts")
                self.assertEqual([name for name, _ in buttons], ["Yes", "Later"])
                screenshot(f"selfupdate-later-{start}", dialog)
                click(dict(buttons)["Later"])
                wait_for(lambda: not xdotool_search(DIALOG_TITLE, app.process.pid), 30, "the dialog to close")
                # The application goes on in its window; closing it ends it normally.
                main_window = xdotool_search("QuorBel", app.process.pid)
                self.assertTrue(app.running(), app.text())
                self.assertEqual(len(main_window), 1)
                self.assertEqual(app.updater_errors(), [])
                harness.press(main_window[0], "ctrl+w")
                self.assertEqual(app.process.wait(timeout=60), 0, app.text())
                self.assert_unchanged()
        # Each start only asked; nothing was downloaded.
        self.assertEqual([r.split()[1] for r in server.requests()], ["/latest.json", "/latest.json"])

    def test_a_release_unpacked_into_a_users_folder_announces_the_update_and_keeps_the_users_files(self):
        # This version's release unpacked flat (tar --strip-components=1) into a folder of the user's own files.
        tools = os.path.join(self.home, "tools")
        os.mkdir(tools)
        for name, text in (("thesis.tex", "years of work\n"), ("backup.sh", "#!/bin/sh\n")):
            with open(os.path.join(tools, name), "w") as f:
                f.write(text)
        run("tar", "--strip-components=1", "-xzf", archive_path("current"), "-C", tools)
        before = snapshot(tools)
        server = self.serve("signed")
        app = App(os.path.join(tools, "quorbel"))
        self.to_end.append(app.end)
        # The check already knows that this copy cannot install: the update is announced with the reason, and
        # there is nothing to say yes to.
        dialog = wait_for_dialog(app)
        labels, buttons = wait_for(lambda: dialog_contents(app.process.pid), 30, "the dialog's accessible texts")
        refusal = (f"QuorBel cannot replace itself: {tools} holds 2 files that are not part of QuorBel: `backup.sh` "
                   f"and `thesis.tex`. An update replaces the whole folder, so nothing was changed. To get updates, "
                   f"move them out of {tools}, or reinstall QuorBel into a folder of its own.")
        self.assertIn("Update 0.2.0 is available. " + refusal, labels)
        self.assertEqual([name for name, _ in buttons], ["OK"])
        harness.press(dialog, "Return")
        wait_for(lambda: not xdotool_search(DIALOG_TITLE, app.process.pid, sync_timeout=0), 30, "the dialog to close")
        # Nothing was fetched but the manifest; every file stays, and the old version goes on.
        self.assertEqual(app.updater_errors(), [])
        self.assertEqual([r.split()[1] for r in server.requests()], ["/latest.json"])
        self.assertEqual(snapshot(tools), before)
        self.assertTrue(app.running())
        self.assertEqual(len(xdotool_search("QuorBel", app.process.pid)), 1)

    def test_a_release_signed_with_another_key_is_refused(self):
        # A key nobody trusts, and B: the key a rotation moves to, which this copy (trusting A and the backup C)
        # does not know. A copy that missed the rotation release is offered the first one signed with B alone.
        for what, release, version in (("an unknown key", "other-key", "0.2.0"),
                                        ("the next key of a rotation alone", "later-to-old", "0.3.0")):
            with self.subTest(what):
                if release not in RELEASES:
                    self.skipTest("no release after the next one (--later-binary)")
                server = self.serve(release)
                app = self.start()
                try:
                    harness.press(wait_for_dialog(app), "Return")
                    errors = wait_for(app.updater_errors, 90, "the updater's console line")
                    self.assertEqual(len(errors), 1, app.text())
                    self.assertIn("UnexpectedKeyId", errors[0])
                    # The archive was downloaded, then refused: nothing changes on disk and the old version goes on.
                    self.assertTrue(any(r.startswith(f"GET /QuorBel-{version}-") and r.endswith(" 200")
                                        for r in server.requests()), server.requests())
                    self.assert_unchanged()
                    self.assertTrue(app.running())
                    self.assertEqual(len(xdotool_search("QuorBel", app.process.pid)), 1)
                    self.assertEqual(running_copies(self.program), [(app.process.pid, os.getpid())])
                finally:
                    # The next case serves on the same port.
                    app.end()
                    server.close()

    def test_a_rotation_release_signed_with_the_old_and_new_key_carries_the_copy_over_to_the_new_key(self):
        # 0.2.0 is signed with B and A (this copy's key), and trusts both; 0.3.0 is signed with B alone.
        if "later" not in RELEASES:
            self.skipTest("no release after the next one (--later-binary)")
        # The server's folder is this test's own: what it offers changes half way.
        root = os.path.join(tempfile.mkdtemp(prefix="rotation-", dir=WORKDIR), "www")
        shutil.copytree(RELEASES["rotation"], root)
        server = Nginx(root)
        self.to_end.append(server.close)
        app = self.start()
        dialog = wait_for_dialog(app)
        # This copy holds the offer of 0.2.0 now; the installed 0.2.0 will be offered 0.3.0 when it starts.
        shutil.copyfile(os.path.join(RELEASES["later"], "latest.json"), os.path.join(root, "latest.json.new"))
        os.replace(os.path.join(root, "latest.json.new"), os.path.join(root, "latest.json"))
        harness.press(dialog, "Return")
        rotated = self.restarted(app, app.process.pid)
        self.assert_installed(OPTIONS.next_binary, "0.2.0")

        harness.press(xdotool_search(DIALOG_TITLE, rotated, sync_timeout=90)[0], "Return")
        final = self.restarted(app, rotated)
        self.assert_installed(OPTIONS.later_binary, "0.3.0")
        # Each version asked once; 0.3.0 was offered itself and took nothing. The manifest had not changed since
        # 0.2.0 read it, so 0.3.0's request costs a 304 and reads the copy's kept manifest.
        wait_for(lambda: len(server.requests()) >= 5, 90, "0.3.0 to ask for the latest release")
        archives = ["/" + os.path.basename(archive_path(release)) for release in ("signed", "later")]
        self.assertEqual(server.requests(), [f"GET {path} HTTP/1.1 {status}" for path, status in
                                             (("/latest.json", 200), (archives[0], 200), ("/latest.json", 200),
                                              (archives[1], 200), ("/latest.json", 304))])
        self.assertEqual(app.updater_errors(), [])
        self.assertEqual(len(xdotool_search("QuorBel", final, sync_timeout=30)), 1)
        self.end_adopted(final)

        # The version that runs in the end, asked from its page.
        launch = harness.Launch(self.program, WORKDIR)
        self.to_end.append(launch.end)
        launch.driver.set_script_timeout(30)
        self.assertEqual(launch.call("plugin:app|version"), ["ok", "0.3.0"])

    def test_a_copy_whose_first_key_is_lost_updates_through_its_backup_key(self):
        # 0.2.0 signed with the backup key C alone, which this copy trusts beside A.
        self.serve("backup-key")
        app = self.start()
        harness.press(wait_for_dialog(app), "Return")
        relaunched = self.restarted(app, app.process.pid)
        self.assert_installed(OPTIONS.next_binary, "0.2.0")
        self.assertEqual(app.updater_errors(), [])
        self.assertEqual(len(xdotool_search("QuorBel", relaunched, sync_timeout=90)), 1)

    def test_a_staged_rollout_holds_the_release_back_and_a_critical_one_asks_as_important(self):
        bucket = os.path.join(APP_ENV["XDG_DATA_HOME"], "app.quorbel.desktop", "rollout-bucket")
        server = self.serve("staged")
        app = self.start()
        wait_for(lambda: os.path.exists(bucket), 30, "this copy's place in the rollout to be kept")
        with open(bucket) as f:
            self.assertRegex(f.read(), r"^\d{1,4} 0\.1\.10\n$")
        # The check has decided when the page has its answer; no dialog comes.
        time.sleep(2)
        self.assertEqual(xdotool_search(DIALOG_TITLE, app.process.pid), [])
        self.assertEqual(app.updater_errors(), [])
        self.assertEqual([r.split()[1] for r in server.requests()], ["/latest.json"])
        harness.press(xdotool_search("QuorBel", app.process.pid)[0], "ctrl+w")
        self.assertEqual(app.process.wait(timeout=30), 0, app.text())
        server.close()
        self.to_end.remove(server.close)

        self.serve("staged-critical")
        app = self.start()
        dialog = xdotool_search("Important Update", app.process.pid, sync_timeout=90)[0]
        labels, buttons = wait_for(lambda: dialog_contents(app.process.pid), 30, "the dialog's accessible texts")
        self.assertIn("Update 0.2.0 is an important update. Install now?", labels)
        self.assertEqual([name for name, _ in buttons], ["Yes", "Later"])
        screenshot("selfupdate-important-update", dialog)
        click(dict(buttons)["Later"])
        wait_for(lambda: not xdotool_search("Important Update", app.process.pid), 30, "the dialog to close")
        self.assert_unchanged()

    def update_by_delta(self, change_bundle):
        """This version's release unpacked as a user unpacks it, maybe changed by the user, then updated to 0.2.0,
        which offers a delta from it; returns the paths the server was asked for and the application's output."""
        shutil.rmtree(self.bundle)
        run("tar", "-xzf", archive_path("current"), "-C", self.home)
        change_bundle()
        server = self.serve("delta")
        app = self.start()
        harness.press(wait_for_dialog(app), "Return")
        self.restarted(app, app.process.pid)
        self.assert_installed(OPTIONS.next_binary, "0.2.0")
        self.assertEqual(app.updater_errors(), [])
        with open(os.path.join(RELEASES["delta"], "latest.json")) as f:
            entry = next(iter(json.load(f)["platforms"].values()))
        paths = {"delta": urllib.parse.urlparse(entry["deltas"]["0.1.10"]["url"]).path,
                 "archive": urllib.parse.urlparse(entry["url"]).path}
        return [r.split()[1] for r in server.requests()], paths, app.text()

    def test_a_delta_from_this_release_is_all_the_update_downloads(self):
        fetched, paths, _ = self.update_by_delta(lambda: None)
        self.assertEqual(fetched, ["/latest.json", paths["delta"]])

    def test_a_bundle_the_user_changed_takes_the_whole_release_instead_of_the_delta(self):
        def change():
            names = sorted(n for n in os.listdir(self.bundle)
                           if os.path.isfile(os.path.join(self.bundle, n)) and not n.startswith(".") and n != "quorbel")
            with open(os.path.join(self.bundle, names[0]), "a") as f:
                f.write("changed by the user\n")
        fetched, paths, output = self.update_by_delta(change)
        self.assertEqual(fetched, ["/latest.json", paths["delta"], paths["archive"]])
        self.assertIn("by delta failed", output)

    def choose_check_for_updates(self, pid, screenshot_name=None):
        """Chooses "Check for Updates…" in the application menu of process `pid`'s window, as a user does with the
        keyboard: F10 opens the first menu, whose second item it is."""
        self.choose_in_application_menu(pid, 2, screenshot_name)

    def choose_in_application_menu(self, pid, item, screenshot_name=None):
        """Chooses the `item`th item (from 1) of the application menu of process `pid`'s window with the keyboard:
        F10 opens the menu, each Down goes one item further."""
        window = xdotool_search("QuorBel", pid, sync_timeout=60)[0]
        harness.press(window, "F10")
        time.sleep(0.4)
        harness.xdotool("key", *["Down"] * item)
        time.sleep(0.3)
        if screenshot_name:
            screenshot(screenshot_name, window)
        harness.xdotool("key", "Return")

    def menu_dialog(self, app, title):
        """The dialog titled `title` that the menu's check brought up: its window, labels and buttons' names."""
        dialog = xdotool_search(title, app.process.pid, sync_timeout=90)[0]
        labels, buttons = wait_for(lambda: dialog_contents(app.process.pid), 30, "the dialog's accessible texts")
        return dialog, labels, [name for name, _ in buttons]

    def test_check_for_updates_in_the_menu_says_when_this_is_the_newest_version(self):
        # The server offers this very version.
        server = self.serve("current")
        app = self.start()
        wait_for(lambda: server.requests(), 60, "the check at start")
        self.choose_check_for_updates(app.process.pid, "menu-check-for-updates")
        dialog, labels, buttons = self.menu_dialog(app, "You're up to date")
        self.assertIn("QuorBel 0.1.10 is the newest version.", labels)
        self.assertEqual(buttons, ["OK"])
        screenshot("menu-up-to-date", dialog)
        harness.press(dialog, "Return")
        wait_for(lambda: not xdotool_search("You're up to date", app.process.pid), 30, "the dialog to close")
        # The menu asked the server once more, and nothing else happened.
        self.assertEqual([r.split()[1] for r in server.requests()], ["/latest.json", "/latest.json"])
        self.assertTrue(app.running(), app.text())
        self.assertEqual(app.updater_errors(), [])
        self.assert_unchanged()
        harness.press(xdotool_search("QuorBel", app.process.pid)[0], "ctrl+w")
        self.assertEqual(app.process.wait(timeout=30), 0, app.text())

    def test_check_for_updates_in_the_menu_says_why_the_check_failed(self):
        self.assertFalse(port_open(ENDPOINT_PORT), f"something listens on the update port {ENDPOINT_PORT}")
        app = self.start()
        wait_for(app.updater_errors, 90, "the check at start to fail")
        self.choose_check_for_updates(app.process.pid)
        dialog, labels, buttons = self.menu_dialog(app, "Update Check Failed")
        self.assertIn(f"QuorBel could not check for updates: error sending request for url "
                      f"(https://127.0.0.1:{ENDPOINT_PORT}/latest.json)", labels)
        self.assertEqual(buttons, ["OK"])
        screenshot("menu-check-failed", dialog)
        harness.press(dialog, "Return")
        wait_for(lambda: not xdotool_search("Update Check Failed", app.process.pid), 30, "the dialog to close")
        self.assertTrue(app.running(), app.text())
        self.assert_unchanged()

    def test_check_for_updates_in_the_menu_takes_a_staged_release_installs_it_and_restarts(self):
        # At 0 % of a staged rollout the check at start shows nothing; the user's own check takes the release.
        server = self.serve("staged")
        app = self.start()
        wait_for(lambda: server.requests(), 60, "the check at start")
        time.sleep(1)
        self.assertEqual(xdotool_search(DIALOG_TITLE, app.process.pid), [])
        self.choose_check_for_updates(app.process.pid)
        dialog, labels, buttons = self.menu_dialog(app, DIALOG_TITLE)
        self.assertIn(UPDATE_QUESTION, labels)
        self.assertEqual(buttons, ["Yes", "Later"])
        screenshot("menu-update-available", dialog)
        harness.press(dialog, "Return")
        relaunched = self.restarted(app, app.process.pid)
        self.assert_installed(OPTIONS.next_binary, "0.2.0")
        self.assert_old_version_kept()
        self.assertEqual(len(xdotool_search("QuorBel", relaunched, sync_timeout=90)), 1)
        self.end_adopted(relaunched)
        launch = harness.Launch(self.program, WORKDIR)
        self.to_end.append(launch.end)
        launch.driver.set_script_timeout(30)
        self.assertEqual(launch.call("plugin:app|version"), ["ok", "0.2.0"])

    def use_release_bundle(self):
        """Puts this version's own release in place of the bundle made for the test, as a user unpacks it: its
        release file names 0.1.10, so the version kept beside an update is named for it."""
        shutil.rmtree(self.bundle)
        run("tar", "-xzf", archive_path("current"), "-C", self.home)
        self.before = snapshot(self.home)

    def bundle_before(self):
        """The bundle as it was before the update, as snapshot() shows a folder."""
        return {os.path.relpath(path, "QuorBel"): entry for path, entry in self.before.items()
                if path.startswith("QuorBel/")}

    def trial_lines(self):
        """The lines of this copy's trial state in its data folder, or None while there is none."""
        try:
            with open(os.path.join(self.data, IDENTIFIER, "trial")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return None

    def copy_with_window(self, version):
        """The one process of the bundle's program that shows a window, once the bundle holds `version`; its id.
        Whoever started it (the old version, or what watches a first start), it is this test's once its parent
        ends."""
        def found():
            shown = [pid for pid, _ in running_copies(self.program) if xdotool_search("QuorBel", pid)]
            return len(shown) == 1 and shown[0]

        pid = wait_for(found, 90, f"the bundle's program ({version}) to show its window")
        with open(os.path.join(self.bundle, ".bundle-release")) as f:
            self.assertIn(f"version {version}", f.read().splitlines())
        return pid

    def end_what_the_bundles_started(self):
        """Ends each process that still runs a program of this test's folder (a version started again, a watcher)
        and reaps the processes this test adopted."""
        apps = {app.process.pid for app in self.apps}
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) in apps:
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                ours = int(fields[1]) == os.getpid()
                if fields[0] == "Z":
                    if ours:
                        os.waitpid(int(entry), 0)
                    continue
                if not os.readlink(f"/proc/{entry}/exe").startswith(self.home + os.sep):
                    continue
            except (OSError, IndexError):
                continue
            if ours:
                end_adopted(int(entry))
            else:
                try:
                    os.kill(int(entry), signal.SIGTERM)
                except ProcessLookupError:
                    pass

    def test_a_release_that_starts_passes_its_trial_keeps_this_version_and_go_back_restores_it(self):
        self.use_release_bundle()
        self.serve("signed")
        app = self.start()
        harness.press(wait_for_dialog(app), "Return")
        self.assertEqual(app.process.wait(timeout=120), 0, app.text())
        self.assertEqual(app.updater_errors(), [])

        # 0.2.0 shows its window and answers its page's call: its trial is passed, and the trial state, written
        # when the update put it on trial, no longer says so.
        pid = self.copy_with_window("0.2.0")
        self.assertEqual(sha256(self.program), sha256(OPTIONS.next_binary))
        try:
            wait_for(lambda: self.trial_lines() is not None and not any(line.startswith("on-trial ")
                                                                        for line in self.trial_lines()),
                     60, "the trial of 0.2.0 to pass")
        except AssertionError as timed_out:
            raise AssertionError(f"{timed_out}; the trial state says {self.trial_lines()}") from None
        self.assertEqual(self.trial_lines(), ["quorbel-trial 1"])
        # This version stays beside it, whole, as the way back.
        kept = os.path.join(self.home, ".QuorBel-previous-0.1.10")
        self.assertEqual(sorted(os.listdir(self.home)), [".QuorBel-previous-0.1.10", ".QuorBel-previous.record",
                                                         "QuorBel"])
        self.assertEqual(snapshot(kept), self.bundle_before())
        self.assertEqual([copy for copy, _ in running_copies(self.program)], [pid])

        # The application menu offers the way back right after "Check for Updates…", and asks first.
        items = wait_for(lambda: menu_items(pid), 30, "the menu's accessible items")
        self.assertEqual(items[items.index("Check for Updates…") + 1], "Go back to 0.1.10…", items)
        self.choose_in_application_menu(pid, 3, "menu-go-back")
        dialog = xdotool_search("Go Back", pid, sync_timeout=90)[0]
        labels, buttons = wait_for(lambda: dialog_contents(pid), 30, "the dialog's accessible texts")
        self.assertIn("Go back to QuorBel 0.1.10? QuorBel 0.2.0 will be removed.", labels)
        self.assertEqual([name for name, _ in buttons], ["Go Back", "Cancel"])
        screenshot("selfupdate-go-back", dialog)
        # "Go Back" is the default button.
        harness.press(dialog, "Return")

        # 0.2.0 ends and 0.1.10 starts from the bundle, which is byte for byte the one before the update; 0.2.0
        # and the record of the two are gone.
        (status,) = wait_for(lambda: ended(pid), 60, "0.2.0 to go back and end")
        if status is not None:
            self.assertEqual(status, 0, app.text())
        back = self.copy_with_window("0.1.10")
        self.assertNotEqual(back, pid)
        self.assertEqual(snapshot(self.bundle), self.bundle_before())
        self.assertEqual(os.listdir(self.home), ["QuorBel"])
        screenshot("selfupdate-gone-back", xdotool_search("QuorBel", back)[0], skip_top=40)
        # Nothing is kept now, so the menu offers no way back.
        items = wait_for(lambda: menu_items(back), 30, "the menu's accessible items")
        self.assertIn("Check for Updates…", items)
        self.assertFalse([item for item in items if item.startswith("Go back")], items)

    def test_a_withdrawn_release_asks_and_goes_back_to_the_kept_one(self):
        # 0.2.0 installed over this version's release, which stays kept; then the publisher withdraws 0.2.0
        # back to 0.1.10 with the release tool, signed by the key this copy has as its pubkey.
        self.use_release_bundle()
        root = os.path.join(tempfile.mkdtemp(prefix="withdrawn-", dir=WORKDIR), "www")
        shutil.copytree(RELEASES["signed"], root)
        server = Nginx(root)
        self.to_end.append(server.close)
        app = self.start()
        harness.press(wait_for_dialog(app), "Return")
        self.assertEqual(app.process.wait(timeout=120), 0, app.text())
        pid = self.copy_with_window("0.2.0")
        wait_for(lambda: self.trial_lines() == ["quorbel-trial 1"], 60, "the trial of 0.2.0 to pass")
        self.end_adopted(pid)
        run(os.path.join(OPTIONS.source_dir, "tools", "release"), "withdraw", os.path.join(root, "latest.json"),
            "--version", "0.2.0", "--to-release", RELEASES["current"], "--reason", "it loses drafts",
            "--secret-key", key_file("A", "key"))

        # The next start of 0.2.0 asks, "Yes" first.
        app = self.start()
        dialog = xdotool_search("Release Withdrawn", app.process.pid, sync_timeout=90)[0]
        labels, buttons = wait_for(lambda: dialog_contents(app.process.pid), 30, "the dialog's accessible texts")
        self.assertIn("QuorBel 0.2.0 was withdrawn by its publisher: it loses drafts. Go back to 0.1.10?", labels)
        self.assertEqual([name for name, _ in buttons], ["Yes", "No"])
        screenshot("selfupdate-withdrawn", dialog)
        harness.press(dialog, "Return")

        # 0.1.10 starts from the bundle, byte for byte the one before the update, and 0.2.0 is gone.
        back = self.copy_with_window("0.1.10")
        self.assertEqual(snapshot(self.bundle), self.bundle_before())
        self.assertEqual(os.listdir(self.home), ["QuorBel"])
        self.assertEqual(app.updater_errors(), [])
        self.assertNotIn("/QuorBel-0.1.10", " ".join(server.requests()), "nothing is downloaded to go back")
        self.end_adopted(back)

    def test_a_release_that_ends_with_status_3_at_once_goes_back_by_itself_and_is_not_offered_again(self):
        self.use_release_bundle()
        server = self.serve("exits-3")
        app = self.start()
        harness.press(wait_for_dialog(app), "Return")
        self.assertEqual(app.process.wait(timeout=120), 0, app.text())
        self.assertEqual(app.updater_errors(), [])

        # The first start of 0.2.0 ends with status 3: the bundles are exchanged back and 0.1.10, started again
        # from the bundle, says what happened, on screen and in one line on standard error.
        title = "Update Undone"
        dialog = xdotool_search(title, sync_timeout=90)[0]
        pid = int(harness.xdotool("getwindowpid", dialog))
        self.assertEqual(os.readlink(f"/proc/{pid}/exe"), self.program)
        undone = ("QuorBel 0.2.0 could not start (exit status 3), so QuorBel went back to 0.1.10. Nothing of yours "
                  "was changed.")
        labels, buttons = wait_for(lambda: dialog_contents(pid), 30, "the dialog's accessible texts")
        self.assertIn(undone, labels)
        self.assertEqual([name for name, _ in buttons], ["OK"])
        screenshot("selfupdate-update-undone", dialog)
        self.assertEqual(app.text().count("quorbel: update undone: " + undone), 1, app.text())
        # The bundle is the one before the update, 0.2.0 is kept beside it whole or not at all, and the failure is
        # remembered with its reason.
        self.assertEqual(snapshot(self.bundle), self.bundle_before())
        self.assertIn(sorted(os.listdir(self.home)), (["QuorBel"], [".QuorBel-previous-0.2.0",
                                                                     ".QuorBel-previous.record", "QuorBel"]))
        if os.path.exists(os.path.join(self.home, ".QuorBel-previous-0.2.0")):
            release = tempfile.mkdtemp(prefix="exits-3-", dir=WORKDIR)
            run("tar", "-xzf", archive_path("exits-3"), "-C", release)
            self.assertEqual(snapshot(os.path.join(self.home, ".QuorBel-previous-0.2.0")),
                             snapshot(os.path.join(release, "QuorBel")))
        self.assertIn("failed 0.2.0 exit status 3", self.trial_lines())
        harness.press(dialog, "Return")
        wait_for(lambda: not xdotool_search(title, pid), 30, "the dialog to close")
        self.assertEqual(self.copy_with_window("0.1.10"), pid)

        # Neither this start's check nor the next one's offers 0.2.0 again: the page's check answers null.
        wait_for(lambda: self.checks(server) == 2, 60, "the check of the version gone back to")
        time.sleep(1)
        self.assertEqual(xdotool_search(DIALOG_TITLE, pid), [])
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: ended(pid), 30, "0.1.10 to end")
        launch = harness.Launch(self.program, WORKDIR)
        self.to_end.append(launch.end)
        launch.driver.set_script_timeout(30)
        self.assertEqual(launch.call("plugin:app|version"), ["ok", "0.1.10"])
        self.assertEqual(launch.call("plugin:updater|check"), ["ok", None])
        self.assertEqual(snapshot(self.bundle), self.bundle_before())

    def use_install_on_quit_build(self):
        """Puts this version's build with installOnQuit on in the bundle, in place of the ordinary one."""
        if not OPTIONS.on_quit_binary:
            self.skipTest("no build with installOnQuit (--on-quit-binary)")
        shutil.copy2(OPTIONS.on_quit_binary, self.program)
        self.before = snapshot(self.home)

    def checks(self, server):
        return [r.split()[1] for r in server.requests()].count("/latest.json")

    def archive_fetched(self, server):
        return any(r.startswith("GET /QuorBel-0.2.0-") and r.endswith(" 200") for r in server.requests())

    def test_install_on_quit_downloads_unasked_and_a_normal_quit_installs_the_new_version(self):
        self.use_install_on_quit_build()
        server = self.serve("signed")
        app = self.start()
        # The start's one check, whose answer the background download and the page's check share, and the
        # download.
        wait_for(lambda: self.archive_fetched(server) and self.checks(server) == 1, 60,
                 "the download in the background after the start's one check")
        # Nothing asked and nothing shown; the bundle stays as it is while the application runs.
        time.sleep(1)
        self.assertEqual(xdotool_search(DIALOG_TITLE, app.process.pid), [])
        self.assertEqual(xdotool_search(PROGRESS_TITLE, app.process.pid), [])
        self.assertEqual(app.updater_errors(), [])
        self.assert_unchanged()
        quit = time.monotonic()
        harness.press(xdotool_search("QuorBel", app.process.pid)[0], "ctrl+q")
        self.assertEqual(app.process.wait(timeout=60), 0, app.text())
        print(f"quit with the installation took {time.monotonic() - quit:.2f} s", flush=True)
        # Installed, nothing left beside it but the old version, kept, and no restart: the next start runs the
        # new version.
        self.assert_installed(OPTIONS.next_binary, "0.2.0")
        self.assert_old_version_kept()
        self.assertEqual(running_copies(self.program), [])
        self.assertEqual(self.checks(server), 1, server.requests())
        launch = harness.Launch(self.program, WORKDIR)
        self.to_end.append(launch.end)
        launch.driver.set_script_timeout(30)
        self.assertEqual(launch.call("plugin:app|version"), ["ok", "0.2.0"])

    def test_install_on_quit_never_puts_the_downloaded_release_over_a_newer_one(self):
        if "later" not in RELEASES:
            self.skipTest("needs the release after the next one (--later-binary)")
        self.use_install_on_quit_build()
        server = self.serve("signed")
        app = self.start()
        wait_for(lambda: self.archive_fetched(server) and self.checks(server) == 1, 60,
                 "the download in the background after the start's one check")
        # Meanwhile another copy (or the user) puts 0.3.0 in place, by a swap as an installation makes it.
        unpacked = tempfile.mkdtemp(prefix="newer-", dir=self.home)
        subprocess.run(["tar", "-xzf", archive_path("later"), "-C", unpacked], check=True)
        aside = os.path.join(self.home, "QuorBel.replaced")
        os.rename(self.bundle, aside)
        os.rename(os.path.join(unpacked, "QuorBel"), self.bundle)
        shutil.rmtree(aside)
        os.rmdir(unpacked)
        harness.press(xdotool_search("QuorBel", app.process.pid)[0], "ctrl+q")
        self.assertEqual(app.process.wait(timeout=60), 0, app.text())
        # The quit installs nothing over it and says why on standard error.
        self.assert_installed(OPTIONS.later_binary, "0.3.0")
        self.assertIn("quorbel: updater install at quit skipped: the bundle at", app.text())
        self.assertEqual(sorted(os.listdir(self.home)), ["QuorBel"])

    def test_install_on_quit_a_kill_or_a_quit_during_the_background_download_leaves_the_old_bundle(self):
        self.use_install_on_quit_build()
        # About 20 s for the archive: the kill and the quit come half way.
        self.serve("signed", rate=max(1, archive_size("signed") // 20))
        app = self.start()
        xdotool_search("QuorBel", app.process.pid, sync_timeout=60)
        time.sleep(4)
        app.process.send_signal(signal.SIGKILL)
        app.process.wait(timeout=30)
        self.assert_unchanged()

        # The next start is fine, asks nothing, and its quit cuts its own download: nothing installs.
        app = self.start()
        window = xdotool_search("QuorBel", app.process.pid, sync_timeout=60)[0]
        time.sleep(4)
        self.assertEqual(xdotool_search(DIALOG_TITLE, app.process.pid), [])
        quit = time.monotonic()
        harness.press(window, "ctrl+q")
        self.assertEqual(app.process.wait(timeout=60), 0, app.text())
        self.assertLess(time.monotonic() - quit, 3.0, app.text())
        self.assertNotIn("quorbel: updater", app.text(), "the end of the application is not a failure")
        self.assert_unchanged()

    def test_install_on_quit_killed_while_it_installs_leaves_a_whole_bundle(self):
        self.use_install_on_quit_build()
        server = self.serve("signed")
        app = self.start()
        wait_for(lambda: self.archive_fetched(server), 60, "the download in the background")
        old_bundle = snapshot(self.bundle)
        harness.press(xdotool_search("QuorBel", app.process.pid, sync_timeout=60)[0], "ctrl+q")
        # The kill comes the moment the installation's working folder appears beside the bundle.
        caught = None
        deadline = time.monotonic() + 60
        while app.process.poll() is None and time.monotonic() < deadline:
            others = [n for n in os.listdir(self.home) if n != "QuorBel"]
            if others:
                app.process.send_signal(signal.SIGKILL)
                caught = others
                break
        app.process.wait(timeout=30)
        installed = sha256(self.program) == sha256(OPTIONS.next_binary)
        print(f"killed at quit while installing: {caught or 'no, the installation ended first'}; the bundle holds "
              f"{'0.2.0' if installed else '0.1.10'}", flush=True)
        if installed:
            self.assert_installed(OPTIONS.next_binary, "0.2.0")
        else:
            self.assertEqual(snapshot(self.bundle), old_bundle)

        # The next start removes what the kill left and runs whichever version is whole.
        app = self.start()
        xdotool_search("QuorBel", app.process.pid, sync_timeout=60)
        # The old version, kept when the installation got that far, is no leftover.
        wait_for(lambda: sorted(set(os.listdir(self.home)) - set(kept_names("QuorBel"))) == ["QuorBel"], 30,
                 "the leftovers to be removed")
        self.assertTrue(app.running(), app.text())
        app.end()

    def test_a_huge_version_fails_the_check_at_once_and_shows_nothing(self):
        # A manifest whose version is 4 MB: shown, it would freeze the window for many seconds at every start.
        self.serve("huge-version")
        app = self.start()
        errors = wait_for(app.updater_errors, 15, "the updater's console line")
        self.assertEqual(len(errors), 1, app.text())
        self.assertIn("the manifest's version is longer than 256 bytes", errors[0])
        self.assertIn("quorbel: updater check failed: the manifest's version is longer than 256 bytes", app.text())
        self.assertEqual(xdotool_search(DIALOG_TITLE, app.process.pid), [])
        # The page goes on working: the window closes at once when asked.
        self.assertTrue(app.running(), app.text())
        harness.press(xdotool_search("QuorBel", app.process.pid)[0], "ctrl+w")
        self.assertEqual(app.process.wait(timeout=10), 0, app.text())
        self.assert_unchanged()

    def test_an_unreachable_server_shows_no_dialog(self):
        self.assertFalse(port_open(ENDPOINT_PORT), f"something listens on the update port {ENDPOINT_PORT}")
        app = self.start()
        errors = wait_for(app.updater_errors, 90, "the updater's console line")
        self.assertEqual(len(errors), 1, app.text())
        self.assertIn(f"error sending request for url (https://127.0.0.1:{ENDPOINT_PORT}/latest.json)", errors[0])
        # The sequence has ended at the failed check, so no dialog can come any more.
        self.assertEqual(xdotool_search(DIALOG_TITLE), [])
        self.assertTrue(app.running())
        self.assertEqual(len(xdotool_search("QuorBel", app.process.pid)), 1)
        self.assert_unchanged()


def archive_path(release):
    folder = RELEASES[release]
    return os.path.join(folder, [n for n in os.listdir(folder) if n.endswith(".tar.gz")][0])


def archive_size(release):
    return os.path.getsize(archive_path(release))


def ended(pid):
    """Once process `pid` has ended, a tuple of its exit status, reaped, when it was this test's child, or of None
    when another process was its parent; else nothing."""
    try:
        done, status = os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        return not os.path.exists(f"/proc/{pid}") and (None,)
    return done and (os.waitstatus_to_exitcode(status),)


def end_adopted(pid):
    """Ends an adopted process and reaps it."""
    try:
        os.kill(pid, signal.SIGTERM)
        deadline = time.time() + 20
        while time.time() < deadline:
            done, _ = os.waitpid(pid, os.WNOHANG)
            if done:
                return
            time.sleep(0.05)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    except (ProcessLookupError, ChildProcessError):
        pass


def setUpModule():
    global ENDPOINT_PORT, BUS, APP_ENV, IDENTIFIER
    with open(os.path.join(OPTIONS.fixtures, "config.json")) as f:
        config = json.load(f)
    endpoint = config["plugins"]["updater"]["endpoints"][0]
    IDENTIFIER = config["identifier"]
    ENDPOINT_PORT = int(endpoint.rsplit(":", 1)[1].split("/")[0])
    if port_open(ENDPOINT_PORT):
        raise AssertionError(f"something already listens on the update port {ENDPOINT_PORT}; stop it first")

    # The relaunched program outlives its parent; adopting orphans lets the test find, end and reap it.
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")

    # A session bus of our own, on which the accessibility bus starts when the application asks for it.
    read_end, write_end = os.pipe()
    BUS = subprocess.Popen(["dbus-daemon", "--session", "--nofork", f"--print-address={write_end}"],
                           pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           process_group=harness.watch_helpers())
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        address = pipe.readline().strip()
    if not address:
        raise AssertionError("dbus-daemon did not start")
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
    APP_ENV = {k: v for k, v in os.environ.items() if k != "NO_AT_BRIDGE"}
    # What the application keeps of its own (its place in a staged rollout) stays in the test's folder.
    APP_ENV["XDG_DATA_HOME"] = os.path.join(WORKDIR, "data")
    APP_ENV["XDG_CACHE_HOME"] = os.path.join(WORKDIR, "cache")
    APP_ENV["GTK_THEME"] = "Adwaita"

    releases = tempfile.mkdtemp(prefix="releases-", dir=WORKDIR)
    RELEASES["signed"] = os.path.join(releases, "signed")
    publish(RELEASES["signed"], os.path.join(OPTIONS.fixtures, "minisign.key"),
            os.path.join(OPTIONS.fixtures, "minisign.pub"))
    # 0.2.0 whose program ends with status 3 at once, before any code of ours runs.
    RELEASES["exits-3"] = os.path.join(releases, "exits-3")
    publish(RELEASES["exits-3"], os.path.join(OPTIONS.fixtures, "minisign.key"),
            os.path.join(OPTIONS.fixtures, "minisign.pub"),
            binary=program_that_exits(os.path.join(releases, "exits-3-program"), 3, "0.2.0"))
    # This version's own release, as a user unpacks it.
    RELEASES["current"] = os.path.join(releases, "current")
    publish(RELEASES["current"], os.path.join(OPTIONS.fixtures, "minisign.key"),
            os.path.join(OPTIONS.fixtures, "minisign.pub"), version="0.1.10", binary=BINARY)
    # 0.2.0 with a delta from this version's release.
    RELEASES["delta"] = os.path.join(releases, "delta")
    publish(RELEASES["delta"], os.path.join(OPTIONS.fixtures, "minisign.key"),
            os.path.join(OPTIONS.fixtures, "minisign.pub"), more=("--delta-from", RELEASES["current"]))
    # 0.2.0 as another bundler makes it, under the platform key this build asks for.
    with open(os.path.join(RELEASES["signed"], "latest.json")) as f:
        (platform_key,) = json.load(f)["platforms"]
    with open(os.path.join(OPTIONS.fixtures, "config.json")) as f:
        identifier = json.load(f)["identifier"]
    RELEASES["bundler"] = os.path.join(releases, "bundler")
    publish_by_another_bundler(RELEASES["bundler"], OPTIONS.next_binary, identifier, "0.2.0", platform_key)
    # The same release signed again with a key pair the application does not trust (tools/release itself refuses
    # a key the program does not trust, so the signature is replaced afterwards, as an attacker would).
    other = os.path.join(releases, "other-key")
    os.mkdir(other)
    run("minisign", "-G", "-W", "-p", os.path.join(other, "key.pub"), "-s", os.path.join(other, "key.sec"))
    RELEASES["other-key"] = os.path.join(releases, "other-key", "www")
    shutil.copytree(RELEASES["signed"], RELEASES["other-key"])
    sign_again(RELEASES["other-key"], [os.path.join(other, "key.sec")])
    # Its manifest still signed by the publisher: what is refused is the archive.
    sign_manifest(RELEASES["other-key"])
    # A key rotation: 0.2.0 signed with B and A, B's signature first, so that this build (trusting A) has to find
    # its key's among the others; then 0.3.0, whose program trusts B (and C), signed with B alone. Its archive lies
    # beside 0.2.0's, so that the rotation test can offer it from the same folder.
    RELEASES["rotation"] = os.path.join(releases, "rotation")
    shutil.copytree(RELEASES["signed"], RELEASES["rotation"])
    sign_again(RELEASES["rotation"], [key_file("B", "key"), key_file("A", "key")])
    sign_manifest(RELEASES["rotation"], [key_file("B", "key"), key_file("A", "key")])
    if OPTIONS.later_binary:
        RELEASES["later"] = os.path.join(releases, "later")
        publish(RELEASES["later"], key_file("B", "key"), key_file("B", "pub"), version="0.3.0",
                binary=OPTIONS.later_binary)
        shutil.copy2(archive_path("later"), RELEASES["rotation"])
        # 0.3.0 as a copy that missed the rotation release is offered it: its manifest signed with B and A (as a
        # publisher signs it while copies that trust only A are about), its archive with B alone.
        RELEASES["later-to-old"] = os.path.join(releases, "later-to-old")
        shutil.copytree(RELEASES["later"], RELEASES["later-to-old"])
        sign_manifest(RELEASES["later-to-old"], [key_file("B", "key"), key_file("A", "key")])
    # The first key lost: 0.2.0 signed with the backup key C alone.
    RELEASES["backup-key"] = os.path.join(releases, "backup-key")
    shutil.copytree(RELEASES["signed"], RELEASES["backup-key"])
    sign_again(RELEASES["backup-key"], [key_file("C", "key")])
    sign_manifest(RELEASES["backup-key"], [key_file("C", "key")])
    # The same release offered under a version of 4 MB (a newer one: 0.2.0 with a long pre-release part).
    RELEASES["huge-version"] = os.path.join(releases, "huge-version")
    shutil.copytree(RELEASES["signed"], RELEASES["huge-version"])
    manifest_path = os.path.join(RELEASES["huge-version"], "latest.json")
    with open(manifest_path) as f:
        manifest = json.load(f)
    manifest["version"] = "0.2.0-" + "x" * 4_000_000
    with open(manifest_path, "w") as f:
        json.dump(manifest, f)
    sign_manifest(RELEASES["huge-version"])


    # The same release staged at 0 % from now: only a critical release reaches this copy.
    for name, critical in (("staged", False), ("staged-critical", True)):
        RELEASES[name] = os.path.join(releases, name)
        shutil.copytree(RELEASES["signed"], RELEASES[name])
        manifest_path = os.path.join(RELEASES[name], "latest.json")
        with open(manifest_path) as f:
            manifest = json.load(f)
        manifest["rollout"] = {"start": "2026-01-01T00:00:00Z", "steps": [{"hours": 0, "percent": 0}]}
        if critical:
            manifest["critical"] = True
        with open(manifest_path, "w") as f:
            json.dump(manifest, f)
        sign_manifest(RELEASES[name])


def tearDownModule():
    if BUS:
        BUS.terminate()
        BUS.wait(timeout=10)


def parse_options():
    parser = argparse.ArgumentParser()
    parser.add_argument("--next-binary", default="")
    parser.add_argument("--later-binary", default="", help="the release after the next one, for the key rotation")
    parser.add_argument("--on-quit-binary", default="", help="this release with the updater's installOnQuit on")
    parser.add_argument("--fixtures", default="")
    parser.add_argument("--source-dir", default="")
    options, rest = parser.parse_known_args()
    missing = [name for name, value in (("--next-binary", options.next_binary), ("--fixtures", options.fixtures),
                                         ("--source-dir", options.source_dir)) if not value]
    if missing:
        print("skipped: " + ", ".join(missing) + " not given; configure the test build as scripts/test.sh does "
              "(-DQUORBEL_NEXT_BINARY, -DQUORBEL_TEST_CA and -DQUORBEL_CONFIG from tests/fixtures/make-test-fixtures.sh)")
        sys.exit(harness.SKIP)
    for path in (options.next_binary, *([options.later_binary] if options.later_binary else []),
                 *([options.on_quit_binary] if options.on_quit_binary else []),
                 os.path.join(options.fixtures, "config.json"),
                 *(os.path.join(options.fixtures, f"{name}.key") for name in KEY_FILES.values()),
                 os.path.join(options.source_dir, "tools", "release")):
        if not os.path.isfile(path):
            print(f"skipped: {path} does not exist; build the next release and the fixtures as scripts/test.sh does")
            sys.exit(harness.SKIP)
    sys.argv = [sys.argv[0], *rest]
    return options


if __name__ == "__main__":
    OPTIONS = parse_options()
    harness.main(globals())
