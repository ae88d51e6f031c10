"""The release itself, `tools/release --version ...`: the bundle, its archive, a signature by each key, the deltas
from earlier releases and latest.json, after every check that keeps a client from being stranded."""
import argparse
import base64
import datetime
import json
import os
import platform
import re
import shutil
import subprocess
import tempfile
import urllib.parse

from .bundle import HELPER, lay_out, pack, unpacked_size
from .common import REPOSITORY, fail, shown
from .delta import DeltaProblem, check_delta, make_delta, read_bundle_archive
from .manifest import parse_manifest_text, parse_rollout_steps, rollout_problem, rollout_share
from .signed import expires_option, is_sequence, sign_manifest, write_beside
from .signing import check_earlier_signature, compiled_in_keys, embedded_configuration, read_public_key, sign
from .versions import SEMVER, bare_version, compare_versions, now_rfc3339, parse_rfc3339

# What --help says first: the whole tool.
DESCRIPTION = """Makes a signed update release of QuorBel, checks a published one, and steers its staged rollout.

    tools/release --version 0.2.0 --binary build/release/src/quorbel \\
        --secret-key ~/.minisign/quorbel.key --base-url https://updates.example.com/ --out dist/0.2.0
        [--secret-key SECOND_KEY ...] [--critical | --rollout 0:10,24:50,72:100 [--rollout-start DATE]]
        [--delta-from dist/0.1.10 ...] [--expires DATE]
    tools/release verify https://updates.example.com/latest.json --public-key quorbel.pub [--public-key ...]
        [--allow-unsigned]
    tools/release rollout dist/0.2.0/latest.json --percent 50 | --halt | --resume  --secret-key KEY ...
    tools/release critical dist/0.2.0/latest.json on | off  --secret-key KEY ...
    tools/release refresh dist/0.2.0/latest.json --secret-key KEY ... [--expires DATE]
    tools/release withdraw dist/0.2.0/latest.json --version 0.2.0 --to-release dist/0.1.10 --reason TEXT
        --secret-key PRIMARY_KEY ... [--binary build/release/src/quorbel]

The first form makes the bundle, its .tar.gz, a minisign signature by each secret key and latest.json, and with
--delta-from a signed delta from each earlier release, checked by applying it before it is listed; latest.json
is signed too, by every secret key, with a sequence that every signing raises and an expiry. `verify` downloads
a published latest.json and every archive it lists as a client would and checks them and the manifest's own
signature; `rollout` edits the rollout member of a local copy of latest.json, `critical` its critical flag,
`refresh` only its expiry, `withdraw` lists a release that copies go back from (signed by the primary key first:
copies take a withdrawal only from their pubkey), each signing it again. See docs/publishing.md for the whole
procedure.
"""


def default_platform_key():
    system = {"Linux": "linux", "Darwin": "darwin", "Windows": "windows"}.get(platform.system(), platform.system().lower())
    machine = {"amd64": "x86_64", "arm64": "aarch64"}.get(platform.machine().lower(), platform.machine())
    return f"{system}-{machine}"


def ignored_by_git(path):
    """Whether git ignores the path (a build folder, say), so that it cannot be committed by accident."""
    try:
        return subprocess.run(["git", "-C", REPOSITORY, "check-ignore", "-q", path]).returncode == 0
    except OSError:
        return False


def check_base_url(url, allow_http):
    parts = urllib.parse.urlsplit(url)
    schemes = ("https", "http") if allow_http else ("https",)
    if parts.scheme not in schemes or not parts.netloc:
        fail(f"--base-url {url} is not an absolute https URL; clients fetch the archive from it"
             + ("" if allow_http else " (--allow-http permits plain http for clients that allow insecure transport)"))
    if parts.query or parts.fragment:
        fail(f"--base-url {url} has a query or a fragment; the archive's name is appended to its path")


def earlier_release(folder, platform_key):
    """The version, archive and signatures (base64 texts) of the release that this tool wrote into `folder`."""
    where = f"--delta-from {folder}"
    try:
        with open(os.path.join(folder, "latest.json"), encoding="utf-8") as f:
            manifest = parse_manifest_text(f.read())
    except OSError as error:
        fail(f"{where}: {os.path.join(folder, 'latest.json')}: {error.strerror}; give the output folder of an "
             "earlier run of tools/release")
    except ValueError as error:
        fail(f"{where}: latest.json is not a manifest: {shown(error)}")
    version = manifest.get("version") if isinstance(manifest, dict) else None
    if not isinstance(version, str) or not SEMVER.fullmatch(bare_version(version)):
        fail(f"{where}: latest.json has no semantic `version`")
    platforms = manifest.get("platforms")
    entry = platforms.get(platform_key) if isinstance(platforms, dict) else None
    if not isinstance(entry, dict) or not isinstance(entry.get("url"), str) \
            or not isinstance(entry.get("signature"), str):
        fail(f"{where}: latest.json has no entry with `url` and `signature` for the platform {platform_key}")
    signatures = entry.get("signatures", [])
    if not isinstance(signatures, list) or not all(isinstance(s, str) for s in signatures):
        fail(f"{where}: latest.json's `signatures` is not an array of strings")
    # The archive lies beside latest.json under the last part of its URL; nothing else of the URL is used.
    name = urllib.parse.unquote(urllib.parse.urlsplit(entry["url"]).path.rpartition("/")[2])
    if name in ("", ".", "..") or "/" in name or "\0" in name or not os.path.isfile(os.path.join(folder, name)):
        fail(f"{where}: the archive that latest.json names, {shown(name)!r}, is not in the folder")
    return bare_version(version), os.path.join(folder, name), [entry["signature"]] + signatures


def sequence_in(folder):
    """The manifest sequence of the latest.json in `folder`, or None when it has none that can be read."""
    try:
        with open(os.path.join(folder, "latest.json"), encoding="utf-8") as f:
            manifest = parse_manifest_text(f.read())
    except (OSError, UnicodeDecodeError, ValueError):
        return None
    sequence = manifest.get("sequence") if isinstance(manifest, dict) else None
    return sequence if is_sequence(sequence) else None


# The archives and deltas this tool names: NAME-VERSION-PLATFORM.tar.gz and NAME-VERSION-PLATFORM-from-EARLIER.delta.
RELEASED_FILE = re.compile(r".+-(?:" + SEMVER.pattern + r")-.+\.(?:tar\.gz|delta)")


def held_release(folder):
    """What a release already in `folder` is, in words: its version, platforms, rollout and deltas, and the
    archives and deltas beside them. None when the folder is absent or holds neither a latest.json nor a file
    that this tool names."""
    if not os.path.lexists(folder):
        return None
    if not os.path.isdir(folder):
        fail(f"--out {folder} is not a folder")
    try:
        files = sorted(entry for entry in os.listdir(folder) if RELEASED_FILE.fullmatch(entry))
    except OSError as error:
        fail(f"--out {folder}: {error.strerror}")
    manifest_path = os.path.join(folder, "latest.json")
    if not os.path.lexists(manifest_path) and not files:
        return None
    parts = []
    try:
        with open(manifest_path, encoding="utf-8") as f:
            manifest = parse_manifest_text(f.read())
    except FileNotFoundError:
        manifest = None
        parts.append("no latest.json")
    except (OSError, UnicodeDecodeError, ValueError) as error:
        manifest = None
        reason = error.strerror if isinstance(error, OSError) and error.strerror else error
        parts.append(f"a latest.json that is not a readable manifest ({shown(reason)})")
    if manifest is not None:
        if not isinstance(manifest, dict):
            manifest = {}
        version = manifest.get("version")
        parts.append(f"version {shown(version)}" if isinstance(version, str) else "a latest.json without a version")
        platforms = manifest.get("platforms") if isinstance(manifest.get("platforms"), dict) else {}
        if platforms:
            parts.append("for " + ", ".join(map(shown, platforms)))
        if manifest.get("critical") is True:
            parts.append("critical")
        rollout = manifest.get("rollout")
        problem = rollout_problem(rollout) if rollout is not None else None
        if rollout is None:
            parts.append("no staged rollout (offered to every copy)")
        elif problem:
            parts.append(f"a malformed rollout ({problem})")
        elif rollout.get("halted"):
            parts.append("its rollout halted (offered to no copy that lacks it)")
        else:
            share = rollout_share(rollout, datetime.datetime.now(datetime.timezone.utc))
            parts.append(f"a staged rollout from {shown(rollout['start'])}, {share}% now")
        deltas = [shown(name) for entry in platforms.values() if isinstance(entry, dict)
                  and isinstance(entry.get("deltas"), dict) for name in entry["deltas"]]
        parts.append("deltas from " + ", ".join(deltas) if deltas else "no deltas")
    if files:
        parts.append("the files " + ", ".join(map(shown, files)))
    return "; ".join(parts)


def parse_arguments():
    """The arguments of the release itself, as --help lists them."""
    parser = argparse.ArgumentParser(description=DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", required=True, help="the version being published, e.g. 0.2.0")
    parser.add_argument("--binary", required=True, help="the built quorbel executable")
    parser.add_argument("--helper", help=f"the built {HELPER}, put beside the program (default: the one beside "
                                         "--binary, when there is one)")
    parser.add_argument("--secret-key", required=True, action="append",
                        help="a minisign secret key (keep it out of the repository); give it again for each more "
                             "key to sign with: the first signature goes into `signature`, the others into "
                             "`signatures`; each also signs latest.json itself (its `manifestSignature`)")
    parser.add_argument("--base-url", required=True, help="where the archive will be downloadable, e.g. https://updates.example.com/")
    parser.add_argument("--out", required=True, help="output folder for the archive, its signature and latest.json; "
                                                      "one that holds a release already is refused without --replace")
    parser.add_argument("--replace", action="store_true",
                        help="write over the release that --out holds: the archive, its signatures and latest.json "
                             "are made anew, listing only the deltas and the rollout that this run asks for. A "
                             "published archive must never change its bytes under the same URL: caches and mirrors "
                             "keep the old bytes, which the new signatures do not verify. So a replaced release that "
                             "was ever uploaded needs a new version or a new --base-url")
    parser.add_argument("--notes", default="", help="release notes shown by the update record")
    parser.add_argument("--pub-date", help="RFC 3339 publication time (default: now, UTC)")
    parser.add_argument("--platform", default=default_platform_key(), help="platform key (default: %(default)s)")
    parser.add_argument("--layout", choices=["portable", "macos"],
                        default="macos" if platform.system() == "Darwin" else "portable",
                        help="bundle layout (default: %(default)s)")
    parser.add_argument("--name", default="QuorBel", help="bundle name (default: %(default)s)")
    parser.add_argument("--executable-name", default="quorbel", help="program name in the bundle (default: %(default)s)")
    parser.add_argument("--identifier",
                        help="the application's identifier, written into the bundle's marker and Info.plist "
                             "(default: the one compiled into --binary)")
    parser.add_argument("--allow-http", action="store_true",
                        help="accept a plain http --base-url (only for clients configured for insecure transport)")
    parser.add_argument("--include", action="append", default=[], help="extra file or folder to put in the bundle")
    parser.add_argument("--public-key", action="append", default=[],
                        help="a minisign public key that installed copies trust: some signature of the release "
                             "must verify with it (may be given several times)")
    parser.add_argument("--critical", action="store_true",
                        help="a critical release: offered to every copy at once, whatever the rollout, and the "
                             "prompt says it is important")
    parser.add_argument("--rollout", metavar="STEPS",
                        help="staged rollout, HOURS:PERCENT after the start, e.g. 0:10,24:50,72:100")
    parser.add_argument("--rollout-start", metavar="DATE", help="RFC 3339 start of the rollout (default: now)")
    parser.add_argument("--expires", metavar="DATE",
                        help="RFC 3339 date-time after which copies no longer take the manifest's word that nothing "
                             "is newer (default: 30 days from now; a past date is allowed); `tools/release refresh` "
                             "signs it again with a later one")
    parser.add_argument("--delta-from", metavar="DIR", action="append", default=[],
                        help="the output folder of an earlier release (its .tar.gz and latest.json): also make a "
                             "delta that updates copies running that release, and list it (may be given several "
                             "times)")
    return parser.parse_args()


def release_main():
    args = parse_arguments()
    # A release written over in place changes the bytes of a published archive and drops what its manifest
    # says; uploaded, that would un-halt a halted release and unlist its deltas.
    replaced = held_release(args.out)
    if replaced is not None and not args.replace:
        fail(f"--out {args.out} already holds a release: {replaced}. Writing over it would change the archive's "
             "bytes under the same URL and drop what its latest.json says (its rollout, its deltas); make the "
             "release in a folder of its own, or give --replace to write over this one")
    if not os.path.isfile(args.binary):
        fail(f"no executable at {args.binary}")
    if args.helper and not os.path.isfile(args.helper):
        fail(f"no {HELPER} at {args.helper}")
    if not SEMVER.fullmatch(args.version):
        fail(f"--version {args.version} is not a semantic version (MAJOR.MINOR.PATCH[-PRE][+BUILD], e.g. 0.2.0)")
    keys = []
    for given in args.secret_key:
        key = os.path.realpath(given)
        if not os.path.isfile(key):
            fail(f"no secret key at {given}")
        if os.path.commonpath([key, REPOSITORY]) == REPOSITORY and not ignored_by_git(key):
            fail(f"the secret key {given} lies inside the repository; keep it elsewhere so it is never committed")
        if key in keys:
            fail(f"--secret-key {given} is given twice")
        keys.append(key)
    public_keys = [(path, read_public_key(path)) for path in args.public_key]
    if shutil.which("minisign") is None:
        fail("minisign is not installed")
    if shutil.which("rsvg-convert") is None:
        fail("rsvg-convert is not installed (Debian: librsvg2-bin)")
    check_base_url(args.base_url, args.allow_http)
    if args.pub_date:
        published = parse_rfc3339(args.pub_date)
        if published is None:
            fail(f"--pub-date {args.pub_date} is not an RFC 3339 date-time (e.g. 2024-05-01T10:00:00Z); "
                 "every client's check would fail on it")
        pub_date = args.pub_date
    else:
        published = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        pub_date = published.strftime("%Y-%m-%dT%H:%M:%SZ")
    mtime = int(os.environ.get("SOURCE_DATE_EPOCH", int(published.timestamp())))
    signed_at = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    expires = expires_option(args.expires) if args.expires is not None else None

    # A malformed rollout offers the release to nobody, so it is refused here, before anything is made.
    rollout = None
    if args.rollout_start is not None and args.rollout is None:
        fail("--rollout-start needs --rollout STEPS")
    if args.rollout is not None:
        if args.critical:
            fail("--critical and --rollout together: a critical release goes to every copy at once, so the "
                 "schedule would never apply")
        steps = parse_rollout_steps(args.rollout)
        if isinstance(steps, str):
            fail(steps)
        rollout = {"start": args.rollout_start if args.rollout_start is not None else now_rfc3339(),
                   "steps": steps}
        problem = rollout_problem(rollout)
        if problem:
            fail(f"--rollout {args.rollout} --rollout-start {rollout['start']}: {problem}")

    # The program being published must be the version announced and trust a key that signs it; otherwise every
    # client updates again and again, or it can never take the release after it.
    config = embedded_configuration(args.binary)
    if config is None:
        fail(f"{args.binary} holds no compiled-in configuration with an appVersion; is it a QuorBel build?")
    if config.get("appVersion") != args.version:
        fail(f"--version {args.version} differs from the appVersion {config.get('appVersion')} compiled into "
             f"{args.binary}; raise appVersion in the configuration and build again, or clients would update "
             "to it again and again")
    trusted = compiled_in_keys(config, args.binary)
    app_name = config.get("appName", args.name)

    # The earlier releases that deltas start from: each must be an earlier version than this one, each once.
    earlier = []
    if args.delta_from and shutil.which("zstd") is None:
        fail("zstd is not installed (Debian: zstd); --delta-from needs it")
    # Removed at exit, whatever ends the run.
    delta_work = tempfile.TemporaryDirectory(prefix="quorbel-delta-") if args.delta_from else None
    for folder in args.delta_from:
        version, archive_path, signature_texts = earlier_release(folder, args.platform)
        if compare_versions(version, args.version) >= 0:
            fail(f"--delta-from {folder} holds {version}, which is not earlier than {args.version}")
        if any(version == before for before, _, _, _ in earlier):
            fail(f"--delta-from {folder}: a delta from {version} is asked for twice")
        # A copy is checked and used, so that what the delta is made from is what verified.
        copy = os.path.join(delta_work.name, f"earlier-{len(earlier)}.tar.gz")
        shutil.copyfile(archive_path, copy)
        check_earlier_signature(folder, version, copy, signature_texts, trusted,
                                f"{app_name} {version} {args.platform}", args.binary, delta_work.name)
        earlier.append((version, copy, signature_texts, folder))
    identifier = args.identifier or config.get("identifier") or "app.quorbel.desktop"
    args.identifier = identifier
    for option, value in (("--identifier", identifier), ("--platform", args.platform)):
        if not value or any(c in value for c in "\r\n"):
            fail(f"{option} {value!r} is empty or holds a line break; the bundle's release file names it on one line")

    os.makedirs(args.out, exist_ok=True)
    archive_name = f"{args.name}-{args.version}-{args.platform}.tar.gz"
    archive = os.path.join(args.out, archive_name)
    # Signatures of an earlier run into the same folder would be taken for this release's.
    delta_names = [f"{args.name}-{args.version}-{args.platform}-from-{version}.delta" for version, _, _, _ in earlier]
    for entry in os.listdir(args.out):
        if any(re.fullmatch(re.escape(name) + r"\.[0-9A-F]{16}\.minisig", entry)
               for name in [archive_name] + delta_names):
            os.remove(os.path.join(args.out, entry))
    with tempfile.TemporaryDirectory() as root:
        name = lay_out(args, root)
        size = unpacked_size(os.path.join(root, name))
        pack(root, name, archive, mtime)

    written = [archive]

    def refuse(message):
        for path in written:
            if os.path.exists(path):
                os.remove(path)
        fail(message)

    def sign_with_every_key(path, comment):
        """Signs `path` with each secret key: its first signature beside it as .minisig, the others named by key
        id (known once signed, since a secret key holds it encrypted). Returns [(key id, signature file)]."""
        signed = []
        for index, key in enumerate(keys):
            signature = path + (".minisig" if index == 0 else ".new.minisig")
            written.append(signature)
            key_id = sign(key, path, signature, comment)
            if key_id is None:
                refuse(f"minisign could not sign with {args.secret_key[index]}")
            if index:
                named = f"{path}.{key_id}.minisig"
                os.replace(signature, named)
                written[-1] = signature = named
            if any(key_id == earlier_id for earlier_id, _ in signed):
                refuse(f"--secret-key {args.secret_key[index]} is a key signed with already (key id {key_id})")
            signed.append((key_id, signature))
        return signed

    def manifest_texts(signed):
        texts = []
        for _, path in signed:
            with open(path, "rb") as f:
                texts.append(base64.b64encode(f.read()).decode("ascii"))
        return texts

    signatures = sign_with_every_key(archive, f"{app_name} {args.version} {args.platform}")

    trusted_ids = {key_id for key_id, _, _ in trusted}
    if not trusted_ids & {key_id for key_id, _ in signatures}:
        signed = ", ".join(key_id for key_id, _ in signatures)
        trusts = ", ".join(f"{key_id} ({where})" for key_id, where, _ in trusted)
        refuse(f"no secret key is one that {args.binary} trusts (signed with key id {signed}; it trusts key id "
               f"{trusts}): the release would strand its own next update, since an installed copy takes only "
               "releases signed with a key it trusts; and clients that trust what it trusts would refuse this "
               "release with UnexpectedKeyId. Sign with a trusted key too, or compile the new key into "
               "plugins.updater.pubkey or additionalPubkeys")
    for path, key_id in public_keys:
        good = [signature for signed_by, signature in signatures if signed_by == key_id]
        checked = good and subprocess.run(["minisign", "-Vq", "-p", path, "-m", archive, "-x", good[0]],
                                          stdout=subprocess.DEVNULL).returncode == 0
        if not checked:
            refuse(f"no signature of the release verifies with --public-key {path} (key id {key_id}): copies "
                   "that trust only that key would refuse it")

    texts = manifest_texts(signatures)
    entry = {"signature": texts[0]}
    if len(texts) > 1:
        # Clients that know only `signature` take the first key's; the others try each until one verifies.
        entry["signatures"] = texts[1:]
    entry["url"] = args.base_url.rstrip("/") + "/" + urllib.parse.quote(archive_name)
    # Older clients ignore it; newer ones refuse before the download when the disk lacks the room.
    entry["unpackedSize"] = size
    # Older clients ignore it; newer ones say it before a download on a metered connection.
    entry["size"] = os.path.getsize(archive)

    # Deltas: each made from the earlier release's signed archive, applied to it again by an independent reading
    # before it is signed and listed; a copy that fails with one takes the full archive.
    deltas = {}
    reports = []
    if earlier:
        work = delta_work.name
        new_files = os.path.join(work, "new")
        os.mkdir(new_files)
        try:
            new = read_bundle_archive(archive, new_files)
        except DeltaProblem as problem:
            refuse(f"the new archive {problem}")
        full_size = os.path.getsize(archive)
        for version, earlier_archive, signature_texts, folder in earlier:
            delta_name = f"{args.name}-{args.version}-{args.platform}-from-{version}.delta"
            delta = os.path.join(args.out, delta_name)
            written.append(delta)
            step = os.path.join(work, f"from-{version}")
            os.makedirs(os.path.join(step, "old"))
            header = {"app": app_name, "from": version, "to": args.version, "platform": args.platform}
            try:
                old = read_bundle_archive(earlier_archive, os.path.join(step, "old"))
            except DeltaProblem as problem:
                refuse(f"--delta-from {folder}: its archive {problem}")
            try:
                make_delta(delta, header, old, new, step)
                check_delta(delta, header, old, new, step)
            except DeltaProblem as problem:
                refuse(f"the delta from {version} fails its check and is not published: {problem}")
            shutil.rmtree(step, ignore_errors=True)
            signed = sign_with_every_key(delta, f"{app_name} {args.version} {args.platform} {version}")
            delta_texts = manifest_texts(signed)
            listed = {"url": args.base_url.rstrip("/") + "/" + urllib.parse.quote(delta_name),
                      "signature": delta_texts[0]}
            if len(delta_texts) > 1:
                listed["signatures"] = delta_texts[1:]
            listed["size"] = os.path.getsize(delta)
            deltas[version] = listed
            reports.append(f"delta from {version}: {delta_name}, {listed['size']} bytes, "
                           f"{100 * listed['size'] / full_size:.1f} % of the full archive ({full_size} bytes)")
        entry["deltas"] = deltas
    manifest = {"version": args.version, "notes": args.notes, "pub_date": pub_date}
    if args.critical:
        manifest["critical"] = True
    if rollout is not None:
        manifest["rollout"] = rollout
    manifest["platforms"] = {args.platform: entry}
    # The manifest signed as the archives are: every byte a copy acts on, a sequence above any this folder's or
    # the earlier releases' manifests carried, and an expiry.
    previous = max((sequence for sequence in [sequence_in(args.out)] + [sequence_in(f) for f in args.delta_from]
                    if sequence is not None), default=None)
    try:
        data, sequence, _ = sign_manifest(manifest, keys, args.secret_key, app_name, signed_at, previous, expires)
    except SystemExit:
        # Nothing half made is left behind: no archive without the manifest that lists it.
        for path in written:
            if os.path.exists(path):
                os.remove(path)
        raise
    write_beside(os.path.join(args.out, "latest.json"), data)
    files = ", ".join(os.path.basename(path) for path in written)
    print(f"release {args.version} for {args.platform} in {args.out}: {files}, latest.json (sequence {sequence}, "
          f"expires {json.loads(data)['expires']})")
    if replaced is not None:
        print(f"replaced what {args.out} held: {replaced}")
    for line in reports:
        print(line)
