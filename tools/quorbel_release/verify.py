"""`tools/release verify`: a published release downloaded and checked as a client takes it: the manifest, every
archive and delta it lists, their signatures, sizes and bundles, and its rollout."""
import argparse
import datetime
import json
import os
import shutil
import sys
import tempfile
import time

from .bundle import BUNDLE_MARKER, RELEASE_FILE, inspect_bundle
from .common import REPOSITORY, Mismatch, fail, shown
from .delta import DeltaProblem, read_bundle_archive, read_delta_file
from .fetch import ARCHIVE_BYTES, CHECK_SECONDS, MANIFEST_BYTES, Fetcher
from .manifest import (MANIFEST_DEPTH, MANIFEST_VALUES, check_manifest, check_url, count_json_values,
                       nests_deeper_than, parse_manifest_text, rollout_share)
from .signed import MEMBER, WARNING_DAYS, blanked, find_signature_member, manifest_comment
from .signing import Signatures, read_public_key
from .versions import bare_version, parse_rfc3339

# What --help says first.
DESCRIPTION = ("Downloads a published latest.json and every archive it lists as a client would, and checks signatures, "
               "trusted comments, sizes, the bundles and the rollout, and the manifest's own signature, sequence "
               "and expiry (a warning when it expires within 7 days). Exits non-zero with the first mismatch, on an "
               "expired manifest, and on an unsigned one unless --allow-unsigned.")


def verify_main(argv):
    parser = argparse.ArgumentParser(prog="tools/release verify", description=DESCRIPTION)
    parser.add_argument("url", help="the published latest.json, e.g. https://updates.example.com/latest.json")
    parser.add_argument("--public-key", action="append", required=True,
                        help="a minisign public-key file that the installed copies trust (may be given several "
                             "times); the first stands for their primary key (pubkey), the only one whose "
                             "signature copies take for a manifest that carries `withdrawn`")
    parser.add_argument("--allow-unsigned", action="store_true",
                        help="check a manifest without `manifestSignature` too (copies configured \"required\", "
                             "and every copy that has once accepted a signed manifest, refuse it)")
    parser.add_argument("--ca", help="a PEM file of certificate authorities to trust besides the system's (tests)")
    parser.add_argument("--allow-http", action="store_true",
                        help="accept plain http (only for clients configured for insecure transport)")
    defaults = repository_configuration()
    parser.add_argument("--app-name", default=defaults.get("appName", "QuorBel"),
                        help="the application's name in trusted comments (default: %(default)s)")
    parser.add_argument("--identifier", default=defaults.get("identifier", "app.quorbel.desktop"),
                        help="the identifier a bundle's marker must name (default: %(default)s)")
    args = parser.parse_args(argv)
    if shutil.which("minisign") is None:
        fail("minisign is not installed")
    keys = {}
    for path in args.public_key:
        keys.setdefault(read_public_key(path), path)
    try:
        check_url(args.url, "the URL", args.allow_http)
        with tempfile.TemporaryDirectory() as work:
            lines = verify_release(args, keys, work)
    except Mismatch as mismatch:
        print(f"release verify: {mismatch}", file=sys.stderr)
        sys.exit(1)
    for line in lines:
        print(line)


def repository_configuration():
    """The repository's config/quorbel.json, for the defaults of the name and the identifier; {} without one."""
    try:
        with open(os.path.join(REPOSITORY, "config", "quorbel.json")) as f:
            config = json.load(f)
        return config if isinstance(config, dict) else {}
    except (OSError, ValueError):
        return {}


def verify_release(args, keys, work):
    fetcher = Fetcher(args.ca, args.allow_http)
    body = bytearray()
    fetcher.get(args.url, MANIFEST_BYTES, "the manifest", body.extend, time.monotonic() + CHECK_SECONDS)
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError:
        raise Mismatch(args.url, "is not UTF-8 text")
    if nests_deeper_than(text, MANIFEST_DEPTH):
        raise Mismatch(args.url, f"nests deeper than {MANIFEST_DEPTH} levels, which a client refuses")
    if count_json_values(text) > MANIFEST_VALUES:
        raise Mismatch(args.url, f"holds more than {MANIFEST_VALUES} values, which a client refuses")
    try:
        manifest = parse_manifest_text(text)
        member = find_signature_member(bytes(body))
    except ValueError as error:
        raise Mismatch(args.url, f"is not a manifest: {shown(error)}")
    version = check_manifest(manifest, args.url, args.allow_http)
    signatures = Signatures(keys, work)
    said = check_manifest_signature(args, bytes(body), manifest, member, signatures, work)
    lines = []
    downloads = 0

    def download(url, what):
        nonlocal downloads
        downloads += 1
        path = os.path.join(work, f"download-{downloads}")
        with open(path, "wb") as f:
            size = fetcher.get(url, ARCHIVE_BYTES, what, f.write)
        return path, size

    def signed(verified, unchecked):
        text = "signed by key id " + ", ".join(verified)
        return text + (f" (and {', '.join(unchecked)}, not checked: no such key given)" if unchecked else "")

    for platform_key, entry in manifest["platforms"].items():
        url = entry["url"]
        path, size = download(url, "the update archive")
        if "size" in entry and entry["size"] != size:
            raise Mismatch(url, f"`size` is {entry['size']} in the manifest, but the server sent {size} bytes")
        expected = f"{args.app_name} {bare_version(version)} {platform_key}"

        def exact(comment):
            words = comment.split(" ")
            return (len(words) == 3 and words[0] == args.app_name and bare_version(words[1]) == bare_version(version)
                    and words[2] == platform_key)

        texts = [("signature", entry["signature"])]
        texts += [(f"signatures[{i}]", text) for i, text in enumerate(entry.get("signatures", []))]
        verified, unchecked = signatures.check(url, path, texts, exact, expected)
        taken = check_bundle(path, url, entry, args.identifier, version, platform_key)
        lines.append(f"ok {platform_key}: {url}: {size} bytes, {signed(verified, unchecked)}, bundle "
                     f"{args.identifier} {bare_version(version)}, unpacks to {taken} bytes")
        deltas = entry.get("deltas", {})
        bundle = None
        if deltas:
            try:
                bundle = read_bundle_archive(path)
            except DeltaProblem as problem:
                raise Mismatch(url, str(problem))
        for name, delta in deltas.items():
            delta_url = delta["url"]
            path, size = download(delta_url, "the delta")
            if delta["size"] != size:
                raise Mismatch(delta_url, f"`size` is {delta['size']} in the manifest, but the server sent {size} bytes")
            delta_comment = f"{expected} {name}"

            def names_delta(comment):
                # Exactly four words: a client applies a delta only to the release that its signature names.
                words = comment.split(" ")
                return (len(words) == 4 and words[0] == args.app_name and words[2] == platform_key
                        and bare_version(words[1]) == bare_version(version) and words[3] == name)

            texts = [("signature", delta["signature"])]
            texts += [(f"signatures[{i}]", text) for i, text in enumerate(delta.get("signatures", []))]
            verified, unchecked = signatures.check(delta_url, path, texts, names_delta, delta_comment)
            entries = check_delta_list(path, delta_url, url, bundle, {
                "app": args.app_name, "from": name, "to": bare_version(version), "platform": platform_key})
            lines.append(f"ok {platform_key} delta {shown(name)}: {delta_url}: {size} bytes, "
                         f"{signed(verified, unchecked)}, {entries} entries make the archive's bundle")
    state = "critical (offered to every copy at once)" if manifest.get("critical") else "not critical"
    rollout = manifest.get("rollout")
    if rollout is not None:
        share = rollout_share(rollout, datetime.datetime.now(datetime.timezone.utc))
        state += f"; rollout from {rollout['start']}: " + ("halted" if rollout.get("halted") else f"{share}% now")
    for index, item in enumerate(manifest.get("withdrawn", [])):
        # What a copy running the withdrawn release downloads to go back: that release's own signed archive.
        to = bare_version(item["to"])
        for platform_key, entry in item["platforms"].items():
            url = entry["url"]
            path, size = download(url, "the archive of a release gone back to")
            if "size" in entry and entry["size"] != size:
                raise Mismatch(url, f"`size` is {entry['size']} in the manifest, but the server sent {size} bytes")
            expected = f"{args.app_name} {to} {platform_key}"
            texts = [(f"withdrawn[{index}] signature", entry["signature"])]
            texts += [(f"withdrawn[{index}] signatures[{i}]", text)
                      for i, text in enumerate(entry.get("signatures", []))]
            verified, unchecked = signatures.check(url, path, texts, lambda comment: comment == expected, expected)
            check_bundle(path, url, entry, args.identifier, to, platform_key)
            lines.append(f"ok withdrawn {shown(item['version'])} back to {to} {platform_key}: {url}: {size} bytes, "
                         f"{signed(verified, unchecked)}")
    lines.append(f"{args.app_name} {version} at {args.url}: {downloads} archive(s) verified; {state}; {said}")
    return lines


def check_manifest_signature(args, data, manifest, member, signatures, work):
    """The manifest's own signature as a copy checks it: over the bytes with the array written as [], by a given
    key, naming the manifest's sequence; and its expiry. Returns what it found, in words."""
    if member is None:
        if not args.allow_unsigned:
            raise Mismatch(args.url, f"is not signed (no `{MEMBER}`): copies configured \"required\", and every copy "
                           "that has once accepted a signed manifest, refuse it; sign it with tools/release refresh, "
                           "or give --allow-unsigned")
        return "the manifest is not signed"
    sequence, expires = manifest.get("sequence"), manifest.get("expires")
    if sequence is None:
        raise Mismatch(args.url, f"has a `{MEMBER}` but no `sequence`, which the signature must name; copies "
                       "refuse it")
    if expires is None:
        raise Mismatch(args.url, f"has a `{MEMBER}` but no `expires`")
    texts = manifest[MEMBER]
    if not isinstance(texts, list) or not texts or not all(isinstance(text, str) for text in texts):
        raise Mismatch(args.url, f"its `{MEMBER}` is not a non-empty array of strings")
    path = os.path.join(work, "manifest-signed.json")
    with open(path, "wb") as f:
        f.write(blanked(data, member))
    expected = manifest_comment(args.app_name, sequence)
    verified, unchecked = signatures.check(args.url, path, [(f"{MEMBER}[{i}]", t) for i, t in enumerate(texts)],
                                           lambda comment: comment == expected, expected)
    primary = next(iter(signatures.keys))
    if manifest.get("withdrawn") and primary not in verified:
        raise Mismatch(args.url, f"carries `withdrawn`, which copies take only with a signature by their primary key "
                       f"(pubkey); none verifies with the first --public-key (key id {primary})")
    now = datetime.datetime.now(datetime.timezone.utc)
    until = parse_rfc3339(expires)
    shown_expiry = until.astimezone(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    if until <= now:
        raise Mismatch(args.url, f"expired on {shown_expiry}: copies no longer take its word that nothing is newer "
                       "(tools/release refresh signs it again with a later expiry)")
    if until - now < datetime.timedelta(days=WARNING_DAYS):
        left = until - now
        print(f"release verify: warning: {args.url} expires on {shown_expiry}, in {left.days} days "
              f"{left.seconds // 3600} hours; run tools/release refresh and upload it", file=sys.stderr)
    said = f"manifest sequence {sequence}, signed by key id {', '.join(verified)}"
    if unchecked:
        said += f" (and {', '.join(unchecked)}, not checked: no such key given)"
    return said + f", expires {shown_expiry}"


def check_bundle(path, url, entry, identifier, version, platform_key):
    """The bundle of a downloaded archive against what the manifest offers; the bytes it takes unpacked."""
    marker, release, paths, taken = inspect_bundle(path, url)
    named = marker.decode("utf-8", errors="replace").rstrip("\r\n ")
    if named != identifier:
        raise Mismatch(url, f"its bundle's {BUNDLE_MARKER} names {shown(named)!r}, not {identifier!r}; an installed "
                       "copy would not take it for a bundle of this application")
    offered = (identifier, bare_version(version), platform_key)
    found = (release["identifier"], release["version"], release["platform"])
    if found != offered:
        raise Mismatch(url, f"its bundle's {RELEASE_FILE} says {shown(' '.join(found))}, but the manifest offers "
                       f"it as {' '.join(offered)}; a client would refuse to install it")
    listed = set(release["paths"])
    if listed != paths:
        missing, extra = sorted(paths - listed), sorted(listed - paths)
        raise Mismatch(url, f"its {RELEASE_FILE} does not list the bundle's paths"
                       + (f"; not listed: {', '.join(map(shown, missing[:5]))}" if missing else "")
                       + (f"; listed but absent: {', '.join(map(shown, extra[:5]))}" if extra else "")
                       + "; the next update would refuse to replace the folder")
    if "unpackedSize" in entry and entry["unpackedSize"] != taken:
        raise Mismatch(url, f"`unpackedSize` is {entry['unpackedSize']} in the manifest, but the bundle takes "
                       f"{taken} bytes (4 KiB blocks)")
    return taken


def check_delta_list(path, url, archive_url, bundle, header):
    """A delta's list as a client reads it before applying it: well formed, naming the releases its signature
    names, and describing exactly the bundle of the full archive (every path, type, mode, size, SHA-256 and link
    target), so that a copy that takes the delta ends with what a copy that takes the archive has. Returns the
    count of its entries."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        listing, _ = read_delta_file(memoryview(data))
    except DeltaProblem as problem:
        raise Mismatch(url, f"is not a delta a client can apply: {problem}")
    for name, value in header.items():
        if listing[name] != value:
            raise Mismatch(url, f"its list's `{name}` is {shown(listing[name])!r}, not {shown(value)!r}; a client "
                           "refuses it and downloads the full archive")
    mode, nodes = bundle
    if listing["mode"] != mode:
        raise Mismatch(url, f"its list gives the bundle folder the mode {listing['mode']:o}, but the full archive "
                       f"{mode:o}")
    described = {entry["path"]: entry for entry in listing["entries"]}
    if set(described) != set(nodes):
        missing, extra = sorted(set(nodes) - set(described)), sorted(set(described) - set(nodes))
        raise Mismatch(url, f"its list does not make the bundle of {shown(archive_url)}"
                       + (f"; lacks: {', '.join(map(shown, missing[:5]))}" if missing else "")
                       + (f"; has besides: {', '.join(map(shown, extra[:5]))}" if extra else ""))
    for name, entry in described.items():
        node = nodes[name]
        same = entry["type"] == node.kind
        if same and node.kind == "link":
            same = entry["target"] == node.target
        elif same:
            same = entry["mode"] == node.mode
            if node.kind == "file":
                same = same and (entry["size"], entry["sha256"]) == (node.size, node.sha256)
        if not same:
            raise Mismatch(url, f"its list makes {shown(name)!r} other than the bundle of {shown(archive_url)} has "
                           "it")
    return len(described)
