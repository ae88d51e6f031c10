"""`tools/release critical`, `refresh` and `withdraw`: edits of a local latest.json that are signed again, every
other member kept."""
import argparse
import os

from .common import Mismatch, fail, shown
from .manifest import check_signed_file, parse_manifest_text
from .signed import add_signing_options, read_manifest_file, write_edited
from .signing import compiled_in_keys, embedded_configuration
from .versions import SEMVER, bare_version, compare_versions

# What a person reads of a reason in the question a copy asks; a line of it, not a page.
REASON_CHARACTERS = 500


def critical_main(argv):
    parser = argparse.ArgumentParser(
        prog="tools/release critical",
        description="Marks the release of a local copy of latest.json critical (offered to every copy at once, "
                    "whatever the rollout; a halt still stops it) or not, and signs it again.")
    parser.add_argument("manifest", help="the local copy of the published latest.json")
    parser.add_argument("state", choices=["on", "off"], help="on: critical; off: an ordinary release")
    add_signing_options(parser, "edited")
    args = parser.parse_args(argv)
    _, manifest, member = read_manifest_file(args.manifest)
    if args.state == "on":
        manifest["critical"] = True
    else:
        # Written as the release writes an ordinary one: without the member.
        manifest.pop("critical", None)
    said = write_edited(args.manifest, manifest, member, args)
    note = ("; its rollout no longer applies (a halt still stops it)"
            if args.state == "on" and isinstance(manifest.get("rollout"), dict) else "")
    print(f"{args.manifest}: {'critical' if args.state == 'on' else 'not critical'}{note}; {said}; upload it to "
          "publish the change")


def refresh_main(argv):
    parser = argparse.ArgumentParser(
        prog="tools/release refresh",
        description="Signs a local copy of latest.json again, unchanged but for a raised sequence and a new "
                    "expiry, so that copies go on taking its word that nothing is newer (run it from cron well "
                    "before the expiry, then upload the file).")
    parser.add_argument("manifest", help="the local copy of the published latest.json")
    add_signing_options(parser, "refreshed")
    args = parser.parse_args(argv)
    if not args.secret_key:
        fail("refresh needs --secret-key: it signs the manifest again")
    _, manifest, member = read_manifest_file(args.manifest)
    said = write_edited(args.manifest, manifest, member, args)
    print(f"{args.manifest}: {said}; upload it to publish the change")


def to_release(folder, allow_http):
    """The version and the platform entries (url, signature, signatures, size, unpackedSize) of the release that
    the tool wrote into `folder`, in the manifest's own form."""
    where = f"--to-release {folder}"
    path = os.path.join(folder, "latest.json")
    try:
        with open(path, encoding="utf-8") as f:
            manifest = parse_manifest_text(f.read())
    except OSError as error:
        fail(f"{where}: {path}: {error.strerror}; give the output folder of an earlier run of tools/release")
    except (UnicodeDecodeError, ValueError) as error:
        fail(f"{where}: latest.json is not a manifest: {shown(error)}")
    version = manifest.get("version") if isinstance(manifest, dict) else None
    if not isinstance(version, str) or not SEMVER.fullmatch(bare_version(version)):
        fail(f"{where}: latest.json has no semantic `version`")
    platforms = manifest.get("platforms")
    if not isinstance(platforms, dict) or not platforms:
        fail(f"{where}: latest.json has no `platforms` entry")
    entries = {}
    for key, entry in platforms.items():
        try:
            check_signed_file(entry, f"{where} platforms.{key}", allow_http)
        except Mismatch as mismatch:
            fail(str(mismatch))
        # The archive's entry only: deltas lead to that release from others, not back to it.
        entries[key] = {member: entry[member] for member in ("url", "signature", "signatures", "size", "unpackedSize")
                        if member in entry}
    return bare_version(version), entries


def primary_key_of(binary):
    """The key id of the `pubkey` compiled into a build: the only key whose signature copies take for a
    withdrawal."""
    if not os.path.isfile(binary):
        fail(f"no executable at {binary}")
    config = embedded_configuration(binary)
    if config is None:
        fail(f"{binary} holds no compiled-in configuration; is it a QuorBel build?")
    return compiled_in_keys(config, binary)[0][0]


def withdraw_main(argv):
    parser = argparse.ArgumentParser(
        prog="tools/release withdraw",
        description="Lists a release as withdrawn in a local copy of latest.json, with the release that copies "
                    "running it go back to (their question names the reason), and signs it again. Copies take "
                    "it only when it is signed by their primary key (plugins.updater.pubkey): give that key as "
                    "the first --secret-key. Such a manifest expires within 7 days unless --expires says "
                    "otherwise.")
    parser.add_argument("manifest", help="the local copy of the published latest.json")
    parser.add_argument("--version", required=True, help="the release withdrawn, e.g. 0.2.0")
    parser.add_argument("--to-release", required=True, metavar="DIR",
                        help="the output folder of the release to go back to (its latest.json), e.g. dist/0.1.10")
    parser.add_argument("--reason", required=True, help="why, in one line that copies show in their question")
    parser.add_argument("--binary", help="a build that trusts the copies' keys: the withdrawal is refused unless "
                                         "its pubkey signs it")
    parser.add_argument("--allow-http", action="store_true",
                        help="accept plain http URLs in the release to go back to")
    add_signing_options(parser, "edited")
    args = parser.parse_args(argv)
    if not args.secret_key:
        fail("withdraw needs --secret-key (the primary key first): copies take a withdrawal only from a manifest "
             "that their primary key signed")
    if not SEMVER.fullmatch(bare_version(args.version)):
        fail(f"--version {args.version} is not a semantic version")
    withdrawn_version = bare_version(args.version)
    reason = args.reason.strip()
    if not reason or len(reason) > REASON_CHARACTERS or not all(c.isprintable() for c in reason):
        fail(f"--reason must be one line of 1 to {REASON_CHARACTERS} printable characters; copies show it in "
             "their question")
    primary = primary_key_of(args.binary) if args.binary else None
    to_version, entries = to_release(args.to_release, args.allow_http)
    if compare_versions(to_version, withdrawn_version) >= 0:
        fail(f"--to-release {args.to_release} holds {to_version}, which is not earlier than {withdrawn_version}; "
             "a withdrawal sends copies back")
    _, manifest, member = read_manifest_file(args.manifest)
    listed = manifest.get("withdrawn", [])
    if not isinstance(listed, list) or not all(isinstance(item, dict) and isinstance(item.get("version"), str)
                                               for item in listed):
        fail(f"{args.manifest}: `withdrawn` is not an array of objects with a `version`; fix it by hand first")
    others = [item for item in listed if bare_version(item["version"]) != withdrawn_version]
    if any(bare_version(item["version"]) == to_version for item in others):
        fail(f"{args.manifest} lists {to_version} as withdrawn itself; copies cannot be sent back to it")
    manifest["withdrawn"] = others + [{"version": withdrawn_version, "to": to_version, "reason": reason,
                                       "platforms": entries}]
    said = write_edited(args.manifest, manifest, member, args, primary=primary)
    own = manifest.get("version")
    note = (f"; its own release {shown(own)} is withdrawn, so it offers nothing"
            if isinstance(own, str) and bare_version(own) == withdrawn_version else "")
    print(f"{args.manifest}: {withdrawn_version} withdrawn, copies running it asked to go back to {to_version} "
          f"({', '.join(map(shown, entries))}){note}; {said}; upload it to publish the change")
