"""The world the release tool's tests share: minisign keys, a stand-in for a build, the tests' HTTPS server
(tests/updater/https_server.py, with a test CA) serving releases made by the real tool, and readers of what it
writes. Each test file builds it once (set_up) and removes it after (tear_down)."""

import base64
import datetime
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
TOOL = os.path.join(ROOT, "tools", "release")
# The tool's package, for the cases that reach into a run of it; nothing is written beside its sources.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tools"))

PLATFORM = "linux-x86_64"
ARCHIVE = f"QuorBel-0.2.0-{PLATFORM}.tar.gz"
# The tool talks to 127.0.0.1 directly, as a client without a proxy would.
ENVIRONMENT = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}

work = None      # the temporary folder of the test file that runs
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


def utc(text):
    """An RFC 3339 date-time as the tool writes it ("...Z") as an aware datetime."""
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def load(path):
    with open(path) as f:
        return json.load(f)


def dump(manifest):
    return json.dumps(manifest, indent=2) + "\n"


def set_up():
    global work, server, docroot
    work = tempfile.mkdtemp(prefix="quorbel-release-tool-")
    for name in ("old", "new", "stranger"):
        make_key(name)
    fixtures = os.path.join(work, "fixtures")
    subprocess.run([os.path.join(ROOT, "tests", "fixtures", "make-test-fixtures.sh"), fixtures, "1"],
                   stdout=subprocess.DEVNULL, check=True)
    docroot = os.path.join(work, "docroot")
    os.makedirs(docroot)
    server = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "updater", "https_server.py"),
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


def tear_down():
    if server:
        server.terminate()
        server.wait()
        server.stdout.close()
    shutil.rmtree(work, ignore_errors=True)


def minisign_verify(public, path, signature):
    """The trusted comment of a signature that verifies, or None."""
    done = subprocess.run(["minisign", "-VQ", "-p", public, "-m", path, "-x", signature], capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else None



DELTA = f"QuorBel-0.2.0-{PLATFORM}-from-0.1.10.delta"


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


MEMBER = "manifestSignature"


def signed_bytes(text):
    """The bytes a manifest's signatures cover: its last member's array written as [] (the tests' own reading,
    for manifests whose last member is the signature)."""
    data = text.encode() if isinstance(text, str) else text
    member = data.rindex(b'"' + MEMBER.encode() + b'"')
    opening = data.index(b"[", member)
    closing = data.rindex(b"]")
    return data[:opening + 1] + data[closing:]


def sign_manifest(manifest, signers, sequence=1000, expires="2099-01-01T00:00:00Z", comment=None):
    """The text of `manifest` signed by the keys `signers` as the publisher signs it, with the given sequence
    and expiry (None leaves a member out) and by default the trusted comment that names the sequence."""
    body = {k: v for k, v in manifest.items() if k not in ("sequence", "expires", MEMBER)}
    if sequence is not None:
        body["sequence"] = sequence
    if expires is not None:
        body["expires"] = expires
    body[MEMBER] = []
    text = dump(body)
    path = os.path.join(tempfile.mkdtemp(dir=work), "latest.json")
    with open(path, "w") as f:
        f.write(text)
    texts = [sign(key, path, comment or f"QuorBel manifest {sequence}") for key in signers]
    at = text.rindex("[]")
    return text[:at + 1] + ", ".join(json.dumps(t) for t in texts) + text[at + 1:]

