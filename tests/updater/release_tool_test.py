"""tools/release as a publisher uses it: releases signed with several keys, the staged rollout and critical members
it writes, deltas from earlier releases, `verify` against a release served over HTTPS (the tests' server,
https_server.py, with a test CA), and the `rollout` editor. Real minisign keys, the real zstd tool and the real
tool throughout."""

import base64
import contextlib
import datetime
import importlib.util
import io
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest
import unittest.mock
from importlib.machinery import SourceFileLoader

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TOOL = os.path.join(ROOT, "tools", "release")
PLATFORM = "linux-x86_64"
ARCHIVE = f"QuorBel-0.2.0-{PLATFORM}.tar.gz"
# The tool talks to 127.0.0.1 directly, as a client without a proxy would.
ENVIRONMENT = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}

work = None      # the module's temporary folder
server = None    # the HTTPS test server
ports = {}       # PORT, PLAIN: of the server
keys = {}        # name -> {"secret", "public", "id"}
docroot = None


def run(*arguments):
    return subprocess.run([sys.executable, TOOL, *arguments], capture_output=True, text=True, env=ENVIRONMENT)


def make_key(name):
    folder = os.path.join(work, "keys")
    os.makedirs(folder, exist_ok=True)
    secret, public = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".pub")
    subprocess.run(["minisign", "-G", "-W", "-p", public, "-s", secret], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, check=True)
    with open(public) as f:
        data = base64.b64decode(f.read().splitlines()[1])
    keys[name] = {"secret": secret, "public": public, "id": data[2:10][::-1].hex().upper()}


def pubkey(name):
    with open(keys[name]["public"], "rb") as f:
        return base64.b64encode(f.read()).decode()


binaries = 0


def binary(trusted="old", additional=(), version="0.2.0", raw_additional=None):
    """A stand-in for a build: bytes around the compiled-in configuration, as a build embeds it."""
    global binaries
    binaries += 1
    updater = {"endpoints": ["https://u.example/latest.json"], "pubkey": pubkey(trusted)}
    if additional or raw_additional is not None:
        updater["additionalPubkeys"] = raw_additional if raw_additional is not None else [pubkey(k) for k in additional]
    config = {"appName": "QuorBel", "appVersion": version, "identifier": "app.quorbel.desktop",
              "plugins": {"updater": updater}}
    path = os.path.join(work, f"quorbel-{binaries}")
    with open(path, "wb") as f:
        f.write(b"\x7fELF\x02\x01\x01" + b"\0" * 5000 + b'{"x":{' + json.dumps(config, indent=2).encode() + b"\0"
                + b"\xff" * 3000)
    os.chmod(path, 0o755)
    return path


def url(path):
    return f"https://127.0.0.1:{ports['PORT']}/{path}"


def release(out, signers, trusts=("old", ()), *extra, folder=None, version="0.2.0"):
    """Runs the tool: a release into `out` signed by `signers` of a binary that trusts `trusts`."""
    arguments = ["--version", version, "--binary", binary(trusts[0], trusts[1], version=version),
                 "--base-url", url(f"files/{folder or os.path.basename(out)}/"), "--out", out]
    for signer in signers:
        arguments += ["--secret-key", keys[signer]["secret"]]
    return run(*arguments, *extra)


def load(path):
    with open(path) as f:
        return json.load(f)


def dump(manifest):
    return json.dumps(manifest, indent=2) + "\n"


def setUpModule():
    global work, server, docroot
    work = tempfile.mkdtemp(prefix="quorbel-release-tool-")
    for name in ("old", "new", "stranger"):
        make_key(name)
    fixtures = os.path.join(work, "fixtures")
    subprocess.run([os.path.join(ROOT, "tests", "fixtures", "make-test-fixtures.sh"), fixtures, "1"],
                   stdout=subprocess.DEVNULL, check=True)
    docroot = os.path.join(work, "docroot")
    os.makedirs(docroot)
    server = subprocess.Popen([sys.executable, os.path.join(HERE, "https_server.py"),
                               os.path.join(fixtures, "tls", "server.crt"), os.path.join(fixtures, "tls", "server.key"),
                               docroot], stdout=subprocess.PIPE, text=True)
    for _ in range(4):
        name, port = server.stdout.readline().split()
        ports[name] = int(port)
    ports["CA"] = os.path.join(fixtures, "tls", "ca.crt")
    # The release every verify and rollout case starts from: signed with the old and the new key by a binary
    # that trusts both, as in the middle of a key rotation.
    published = release(os.path.join(docroot, "good"), ["old", "new"], ("old", ["new"]))
    assert published.returncode == 0, published.stderr
    # The same release made again a second later: an archive whose bytes differ from the signed ones.
    rebuilt = release(os.path.join(work, "rebuilt"), ["old"], ("old", ()), "--pub-date", "2030-01-01T00:00:00Z")
    assert rebuilt.returncode == 0, rebuilt.stderr
    # 0.1.10 signed with the old key, and 0.2.0 with a delta from it signed with the old and the new key.
    made = release(os.path.join(docroot, "earlier"), ["old"], ("old", ()), "--include", assets("0.1.10"),
                   version="0.1.10")
    assert made.returncode == 0, made.stderr
    made = release(os.path.join(docroot, "delta"), ["old", "new"], ("old", ["new"]), "--include", assets("0.2.0"),
                   "--delta-from", os.path.join(docroot, "earlier"))
    assert made.returncode == 0, made.stderr
    delta_release["stdout"] = made.stdout


ASSETS_BIG = random.Random(7).randbytes(300000)
delta_release = {}  # "stdout": what the tool printed making the delta release


def assets(version):
    """The bundle's assets folder of 0.1.10 or 0.2.0: a large file with a small change, kept, added, removed and
    retyped paths, a mode change, a changed link and an empty file."""
    folder = os.path.join(work, f"assets-{version}", "assets")
    os.makedirs(folder)

    def write(name, data, mode=0o644):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        os.chmod(os.path.join(folder, name), mode)

    write("same.txt", b"the same in both\n" * 200)
    if version == "0.1.10":
        write("big.bin", ASSETS_BIG)
        write("gone.txt", b"only in 0.1.10\n")
        write("tiny.txt", b"a")
        write("kind", b"a file in 0.1.10\n")
        os.mkdir(os.path.join(folder, "folder"))
        write("folder/inner.txt", b"inside a folder\n")
        write("run.sh", b"#!/bin/sh\necho hello\n")
        os.symlink("same.txt", os.path.join(folder, "link"))
    else:
        write("big.bin", ASSETS_BIG[:150000] + random.Random(8).randbytes(1000) + ASSETS_BIG[151000:])
        write("new.txt", b"new in 0.2.0\n")
        write("tiny.txt", b"b")
        os.mkdir(os.path.join(folder, "kind"))
        write("kind/x", b"a folder in 0.2.0\n")
        write("folder", b"a file in 0.2.0\n")
        write("run.sh", b"#!/bin/sh\necho hello\n", 0o755)
        os.symlink("big.bin", os.path.join(folder, "link"))
        write("empty", b"")
    return folder


def load_tool():
    """tools/release as a module, for the cases that reach into a run of it."""
    sys.dont_write_bytecode = True
    loader = SourceFileLoader("release_tool", TOOL)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("release_tool", loader))
    loader.exec_module(module)
    return module


def read_delta(path):
    """The list and the payload of a delta file."""
    with open(path, "rb") as f:
        data = f.read()
    (length,) = struct.unpack("<Q", data[16:24])
    return json.loads(data[24:24 + length]), data[24 + length:]


def write_delta(path, listing, payload):
    text = json.dumps(listing).encode()
    with open(path, "wb") as f:
        f.write(b"quorbel-delta 1\n" + struct.pack("<Q", len(text)) + text + payload)


def unpacked(archive, into):
    """The bundle folder of a release archive, unpacked with tarfile."""
    with tarfile.open(archive) as tar:
        # Extraction filters came with Python 3.11.4; Debian 12's 3.11.2 lacks them. The archives here are the
        # release tool's own.
        if hasattr(tarfile, "tar_filter"):
            tar.extractall(into, filter="tar")
        else:
            tar.extractall(into)
    (top,) = os.listdir(into)
    return os.path.join(into, top)


def tree(root):
    """Every path below `root`: its type and mode, and its bytes or link target; the root's mode under ""."""
    found = {"": ("dir", os.lstat(root).st_mode & 0o777)}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            status = os.lstat(path)
            key = os.path.relpath(path, root)
            if os.path.islink(path):
                found[key] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                found[key] = ("dir", status.st_mode & 0o777)
            else:
                with open(path, "rb") as f:
                    found[key] = ("file", status.st_mode & 0o777, f.read())
    return found


def apply_delta(delta, source, into):
    """The delta applied to the bundle folder `source` by the test's own reading of the format, with the zstd
    tool: what a copy that takes the delta ends with."""
    listing, payload = read_delta(delta)
    os.mkdir(into)
    folders = [(into, listing["mode"])]
    for entry in listing["entries"]:
        path = os.path.join(into, entry["path"])
        if entry["type"] == "dir":
            os.mkdir(path)
            folders.append((path, entry["mode"]))
        elif entry["type"] == "link":
            os.symlink(entry["target"], path)
        elif entry["op"] == "keep":
            shutil.copyfile(os.path.join(source, entry["path"]), path)
        else:
            command = ["zstd", "-d", "-q", "-c", "--long=31"]
            if entry["op"] == "patch":
                command.append("--patch-from=" + os.path.join(source, entry["path"]))
            frame = payload[entry["offset"]:entry["offset"] + entry["length"]]
            with open(path, "wb") as f:
                subprocess.run(command, input=frame, stdout=f, check=True)
        if entry["type"] == "file":
            os.chmod(path, entry["mode"])
    for path, mode in reversed(folders):
        os.chmod(path, mode)
    return into


def tearDownModule():
    if server:
        server.terminate()
        server.wait()
        server.stdout.close()
    shutil.rmtree(work, ignore_errors=True)


def minisign_verify(public, path, signature):
    """The trusted comment of a signature that verifies, or None."""
    done = subprocess.run(["minisign", "-VQ", "-p", public, "-m", path, "-x", signature], capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else None


class Publishing(unittest.TestCase):
    def setUp(self):
        self.out = tempfile.mkdtemp(dir=work, prefix="out-")
        os.rmdir(self.out)

    def assert_refused(self, done, error):
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertIn(error, done.stderr)
        self.assertFalse(os.path.exists(self.out) and os.listdir(self.out), "a refused release leaves no files")

    def test_a_release_signed_with_two_keys_lists_both_signatures(self):
        done = release(self.out, ["old", "new"], ("old", ["new"]), "--public-key", keys["old"]["public"],
                       "--public-key", keys["new"]["public"], folder="x")
        self.assertEqual(done.returncode, 0, done.stderr)
        entry = load(os.path.join(self.out, "latest.json"))["platforms"][PLATFORM]
        self.assertEqual(list(entry), ["signature", "signatures", "url", "unpackedSize", "size"])
        archive = os.path.join(self.out, ARCHIVE)
        files = {"old": archive + ".minisig", "new": f"{archive}.{keys['new']['id']}.minisig"}
        self.assertEqual(sorted(os.listdir(self.out)),
                         sorted(["latest.json", ARCHIVE] + [os.path.basename(f) for f in files.values()]))
        # The first key's signature where every client looks, the next in `signatures`; both are the files
        # beside the archive, and each verifies with its own key and names the release.
        for name, text in (("old", entry["signature"]), ("new", entry["signatures"][0])):
            with open(files[name], "rb") as f:
                self.assertEqual(base64.b64decode(text), f.read(), name)
            self.assertEqual(minisign_verify(keys[name]["public"], archive, files[name]), f"QuorBel 0.2.0 {PLATFORM}")
        self.assertEqual(len(entry["signatures"]), 1)

    def test_the_installation_helper_goes_beside_the_program(self):
        folder = tempfile.mkdtemp(dir=work)
        program = os.path.join(folder, "quorbel")
        shutil.copyfile(binary(), program)
        alone = os.path.join(tempfile.mkdtemp(dir=work), "quorbel")
        shutil.copyfile(program, alone)
        other = os.path.join(folder, "another-helper")
        for path, data in ((os.path.join(folder, "quorbel-install"), b"the helper beside"), (other, b"another")):
            with open(path, "wb") as f:
                f.write(data)
        cases = [
            # name, --binary, more arguments, the helper's bytes in the bundle (None: none), refusal
            ("the one beside --binary", program, [], b"the helper beside", None),
            ("the one --helper names", program, ["--helper", other], b"another", None),
            ("none beside --binary", alone, [], None, None),
            ("a --helper that is not there", program, ["--helper", other + ".missing"], None,
             f"no quorbel-install at {other}.missing"),
        ]
        for name, program_path, extra, helper, error in cases:
            with self.subTest(name):
                self.setUp()
                done = run("--version", "0.2.0", "--binary", program_path, "--secret-key", keys["old"]["secret"],
                           "--base-url", url("files/x/"), "--out", self.out, *extra)
                if error:
                    self.assert_refused(done, error)
                    continue
                self.assertEqual(done.returncode, 0, done.stderr)
                with tarfile.open(os.path.join(self.out, ARCHIVE)) as tar:
                    names = tar.getnames()
                    listed = tar.extractfile("QuorBel/.bundle-release").read().decode().splitlines()
                    self.assertEqual("QuorBel/quorbel-install" in names, helper is not None)
                    self.assertEqual("path quorbel-install" in listed, helper is not None)
                    if helper is not None:
                        member = tar.getmember("QuorBel/quorbel-install")
                        self.assertEqual(member.mode & 0o777, 0o755)
                        self.assertEqual(tar.extractfile(member).read(), helper)

    def test_signing_keys_must_include_one_the_binary_trusts(self):
        cases = [
            # name, signers, (pubkey, additionalPubkeys) of the binary, --public-key, refusal (None: made)
            ("only a key the binary does not trust", ["stranger"], ("old", []), [],
             "the release would strand its own next update"),
            ("the new key alone, which the binary trusts as an additional key", ["new"], ("old", ["new"]), [], None),
            ("a key it does not trust beside one it trusts", ["stranger", "old"], ("old", []), [], None),
            ("a public key that no signature verifies with", ["old"], ("old", []), ["new"],
             f"no signature of the release verifies with --public-key {keys['new']['public']}"),
            ("the same key twice", ["old", "old"], ("old", []), [], "is given twice"),
        ]
        for name, signers, trusts, public, error in cases:
            with self.subTest(name):
                self.setUp()
                extra = [a for key in public for a in ("--public-key", keys[key]["public"])]
                done = release(self.out, signers, trusts, *extra, folder="x")
                if error:
                    self.assert_refused(done, error)
                else:
                    self.assertEqual(done.returncode, 0, done.stderr)
                    entry = load(os.path.join(self.out, "latest.json"))["platforms"][PLATFORM]
                    signed = [base64.b64decode(s).decode().splitlines()[1] for s in
                              [entry["signature"]] + entry.get("signatures", [])]
                    ids = [base64.b64decode(line)[2:10][::-1].hex().upper() for line in signed]
                    self.assertEqual(ids, [keys[k]["id"] for k in signers])

    def test_refuses_an_unreadable_additional_key(self):
        arguments = ["--version", "0.2.0", "--binary", binary(raw_additional=["bm90IGEga2V5"]), "--secret-key",
                     keys["old"]["secret"], "--base-url", url("files/x/"), "--out", self.out]
        self.assert_refused(run(*arguments), "the additionalPubkeys[0] compiled into")

    def test_critical_and_rollout_members(self):
        start = "2027-01-01T00:00:00Z"
        cases = [
            # name, arguments, the members written between pub_date and platforms, or a piece of the refusal
            ("an ordinary release", [], {}),
            ("critical", ["--critical"], {"critical": True}),
            ("a schedule", ["--rollout", "0:10,24:50,72:100", "--rollout-start", start],
             {"rollout": {"start": start, "steps": [{"hours": 0, "percent": 10}, {"hours": 24, "percent": 50},
                                                    {"hours": 72, "percent": 100}]}}),
            ("fractions, spaces and an offset", ["--rollout", "0.5:12.5, 48:100", "--rollout-start",
                                                 "2027-01-01T08:00:00+02:00"],
             {"rollout": {"start": "2027-01-01T08:00:00+02:00",
                          "steps": [{"hours": 0.5, "percent": 12.5}, {"hours": 48, "percent": 100}]}}),
            ("a step after no time", ["--rollout", "1:0"], {"rollout": {"start": "NOW", "steps": [{"hours": 1, "percent": 0}]}}),
            ("hours that do not increase", ["--rollout", "0:10,0:20"], "does not come after the step before it"),
            ("hours that go back", ["--rollout", "24:10,12:20"], "does not come after the step before it"),
            ("a share that shrinks", ["--rollout", "0:50,24:40"], "is below the step before it"),
            ("a share over 100", ["--rollout", "0:101"], "is not a number from 0 to 100"),
            ("negative hours", ["--rollout=-1:10"], "is not HOURS:PERCENT"),
            ("not a number", ["--rollout", "nan:10"], "is not HOURS:PERCENT"),
            ("infinity", ["--rollout", "0:inf"], "is not HOURS:PERCENT"),
            ("an exponent", ["--rollout", "1e3:10"], "is not HOURS:PERCENT"),
            ("no steps", ["--rollout", ""], "is not HOURS:PERCENT"),
            ("a trailing comma", ["--rollout", "0:10,"], "is not HOURS:PERCENT"),
            ("hours without a share", ["--rollout", "24"], "is not HOURS:PERCENT"),
            ("a start that is no date", ["--rollout", "0:10", "--rollout-start", "2024-02-30T10:00:00Z"],
             "is not an RFC 3339 date-time"),
            ("a start without a schedule", ["--rollout-start", start], "--rollout-start needs --rollout"),
            ("critical with a schedule", ["--critical", "--rollout", "0:10"], "--critical and --rollout together"),
        ]
        for name, extra, expected in cases:
            with self.subTest(name):
                self.setUp()
                before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
                done = release(self.out, ["old"], ("old", []), *extra, folder="x")
                if isinstance(expected, str):
                    self.assert_refused(done, expected)
                    continue
                self.assertEqual(done.returncode, 0, done.stderr)
                manifest = load(os.path.join(self.out, "latest.json"))
                if expected.get("rollout", {}).get("start") == "NOW":
                    written = datetime.datetime.fromisoformat(manifest["rollout"]["start"].replace("Z", "+00:00"))
                    self.assertLessEqual(abs((written - before).total_seconds()), 60)
                    expected["rollout"]["start"] = manifest["rollout"]["start"]
                self.assertEqual(list(manifest), ["version", "notes", "pub_date", *expected, "platforms"])
                self.assertEqual({k: manifest[k] for k in expected}, expected)


DELTA = f"QuorBel-0.2.0-{PLATFORM}-from-0.1.10.delta"


class Deltas(unittest.TestCase):
    def setUp(self):
        self.out = tempfile.mkdtemp(dir=work, prefix="out-")
        os.rmdir(self.out)

    def test_a_delta_from_an_earlier_release_is_listed_signed_and_makes_the_new_bundle(self):
        folder = os.path.join(docroot, "delta")
        entry = load(os.path.join(folder, "latest.json"))["platforms"][PLATFORM]
        listed = entry["deltas"]["0.1.10"]
        path = os.path.join(folder, DELTA)
        self.assertEqual(list(entry["deltas"]), ["0.1.10"])
        self.assertEqual(list(listed), ["url", "signature", "signatures", "size"])
        self.assertEqual(listed["url"], url(f"files/delta/{DELTA}"))
        self.assertEqual(listed["size"], os.path.getsize(path))
        # Signed with both keys, each signature the file beside the delta, the comment naming both releases.
        files = {"old": path + ".minisig", "new": f"{path}.{keys['new']['id']}.minisig"}
        for name, text in (("old", listed["signature"]), ("new", listed["signatures"][0])):
            with open(files[name], "rb") as f:
                self.assertEqual(base64.b64decode(text), f.read(), name)
            self.assertEqual(minisign_verify(keys[name]["public"], path, files[name]),
                             f"QuorBel 0.2.0 {PLATFORM} 0.1.10")
        archive_size = os.path.getsize(os.path.join(folder, ARCHIVE))
        self.assertIn(f"delta from 0.1.10: {DELTA}, {listed['size']} bytes, "
                      f"{100 * listed['size'] / archive_size:.1f} % of the full archive", delta_release["stdout"])

        listing, payload = read_delta(path)
        self.assertEqual({k: listing[k] for k in ("app", "from", "to", "platform", "mode")},
                         {"app": "QuorBel", "from": "0.1.10", "to": "0.2.0", "platform": PLATFORM, "mode": 0o755})
        entries = {e["path"]: e for e in listing["entries"]}
        cases = [
            # path, what the list holds for it
            ("assets/big.bin", {"type": "file", "op": "patch"}),
            ("assets/same.txt", {"type": "file", "op": "keep", "mode": 0o644}),
            ("assets/run.sh", {"type": "file", "op": "keep", "mode": 0o755}),  # the same bytes, now a program
            ("assets/new.txt", {"type": "file", "op": "add"}),
            ("assets/tiny.txt", {"type": "file", "op": "add"}),  # a patch of one byte is not smaller
            ("assets/empty", {"type": "file", "op": "add", "size": 0}),
            ("assets/folder", {"type": "file", "op": "add"}),  # a folder before
            ("assets/kind", {"type": "dir", "mode": 0o755}),  # a file before
            ("assets/link", {"type": "link", "target": "big.bin"}),
            ("quorbel", {"type": "file", "op": "patch", "mode": 0o755}),
            (".bundle-identifier", {"type": "file", "op": "keep"}),
        ]
        for name, expected in cases:
            with self.subTest(name):
                self.assertEqual({k: entries[name].get(k) for k in expected}, expected)
        self.assertEqual(sorted(listing["removed"]), ["assets/folder/inner.txt", "assets/gone.txt"])
        self.assertLess(entries["assets/big.bin"]["length"], 3000)
        self.assertLess(len(payload), os.path.getsize(os.path.join(folder, ARCHIVE)) / 4)
        for entry in listing["entries"]:
            parent = entry["path"].rpartition("/")[0]
            self.assertTrue(not parent or entries[parent]["type"] == "dir" and
                            listing["entries"].index(entries[parent]) < listing["entries"].index(entry), entry)

        # Applied to the earlier bundle, by this test's own reading and by the tool's check, it makes what the
        # full archive unpacks to, byte for byte, with every mode and link.
        scratch = tempfile.mkdtemp(dir=work)
        earlier = unpacked(os.path.join(docroot, "earlier", f"QuorBel-0.1.10-{PLATFORM}.tar.gz"),
                           os.path.join(scratch, "earlier"))
        new = unpacked(os.path.join(folder, ARCHIVE), os.path.join(scratch, "new"))
        self.assertEqual(tree(apply_delta(path, earlier, os.path.join(scratch, "applied"))), tree(new))
        tool = load_tool()
        old_files, new_files, check = (os.path.join(scratch, n) for n in ("old-files", "new-files", "check"))
        for made in (old_files, new_files, check):
            os.mkdir(made)
        old_bundle = tool.read_bundle_archive(os.path.join(docroot, "earlier", f"QuorBel-0.1.10-{PLATFORM}.tar.gz"),
                                              old_files)
        new_bundle = tool.read_bundle_archive(os.path.join(folder, ARCHIVE), new_files)
        header = {"app": "QuorBel", "from": "0.1.10", "to": "0.2.0", "platform": PLATFORM}
        tool.check_delta(path, header, old_bundle, new_bundle, check)

    def test_the_check_refuses_a_delta_that_does_not_make_the_new_bundle(self):
        """The tool's check before a delta is listed: each fault in a delta file that the tool could write makes
        it refuse."""
        tool = load_tool()
        scratch = tempfile.mkdtemp(dir=work)
        old_files, new_files = os.path.join(scratch, "old"), os.path.join(scratch, "new")
        os.mkdir(old_files)
        os.mkdir(new_files)
        old = tool.read_bundle_archive(os.path.join(docroot, "earlier", f"QuorBel-0.1.10-{PLATFORM}.tar.gz"),
                                       old_files)
        new = tool.read_bundle_archive(os.path.join(docroot, "delta", ARCHIVE), new_files)
        header = {"app": "QuorBel", "from": "0.1.10", "to": "0.2.0", "platform": PLATFORM}
        good, payload = read_delta(os.path.join(docroot, "delta", DELTA))

        def entry(listing, path):
            return next(e for e in listing["entries"] if e["path"] == path)

        def flip_frame_byte(listing, payload):
            at = entry(listing, "assets/big.bin")
            middle = at["offset"] + at["length"] // 2
            return listing, payload[:middle] + bytes([payload[middle] ^ 1]) + payload[middle + 1:]

        def edit(change):
            def mutate(listing, payload):
                change(listing)
                return listing, payload
            return mutate

        cases = [
            # name, change to the good delta, a piece of the refusal
            ("a mode that differs", edit(lambda l: entry(l, "assets/run.sh").update(mode=0o644)),
             "'assets/run.sh' other than the new bundle"),
            ("the bundle folder's mode", edit(lambda l: l.update(mode=0o700)), "the bundle folder another mode"),
            ("a link's target", edit(lambda l: entry(l, "assets/link").update(target="same.txt")),
             "'assets/link' other than"),
            ("a path left out", edit(lambda l: l["entries"].remove(entry(l, "assets/new.txt"))),
             "missing: assets/new.txt"),
            ("a path besides", edit(lambda l: l["entries"].append({"path": "extra", "type": "dir", "mode": 0o755})),
             "extra: extra"),
            ("a removed path not listed", edit(lambda l: l["removed"].pop()), "`removed`"),
            ("a patch whose bytes are damaged", flip_frame_byte, "'assets/big.bin'"),
            ("a result hash that is not the file's",
             edit(lambda l: entry(l, "assets/new.txt").update(sha256="0" * 64)), "'assets/new.txt' comes out other"),
            ("a kept file that changed", edit(lambda l: entry(l, "assets/big.bin").update(
                op="keep", sourceSize=entry(l, "assets/big.bin")["size"],
                sourceSha256=entry(l, "assets/big.bin")["sha256"])), "'assets/big.bin' is not in the earlier bundle"),
            ("a patch from another source", edit(lambda l: entry(l, "quorbel").update(sourceSha256="1" * 64)),
             "'quorbel' is not in the earlier bundle"),
            ("a folder after what it holds", edit(lambda l: l["entries"].sort(key=lambda e: e["type"] == "dir")),
             "before, or without, the folder"),
            ("a path that leaves the bundle", edit(lambda l: entry(l, "assets/new.txt").update(path="../new.txt")),
             "leaves the bundle"),
            ("set-id bits", edit(lambda l: entry(l, "quorbel").update(mode=0o4755)), "more than permission bits"),
            ("a frame past the payload", edit(lambda l: entry(l, "assets/new.txt").update(offset=len(payload))),
             "outside the payload"),
            ("another earlier release", edit(lambda l: l.update({"from": "0.1.9"})), "`from` is '0.1.9'"),
        ]
        for name, mutate, error in cases:
            with self.subTest(name):
                listing, changed = mutate(json.loads(json.dumps(good)), payload)
                case = tempfile.mkdtemp(dir=scratch)
                write_delta(os.path.join(case, "delta"), listing, changed)
                with self.assertRaises(tool.DeltaProblem) as raised:
                    tool.check_delta(os.path.join(case, "delta"), header, old, new, case)
                self.assertIn(error, str(raised.exception))

    def test_a_delta_that_fails_the_check_is_not_published(self):
        tool = load_tool()
        make = tool.make_delta

        def damaged(path, *arguments):
            make(path, *arguments)
            with open(path, "r+b") as f:
                f.seek(-10, os.SEEK_END)
                byte = f.read(1)
                f.seek(-10, os.SEEK_END)
                f.write(bytes([byte[0] ^ 0xFF]))

        tool.make_delta = damaged
        arguments = ["--version", "0.2.0", "--binary", binary(), "--secret-key", keys["old"]["secret"],
                     "--base-url", url("files/x/"), "--out", self.out, "--include", assets("0.2.0-damaged"),
                     "--delta-from", os.path.join(docroot, "earlier")]
        error = io.StringIO()
        with contextlib.redirect_stderr(error), contextlib.redirect_stdout(io.StringIO()), \
                unittest.mock.patch.object(sys, "argv", [TOOL, *arguments]):
            with self.assertRaises(SystemExit) as exited:
                tool.release_main()
        self.assertEqual(exited.exception.code, 1)
        self.assertIn("the delta from 0.1.10 fails its check and is not published", error.getvalue())
        self.assertEqual(os.listdir(self.out), [], "a refused release leaves no files")

    def test_refuses_a_delta_from_what_is_not_an_earlier_signed_release(self):
        earlier = os.path.join(docroot, "earlier")
        earlier_archive = f"QuorBel-0.1.10-{PLATFORM}.tar.gz"

        def copy_of_earlier(change):
            folder = tempfile.mkdtemp(dir=work)
            shutil.copytree(earlier, folder, dirs_exist_ok=True)
            change(folder)
            return folder

        def tampered(folder):
            """The earlier bundle with one byte of its program changed, packed again under the same name."""
            bundle = unpacked(os.path.join(folder, earlier_archive), os.path.join(folder, "unpacked"))
            with open(os.path.join(bundle, "quorbel"), "r+b") as f:
                f.write(b"\x7fELG")
            with tarfile.open(os.path.join(folder, earlier_archive), "w:gz") as tar:
                tar.add(bundle, arcname="QuorBel")
            shutil.rmtree(os.path.dirname(bundle))

        def signed_by_stranger(folder):
            made = release(folder, ["stranger"], ("stranger", ()), version="0.1.10", folder="x")
            assert made.returncode == 0, made.stderr

        def manifest(change):
            def mutate(folder):
                path = os.path.join(folder, "latest.json")
                text = load(path)
                change(text)
                with open(path, "w") as f:
                    f.write(dump(text))
            return mutate

        cases = [
            # name, --delta-from folders, a piece of the refusal
            ("an earlier bundle tampered with", [copy_of_earlier(tampered)], "its archive does not verify as "
             f"'QuorBel 0.1.10 {PLATFORM}' with any key that"),
            ("an earlier release signed by a key the build does not trust", [copy_of_earlier(signed_by_stranger)],
             "its archive does not verify as"),
            ("an earlier manifest relabelled", [copy_of_earlier(manifest(lambda m: m.update(version="0.1.11")))],
             "its archive does not verify as 'QuorBel 0.1.11"),
            ("a folder without a release", [tempfile.mkdtemp(dir=work)], "give the output folder of an earlier run"),
            ("no entry for the platform", [copy_of_earlier(manifest(lambda m: m.update(
                platforms={"windows-x86_64": m["platforms"][PLATFORM]})))], f"no entry with `url` and `signature` "
             f"for the platform {PLATFORM}"),
            ("an archive that is not there", [copy_of_earlier(lambda f: os.remove(os.path.join(f, earlier_archive)))],
             f"'{earlier_archive}', is not in the folder"),
            ("an archive name that leaves the folder", [copy_of_earlier(manifest(lambda m: m["platforms"][PLATFORM]
                                                                                 .update(url=url("files/..%2F..%2Fx"))))],
             "is not in the folder"),
            ("the same release", [os.path.join(docroot, "good")], "holds 0.2.0, which is not earlier than 0.2.0"),
            ("a later release", [copy_of_earlier(manifest(lambda m: m.update(version="0.10.0")))],
             "holds 0.10.0, which is not earlier than 0.2.0"),
            ("the same earlier release twice", [earlier, copy_of_earlier(lambda f: None)],
             "a delta from 0.1.10 is asked for twice"),
        ]
        for name, folders, error in cases:
            with self.subTest(name):
                self.setUp()
                extra = [a for folder in folders for a in ("--delta-from", folder)]
                done = release(self.out, ["old"], ("old", ()), "--include", assets(f"0.2.0-{name}"), *extra,
                               folder="x")
                self.assertNotEqual(done.returncode, 0, done.stdout)
                self.assertIn(error, done.stderr)
                self.assertFalse(os.path.exists(self.out) and os.listdir(self.out), "a refused release leaves no files")


def publish_copy(name):
    """A copy of the good release in its own served folder, its manifest's URLs pointing there."""
    folder = os.path.join(docroot, name)
    shutil.copytree(os.path.join(docroot, "good"), folder)
    path = os.path.join(folder, "latest.json")
    with open(path) as f:
        text = f.read().replace("/files/good/", f"/files/{name}/")
    with open(path, "w") as f:
        f.write(text)
    return folder


def sign(key, path, comment):
    signature = path + ".sig-" + key
    subprocess.run(["minisign", "-S", "-s", keys[key]["secret"], "-m", path, "-x", signature, "-t", comment],
                   stdout=subprocess.DEVNULL, check=True)
    with open(signature, "rb") as f:
        return base64.b64encode(f.read()).decode()


def add_delta(folder, manifest, change_after_signing=False, size_offset=0, comment=None):
    """Bytes that are no delta as a delta from 0.1.10, signed by the old key, in the platform entry."""
    path = os.path.join(folder, "from-0.1.10.delta")
    with open(path, "wb") as f:
        f.write(b"delta bytes " * 100)
    signature = sign("old", path, comment or f"QuorBel 0.2.0 {PLATFORM} 0.1.10")
    if change_after_signing:
        with open(path, "ab") as f:
            f.write(b"!")
    manifest["platforms"][PLATFORM]["deltas"] = {
        "0.1.10": {"url": url(f"files/{os.path.basename(folder)}/from-0.1.10.delta"), "signature": signature,
                   "size": os.path.getsize(path) + size_offset}}


class Verify(unittest.TestCase):
    cases_made = 0

    def verify(self, name, *extra, given=("old",)):
        arguments = ["verify", url(f"files/{name}/latest.json"), "--ca", ports["CA"], *extra]
        for key in given:
            arguments += ["--public-key", keys[key]["public"]]
        return run(*arguments)

    def case(self, mutate):
        """A served copy of the good release changed by mutate(folder, manifest), which may return the manifest's
        new text instead of changing it; its name."""
        Verify.cases_made += 1
        name = f"case{Verify.cases_made}"
        folder = publish_copy(name)
        manifest = load(os.path.join(folder, "latest.json"))
        text = mutate(folder, manifest)
        with open(os.path.join(folder, "latest.json"), "w") as f:
            f.write(text if isinstance(text, str) else dump(manifest))
        return name

    def test_passes_a_release_signed_by_two_keys_with_either_key_given(self):
        for given in (["old"], ["new"], ["old", "new"]):
            with self.subTest(given=given):
                done = self.verify("good", given=given)
                self.assertEqual(done.returncode, 0, done.stderr)
                lines = done.stdout.splitlines()
                self.assertEqual(len(lines), 2, done.stdout)
                self.assertTrue(lines[0].startswith(f"ok {PLATFORM}: {url('files/good/' + ARCHIVE)}: "), lines[0])
                self.assertIn("signed by key id " + ", ".join(keys[k]["id"] for k in given), lines[0])
                self.assertIn("bundle app.quorbel.desktop 0.2.0", lines[0])

    def test_passes_deltas_signed_for_the_release(self):
        size = os.path.getsize(os.path.join(docroot, "delta", DELTA))
        for key in ("old", "new"):
            with self.subTest(key=key):
                done = self.verify("delta", given=[key])
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(f"ok {PLATFORM} delta 0.1.10: {url(f'files/delta/{DELTA}')}: {size} bytes, signed by "
                              f"key id {keys[key]['id']} ", done.stdout)
                self.assertIn("entries make the archive's bundle", done.stdout)
                self.assertIn("2 archive(s) verified", done.stdout)

    def test_refuses_what_a_client_would_not_take_or_what_differs(self):
        entry = lambda manifest: manifest["platforms"][PLATFORM]

        def rebuilt(folder, manifest):
            # Its size written too, so that the signature is what tells it apart.
            shutil.copyfile(os.path.join(work, "rebuilt", ARCHIVE), os.path.join(folder, ARCHIVE))
            entry(manifest)["size"] = os.path.getsize(os.path.join(folder, ARCHIVE))

        def signed_by_stranger(folder, manifest):
            entry(manifest)["signature"] = sign("stranger", os.path.join(folder, ARCHIVE), f"QuorBel 0.2.0 {PLATFORM}")
            del entry(manifest)["signatures"]

        def resigned(comment):
            def mutate(folder, manifest):
                entry(manifest)["signature"] = sign("old", os.path.join(folder, ARCHIVE), comment)
            return mutate

        def member(path, value):
            def mutate(folder, manifest):
                target = manifest
                for key in path[:-1]:
                    target = target[key]
                target[path[-1]] = value(target.get(path[-1])) if callable(value) else value
            return mutate

        def archive_url(route):
            return member(["platforms", PLATFORM, "url"], lambda old: route(old.split("/files/", 1)[1]))

        def raw_manifest(text):
            return lambda folder, manifest: text

        def delta_release(edit=None):
            """The release with a delta, served from the case's folder; `edit` changes the delta's list, which
            is then signed again with the old key as the tool signs it."""
            def mutate(folder, manifest):
                for name in os.listdir(os.path.join(docroot, "delta")):
                    shutil.copyfile(os.path.join(docroot, "delta", name), os.path.join(folder, name))
                with open(os.path.join(folder, "latest.json")) as f:
                    served = json.loads(f.read().replace("/files/delta/", f"/files/{os.path.basename(folder)}/"))
                if edit:
                    path = os.path.join(folder, DELTA)
                    listing, payload = read_delta(path)
                    edit(listing)
                    write_delta(path, listing, payload)
                    listed = served["platforms"][PLATFORM]["deltas"]["0.1.10"]
                    listed["signature"] = sign("old", path, f"QuorBel 0.2.0 {PLATFORM} 0.1.10")
                    listed["size"] = os.path.getsize(path)
                    del listed["signatures"]
                return dump(served)
            return mutate

        def list_entry(listing, path):
            return next(e for e in listing["entries"] if e["path"] == path)

        cases = [
            # name, change to the good release, keys given, a piece of the refusal
            ("an archive replaced after signing", rebuilt, ["old"], "does not verify with"),
            ("an archive replaced after signing, checked with the other key", rebuilt, ["new"], "does not verify with"),
            ("a signature by a key not given", lambda f, m: None, ["stranger"], "no signature is by a given key"),
            ("an archive re-signed by another key", signed_by_stranger, ["old", "new"], "no signature is by a given key"),
            ("a manifest pointing at a missing file", lambda f, m: os.remove(os.path.join(f, ARCHIVE)), ["old"],
             "the server answered 404"),
            ("a trusted comment naming another version", resigned(f"QuorBel 0.1.9 {PLATFORM}"), ["old"],
             "has the trusted comment 'QuorBel 0.1.9 linux-x86_64', not 'QuorBel 0.2.0 linux-x86_64'"),
            ("a trusted comment of another form", resigned("signed by hand"), ["old"], "has the trusted comment"),
            ("an unpackedSize that is not the bundle's", member(["platforms", PLATFORM, "unpackedSize"],
                                                                lambda v: v + 4096), ["old"], "`unpackedSize` is"),
            ("a size that is not the archive's", member(["platforms", PLATFORM, "size"], 1), ["old"], "`size` is 1"),
            ("a signature that is no minisign signature", member(["platforms", PLATFORM, "signature"], "bm90"),
             ["old"], "is not base64 of a minisign signature"),
            ("a rollout whose share shrinks", member(["rollout"], {"start": "2027-01-01T00:00:00Z", "steps": [
                {"hours": 0, "percent": 50}, {"hours": 1, "percent": 10}]}), ["old"], "is below the step before it"),
            ("a rollout without steps", member(["rollout"], {"start": "2027-01-01T00:00:00Z", "steps": []}), ["old"],
             "`rollout.steps` is not a non-empty array"),
            ("a rollout halted with a string", member(["rollout"], {"start": "2027-01-01T00:00:00Z", "steps": [
                {"hours": 0, "percent": 50}], "halted": "yes"}), ["old"], "`rollout.halted`"),
            ("critical that is not a boolean", member(["critical"], "yes"), ["old"], "`critical`"),
            ("an archive over plain http", archive_url(lambda rest: f"http://127.0.0.1:{ports['PLAIN']}/files/{rest}"),
             ["old"], "is not an absolute https URL"),
            ("a redirect to plain http", archive_url(lambda rest: url(f"to-plain/files/{rest}")), ["old"],
             "which a client refuses"),
            ("a download that breaks off", archive_url(lambda rest: url(f"drop/{rest}")), ["old"],
             "the download broke off after"),
            ("a redirect loop", archive_url(lambda rest: url("cycle/A")), ["old"], "redirects more than 10 times"),
            ("a delta changed after signing", lambda f, m: add_delta(f, m, change_after_signing=True), ["old"],
             "does not verify with"),
            ("a delta of another size", lambda f, m: add_delta(f, m, size_offset=1), ["old"], "`size` is 1201"),
            ("a delta signed for another platform", lambda f, m: add_delta(f, m, comment="QuorBel 0.2.0 windows-x86_64"),
             ["old"], "has the trusted comment"),
            ("a delta signed with words after the four", lambda f, m: add_delta(f, m, comment=f"QuorBel 0.2.0 {PLATFORM} "
                                                                                     "0.1.10 extra"),
             ["old"], f"not 'QuorBel 0.2.0 {PLATFORM} 0.1.10'"),
            ("a delta signed in an older form", lambda f, m: add_delta(f, m, comment=f"QuorBel 0.2.0 {PLATFORM} from "
                                                                              "0.1.10"),
             ["old"], f"has the trusted comment 'QuorBel 0.2.0 {PLATFORM} from 0.1.10'"),
            ("a delta signed for another earlier release", lambda f, m: add_delta(f, m, comment=f"QuorBel 0.2.0 "
                                                                                          f"{PLATFORM} 0.1.9"),
             ["old"], "has the trusted comment"),
            ("a delta that is no delta", lambda f, m: add_delta(f, m), ["old"], "is not a delta a client can apply"),
            ("a delta whose list is for another earlier release", delta_release(lambda l: l.update({"from": "0.1.9"})),
             ["old"], "its list's `from` is '0.1.9', not '0.1.10'"),
            ("a delta whose list makes a file with another mode",
             delta_release(lambda l: list_entry(l, "assets/run.sh").update(mode=0o644)), ["old"],
             "its list makes 'assets/run.sh' other than the bundle of"),
            ("a delta whose list lacks a path",
             delta_release(lambda l: l["entries"].remove(list_entry(l, "assets/new.txt"))), ["old"],
             "lacks: assets/new.txt"),
            ("a delta whose list gives a file other bytes",
             delta_release(lambda l: list_entry(l, "assets/new.txt").update(sha256="0" * 64)), ["old"],
             "its list makes 'assets/new.txt' other than"),
            ("a manifest that is no JSON", raw_manifest("{"), ["old"], "is not a manifest"),
            ("a member given twice", raw_manifest('{"version": "0.2.0", "version": "0.3.0", "platforms": {}}'),
             ["old"], "appears twice"),
        ]
        for name, mutate, given, error in cases:
            with self.subTest(name):
                case = self.case(mutate)
                done = self.verify(case, given=given)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertEqual(done.stdout, "")
                self.assertIn(error, done.stderr)
                self.assertTrue(done.stderr.startswith("release verify: https://127.0.0.1:"), done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)

    def test_plain_http_only_when_allowed(self):
        plain = f"http://127.0.0.1:{ports['PLAIN']}/files/good/latest.json"
        for extra, status, output in (([], 1, "is not an absolute https URL (--allow-http admits plain http)"),
                                      (["--allow-http"], 0, f"QuorBel 0.2.0 at {plain}: 1 archive(s) verified")):
            with self.subTest(extra=extra):
                done = run("verify", plain, "--ca", ports["CA"], "--public-key", keys["old"]["public"], *extra)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(output, done.stdout + done.stderr)

    def test_refuses_a_bundle_of_another_application(self):
        done = self.verify("good", "--identifier", "org.example.other")
        self.assertEqual(done.returncode, 1)
        self.assertIn(f"{url('files/good/' + ARCHIVE)}: its bundle's .bundle-identifier names 'app.quorbel.desktop', "
                      "not 'org.example.other'", done.stderr)


class RolloutEditor(unittest.TestCase):
    """The editor changes the rollout member and leaves every other byte of the manifest as it was."""

    def manifest(self, rollout=None, critical=None):
        """The good release's manifest with odd members beside the usual ones, written as the tool writes."""
        manifest = load(os.path.join(docroot, "good", "latest.json"))
        result = {}
        for key, value in manifest.items():
            if key == "platforms":
                if critical is not None:
                    result["critical"] = critical
                if rollout is not None:
                    result["rollout"] = rollout
                result["x-extra"] = {"float": 1.0, "text": "\u00e9\u2603", "list": [1, 2.5, None, True]}
            result[key] = value
        return result

    def edit(self, manifest, *action):
        path = os.path.join(tempfile.mkdtemp(dir=work), "latest.json")
        with open(path, "w") as f:
            f.write(manifest if isinstance(manifest, str) else dump(manifest))
        return run("rollout", path, *action), path

    def test_edits_only_the_rollout(self):
        start = "2027-01-01T00:00:00Z"
        schedule = {"start": start, "steps": [{"hours": 0, "percent": 10}, {"hours": 24, "percent": 50}]}
        halted = dict(schedule, halted=True)
        cases = [
            # name, rollout before (None: none), action, rollout after ("NOW": the time of the edit)
            ("a share replaces the schedule", schedule, ["--percent", "25"],
             {"start": start, "steps": [{"hours": 0, "percent": 25}]}),
            ("a lower share", schedule, ["--percent", "5"], {"start": start, "steps": [{"hours": 0, "percent": 5}]}),
            ("a fraction keeps a halt", halted, ["--percent", "12.5"],
             {"start": start, "steps": [{"hours": 0, "percent": 12.5}], "halted": True}),
            ("a share for a release without rollout", None, ["--percent", "100"],
             {"start": "NOW", "steps": [{"hours": 0, "percent": 100}]}),
            ("a halt", schedule, ["--halt"], dict(schedule, halted=True)),
            ("a halt in place of halted: false", dict(schedule, halted=False), ["--halt"], halted),
            ("a halt of a release without rollout", None, ["--halt"],
             {"start": "NOW", "steps": [{"hours": 0, "percent": 100}], "halted": True}),
            ("a resume", halted, ["--resume"], dict(schedule, halted=False)),
            ("a resume of a release that is not halted", schedule, ["--resume"], schedule),
        ]
        for name, before, action, after in cases:
            with self.subTest(name):
                for critical in (None, True):
                    manifest = self.manifest(before and json.loads(json.dumps(before)), critical)
                    done, path = self.edit(manifest, *action)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    with open(path) as f:
                        text = f.read()
                    edited = json.loads(text)
                    expected_rollout = dict(after)
                    if after["start"] == "NOW":
                        written = datetime.datetime.fromisoformat(edited["rollout"]["start"].replace("Z", "+00:00"))
                        now = datetime.datetime.now(datetime.timezone.utc)
                        self.assertLessEqual(abs((written - now).total_seconds()), 60)
                        expected_rollout["start"] = edited["rollout"]["start"]
                    # In its place; a new member goes last.
                    manifest["rollout"] = expected_rollout
                    self.assertEqual(text, dump(manifest))
                    self.assertEqual(list(edited["rollout"]), list(expected_rollout))

    def test_refuses_and_leaves_the_file_as_it_was(self):
        shrinking = {"start": "2027-01-01T00:00:00Z", "steps": [{"hours": 0, "percent": 50},
                                                               {"hours": 1, "percent": 10}]}
        cases = [
            # name, manifest (a text, or a rollout for the usual one), action, a piece of the refusal
            ("a share over 100", None, ["--percent", "101"], "--percent 101 is not a number from 0 to 100"),
            ("a negative share", None, ["--percent=-5"], "is not a number from 0 to 100"),
            ("a share that is no number", None, ["--percent", "ten"], "is not a number from 0 to 100"),
            ("a share that is not finite", None, ["--percent", "nan"], "is not a number from 0 to 100"),
            ("a malformed rollout to build on", shrinking, ["--percent", "20"], "fix it by hand first"),
            ("a malformed rollout to halt", shrinking, ["--halt"], "fix it by hand first"),
            ("two actions", None, ["--percent", "20", "--halt"], "not allowed with argument"),
            ("no action", None, [], "one of the arguments"),
            ("no JSON", "{", ["--halt"], "is not a manifest"),
            ("a member given twice", '{"rollout": {}, "rollout": {}}\n', ["--halt"], "appears twice"),
            ("no object", "[]\n", ["--halt"], "not a JSON object"),
            ("a number no reader holds", '{"x": 1e400}\n', ["--halt"], "is too large"),
        ]
        for name, manifest, action, error in cases:
            with self.subTest(name):
                text = manifest if isinstance(manifest, str) else dump(self.manifest(manifest))
                done, path = self.edit(text, *action)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(error, done.stderr)
                with open(path) as f:
                    self.assertEqual(f.read(), text)
                self.assertEqual(os.listdir(os.path.dirname(path)), ["latest.json"])

    def test_an_edited_manifest_verifies(self):
        name = "edited"
        folder = publish_copy(name)
        path = os.path.join(folder, "latest.json")
        for action, state in ((["--percent", "30"], "30% now"), (["--halt"], "halted")):
            with self.subTest(action=action):
                done = run("rollout", path, *action)
                self.assertEqual(done.returncode, 0, done.stderr)
                done = run("verify", url(f"files/{name}/latest.json"), "--ca", ports["CA"], "--public-key",
                           keys["new"]["public"])
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(state, done.stdout.splitlines()[-1])


if __name__ == "__main__":
    unittest.main()
