"""`tools/release verify` against releases served over HTTPS by the tests' server: releases signed by two keys and
with deltas pass with either key, and each thing a client would not take, or that differs from what was signed,
is refused with one line that says where."""

import base64
import datetime
import json
import os
import shutil
import tarfile
import tempfile
import unittest

import harness
from harness import (ARCHIVE, DELTA, PLATFORM, dump, keys, load, ports, publish_copy, read_delta, run, sign,
                     sign_manifest, unpacked, url, write_delta)


def setUpModule():
    harness.set_up()


def tearDownModule():
    harness.tear_down()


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

    def case(self, mutate, signers=("old",)):
        """A served copy of the good release changed by mutate(folder, manifest), which may return the manifest's
        new text instead of changing it; its name. A changed manifest is signed again by `signers`, as its
        publisher would, so that what is refused is the change itself."""
        Verify.cases_made += 1
        name = f"case{Verify.cases_made}"
        folder = publish_copy(name)
        manifest = load(os.path.join(folder, "latest.json"))
        text = mutate(folder, manifest)
        with open(os.path.join(folder, "latest.json"), "w") as f:
            f.write(text if isinstance(text, str) else sign_manifest(manifest, signers))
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
        size = os.path.getsize(os.path.join(harness.docroot, "delta", DELTA))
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
            shutil.copyfile(os.path.join(harness.work, "rebuilt", ARCHIVE), os.path.join(folder, ARCHIVE))
            entry(manifest)["size"] = os.path.getsize(os.path.join(folder, ARCHIVE))

        def signed_by_stranger(folder, manifest):
            entry(manifest)["signature"] = sign("stranger", os.path.join(folder, ARCHIVE), f"QuorBel 0.2.0 {PLATFORM}")
            del entry(manifest)["signatures"]

        def bundle_of_another_platform(folder, manifest):
            """The archive packed again with its release file naming another platform, and signed as this
            platform's release: a key holder signing the wrong build."""
            archive = os.path.join(folder, ARCHIVE)
            bundle = unpacked(archive, tempfile.mkdtemp(dir=harness.work))
            path = os.path.join(bundle, ".bundle-release")
            with open(path) as f:
                text = f.read()
            assert f"\nplatform {PLATFORM}\n" in text, text
            with open(path, "w") as f:
                f.write(text.replace(f"\nplatform {PLATFORM}\n", "\nplatform windows-x86_64\n"))
            with tarfile.open(archive, "w:gz") as tar:
                tar.add(bundle, arcname="QuorBel")
            entry(manifest)["signature"] = sign("old", archive, f"QuorBel 0.2.0 {PLATFORM}")
            del entry(manifest)["signatures"]
            entry(manifest)["size"] = os.path.getsize(archive)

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
                for name in os.listdir(os.path.join(harness.docroot, "delta")):
                    shutil.copyfile(os.path.join(harness.docroot, "delta", name), os.path.join(folder, name))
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
                return sign_manifest(served, ["old"])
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
            ("an archive whose bundle is another platform's", bundle_of_another_platform, ["old"],
             f"its bundle's .bundle-release says app.quorbel.desktop 0.2.0 windows-x86_64, but the manifest offers "
             f"it as app.quorbel.desktop 0.2.0 {PLATFORM}"),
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
                case = self.case(mutate, given)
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

class ManifestSignature(unittest.TestCase):
    """The manifest's own signature as verify checks it: the bytes the tool signed pass, a byte changed anywhere,
    a stripped, replayed, expired, untrusted or oversized signature does not."""
    made = 0

    def base(self):
        """A served copy of the good release, halted and signed again by the tool with both keys: its folder's
        name and its manifest's path."""
        ManifestSignature.made += 1
        name = f"signed{ManifestSignature.made}"
        path = os.path.join(publish_copy(name), "latest.json")
        done = run("rollout", path, "--halt", "--secret-key", keys["old"]["secret"], "--secret-key",
                   keys["new"]["secret"])
        assert done.returncode == 0, done.stderr
        return name, path

    def test_cases(self):
        def replace(old, new):
            def change(text, manifest):
                assert old in text, (old, text)
                return text.replace(old, new, 1)
            return change

        def resigned(**options):
            return lambda text, manifest: sign_manifest(manifest, options.pop("signers", ["old"]), **options)

        def member(value):
            def change(text, manifest):
                return text[:text.rindex("[", 0, text.rindex('"manifestSignature"') + 40)] + value + "\n}\n"
            return change

        def signature_changed(text, manifest):
            """A byte of the global signature in the first signature file, the rest of the string as it was."""
            first = manifest["manifestSignature"][0]
            lines = base64.b64decode(first).decode().split("\n")
            lines[3] = ("B" if lines[3][0] != "B" else "C") + lines[3][1:]
            return text.replace(first, base64.b64encode("\n".join(lines).encode()).decode())

        def withdrawn(signers, to=None):
            def change(text, manifest):
                path = os.path.join(tempfile.mkdtemp(dir=harness.work), "latest.json")
                with open(path, "w") as f:
                    f.write(text)
                arguments = ["withdraw", path, "--version", "0.2.0", "--to-release",
                             os.path.join(harness.docroot, "earlier"), "--reason", "it loses settings"]
                for signer in signers:
                    arguments += ["--secret-key", keys[signer]["secret"]]
                done = run(*arguments)
                assert done.returncode == 0, done.stderr
                if to is None:
                    with open(path) as f:
                        return f.read()
                edited = load(path)
                edited["withdrawn"][0]["to"] = to
                return sign_manifest(edited, signers, sequence=edited["sequence"])
            return change

        soon = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=3)).strftime(
            "%Y-%m-%dT%H:%M:%SZ")
        cases = [
            # name, change to the signed manifest's text (text, manifest) -> text, more arguments, the exit
            # status, a piece of its output (stderr for a refusal or a warning, else the last line)
            ("as the tool signed it", lambda t, m: t, [], 0, "halted; manifest sequence "),
            ("halted lifted", replace('"halted": true', '"halted": false'), [], 1, "does not verify with"),
            ("a byte of the notes", replace('"notes": ""', '"notes": "!"'), [], 1, "does not verify with"),
            ("a byte of a URL", replace(".tar.gz", ".tar.gZ"), [], 1, "does not verify with"),
            ("a size", lambda t, m: t.replace(f'"size": {m["platforms"][PLATFORM]["size"]}',
                                              f'"size": {m["platforms"][PLATFORM]["size"] - 1}'), [], 1,
             "does not verify with"),
            ("a space before the first member", replace("{", "{ "), [], 1, "does not verify with"),
            ("the line end after the member", lambda t, m: t.rstrip("\n"), [], 1, "does not verify with"),
            ("the signature member itself", signature_changed, [], 1, "does not verify with"),
            ("the member removed", lambda t, m: dump({k: v for k, v in m.items() if k != "manifestSignature"}), [],
             1, "is not signed (no `manifestSignature`)"),
            ("the member removed, unsigned allowed",
             lambda t, m: dump({k: v for k, v in m.items() if k != "manifestSignature"}), ["--allow-unsigned"], 0,
             "; the manifest is not signed"),
            ("a lower sequence named by the signature", resigned(sequence=1000, comment="QuorBel manifest 999"), [],
             1, "has the trusted comment 'QuorBel manifest 999', not 'QuorBel manifest 1000'"),
            ("another application's manifest", resigned(comment="Other manifest 1000"), [], 1,
             "has the trusted comment 'Other manifest 1000'"),
            ("signed by a key not given", resigned(signers=["stranger"]), [], 1, "no signature is by a given key"),
            ("expired", resigned(expires="2020-01-01T00:00:00Z"), [], 1, "expired on 2020-01-01 00:00 UTC"),
            ("expiring within 7 days", resigned(expires=soon), [], 0, f"warning: {{url}} expires on {soon[:10]}"),
            ("no sequence", resigned(sequence=None, comment="QuorBel manifest 1"), [], 1, "but no `sequence`"),
            ("no expiry", resigned(expires=None), [], 1, "but no `expires`"),
            ("a sequence that is no integer", resigned(sequence=1.5), [], 1, "`sequence` 1.5 is not an integer"),
            ("a sequence past 2^53 - 1", resigned(sequence=2**53), [], 1, "is not an integer from 0 to 2^53 - 1"),
            ("an expiry that is no date", resigned(expires="soon"), [], 1, "`expires` \"soon\" is not an RFC 3339"),
            ("a second member earlier", replace("{", '{"manifestSignature": [], '), [], 1, "appears twice"),
            ("a member after it", lambda t, m: t.rstrip().rstrip("}") + ', "x": 1}\n', [], 1,
             "is not the last one"),
            ("an empty member", member("[]"), [], 1, "is not a non-empty array of strings"),
            ("a member of numbers", member("[1, 2]"), [], 1, "is not a non-empty array of strings"),
            ("a deep member", member("[" * 100 + "]" * 100), [], 1, "nests deeper than 64 levels"),
            ("a huge member", member("[" + ", ".join(['"x"'] * 6000) + "]"), [], 1, "holds more than 5000 values"),
            # Its expiry within 7 days is said, as any.
            ("withdrawn, signed by the primary key", withdrawn(["old"]), [], 0, "warning: {url} expires on"),
            ("withdrawn, signed only by an additional key", withdrawn(["new"]), [], 1,
             f"carries `withdrawn`, which copies take only with a signature by their primary key (pubkey); none "
             f"verifies with the first --public-key (key id {keys['old']['id']})"),
            ("withdrawn, going to a newer release", withdrawn(["old"], to="0.3.0"), [], 1,
             "`to` 0.3.0 is not earlier than 0.2.0"),
        ]
        for name, change, extra, status, piece in cases:
            with self.subTest(name):
                folder, path = self.base()
                with open(path) as f:
                    text = f.read()
                with open(path, "w") as f:
                    f.write(change(text, json.loads(text)))
                served = url(f"files/{folder}/latest.json")
                done = run("verify", served, "--ca", ports["CA"], "--public-key", keys["old"]["public"],
                           "--public-key", keys["new"]["public"], *extra)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                piece = piece.replace("{url}", served)
                if status:
                    self.assertEqual(done.stdout, "")
                    self.assertTrue(done.stderr.startswith(f"release verify: {served}"), done.stderr)
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                    self.assertIn(piece, done.stderr)
                elif "warning" in piece:
                    self.assertIn(piece, done.stderr)
                else:
                    self.assertEqual(done.stderr, "")
                    self.assertIn(piece, done.stdout.splitlines()[-1])

    def test_a_withdrawal_checks_the_release_gone_back_to(self):
        """verify downloads the archive that copies running the withdrawn release go back to, as they would."""
        folder, path = self.base()
        done = run("withdraw", path, "--version", "0.2.0", "--to-release", os.path.join(harness.docroot, "earlier"),
                   "--reason", "r", "--secret-key", keys["old"]["secret"])
        self.assertEqual(done.returncode, 0, done.stderr)
        done = run("verify", url(f"files/{folder}/latest.json"), "--ca", ports["CA"], "--public-key",
                   keys["old"]["public"])
        self.assertEqual(done.returncode, 0, done.stderr)
        earlier = load(os.path.join(harness.docroot, "earlier", "latest.json"))["platforms"][PLATFORM]["url"]
        self.assertIn(f"ok withdrawn 0.2.0 back to 0.1.10 {PLATFORM}: {earlier}: ", done.stdout)
        self.assertIn(f"signed by key id {keys['old']['id']}", done.stdout)
        self.assertIn("2 archive(s) verified", done.stdout)


if __name__ == "__main__":
    unittest.main()
