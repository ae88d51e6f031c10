"""tools/release as a publisher uses it: releases signed with several keys, the staged rollout and critical members
it writes, `verify` against a release served over HTTPS (the tests' server, https_server.py, with a test CA), and
the `rollout` editor. Real minisign keys and the real tool throughout."""

import base64
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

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


def release(out, signers, trusts=("old", ()), *extra, folder=None):
    """Runs the tool: a release into `out` signed by `signers` of a binary that trusts `trusts`."""
    arguments = ["--version", "0.2.0", "--binary", binary(trusts[0], trusts[1]),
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


def tearDownModule():
    if server:
        server.terminate()
        server.wait()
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
        self.assertEqual(list(entry), ["signature", "signatures", "url", "unpackedSize"])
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
    """A delta from 0.1.10, signed by the old key, in the platform entry."""
    path = os.path.join(folder, "from-0.1.10.delta")
    with open(path, "wb") as f:
        f.write(b"delta bytes " * 100)
    signature = sign("old", path, comment or f"QuorBel 0.2.0 {PLATFORM} from 0.1.10")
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
        name = self.case(lambda folder, manifest: add_delta(folder, manifest))
        done = self.verify(name)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"ok {PLATFORM} delta 0.1.10: {url(f'files/{name}/from-0.1.10.delta')}: 1200 bytes",
                      done.stdout)

    def test_refuses_what_a_client_would_not_take_or_what_differs(self):
        entry = lambda manifest: manifest["platforms"][PLATFORM]

        def rebuilt(folder, manifest):
            shutil.copyfile(os.path.join(work, "rebuilt", ARCHIVE), os.path.join(folder, ARCHIVE))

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
