"""The manifest's own signature: the member `manifestSignature` found in the bytes, the sequence and expiry it
covers, signing a manifest with every secret key, and writing it beside itself."""
import base64
import datetime
import json
import os
import stat
import subprocess
import sys
import tempfile

from .common import REPOSITORY, Mismatch, fail, shown
from .manifest import dump_manifest, parse_manifest_text
from .signing import SIGNATURE_BYTES, Signatures, minisign_key_id, read_public_key
from .versions import parse_rfc3339

MEMBER = "manifestSignature"
# A JSON integer that every reader holds exactly (a double's whole numbers).
MAX_SEQUENCE = 2**53 - 1
DEFAULT_DAYS = 30
# A withdrawal sends copies back; one that a mirror could replay for a month would be a lever, so it lapses soon.
WITHDRAWN_DAYS = 7
WARNING_DAYS = 7


class SignatureMember:
    """Where the array of `manifestSignature` lies in a manifest's bytes: `open` is the index of its "[",
    `close` that of its "]"."""

    def __init__(self, open_at, close_at):
        self.open = open_at
        self.close = close_at


WHITESPACE = b" \t\n\r"


def _string_end(data, at):
    """The index just past the JSON string that starts at data[at] ('"')."""
    i = at + 1
    while i < len(data):
        c = data[i]
        if c == 0x5C:  # backslash: the next byte is escaped
            i += 2
            continue
        if c == 0x22:
            return i + 1
        i += 1
    raise ValueError("a string is not closed")


def _value_end(data, at):
    """The index just past the JSON value that starts at data[at]; strings and brackets are followed, the rest
    (numbers, true, false, null) ends at the next structural byte."""
    c = data[at]
    if c == 0x22:
        return _string_end(data, at)
    if c in b"[{":
        depth = 0
        i = at
        while i < len(data):
            c = data[i]
            if c == 0x22:
                i = _string_end(data, i)
                continue
            if c in b"[{":
                depth += 1
            elif c in b"]}":
                depth -= 1
                if depth == 0:
                    return i + 1
            i += 1
        raise ValueError("an array or object is not closed")
    i = at
    while i < len(data) and data[i] not in b",]}" and data[i] not in WHITESPACE:
        i += 1
    return i


def _skip(data, i):
    while i < len(data) and data[i] in WHITESPACE:
        i += 1
    return i


def find_signature_member(data):
    """The `manifestSignature` member of a manifest's bytes, found by reading them (no parse and dump, which would
    change the bytes signed), or None when the top-level object has no such member. Raises ValueError when it is
    not an array, when it is not the last member, or when it appears twice: readers differ on which one counts.
    A member name written with escapes ("\\u0073") names the same member, as a parser reads it."""
    i = _skip(data, 0)
    if i >= len(data) or data[i] != 0x7B:
        return None
    i = _skip(data, i + 1)
    found = None
    while i < len(data) and data[i] != 0x7D:
        if data[i] != 0x22:
            raise ValueError("a top-level member's name is not a string")
        name_end = _string_end(data, i)
        try:
            name = json.loads(data[i:name_end].decode("utf-8"))
        except ValueError:
            raise ValueError("a top-level member's name is not a JSON string")
        i = _skip(data, name_end)
        if i >= len(data) or data[i] != 0x3A:
            raise ValueError("a top-level member has no ':'")
        i = _skip(data, i + 1)
        if i >= len(data):
            raise ValueError("a top-level member has no value")
        end = _value_end(data, i)
        if found is not None:
            raise ValueError(f"the member {MEMBER} is not the last one of the manifest"
                             if name != MEMBER else f"the member {MEMBER} appears twice")
        if name == MEMBER:
            if data[i] != 0x5B:
                raise ValueError(f"the member {MEMBER} is not an array")
            found = SignatureMember(i, end - 1)
        i = _skip(data, end)
        if i < len(data) and data[i] == 0x2C:
            i = _skip(data, i + 1)
    return found


def blanked(data, member):
    """The bytes that were signed: the array written as [], every other byte as it is."""
    return data[:member.open + 1] + data[member.close:]


def manifest_comment(app_name, sequence):
    """The trusted comment of a manifest's signature: a signature of one sequence cannot stand for another."""
    return f"{app_name} manifest {sequence}"


def is_sequence(value):
    return isinstance(value, int) and not isinstance(value, bool) and 0 <= value <= MAX_SEQUENCE


def utc_text(moment):
    return moment.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def expires_option(text, option="--expires"):
    """The instant an --expires DATE names, or a refusal; a past date is allowed (a test, or a deliberate
    lapse)."""
    moment = parse_rfc3339(text)
    if moment is None:
        fail(f"{option} {text} is not an RFC 3339 date-time (e.g. 2027-01-19T00:00:00Z)")
    if not 1970 <= moment.astimezone(datetime.timezone.utc).year <= 9999:
        fail(f"{option} {text} lies outside the years 1970 to 9999")
    return moment


def app_name_default():
    """The application's name in trusted comments: the repository configuration's appName, or QuorBel."""
    try:
        with open(os.path.join(REPOSITORY, "config", "quorbel.json")) as f:
            config = json.load(f)
        name = config.get("appName") if isinstance(config, dict) else None
        return name if isinstance(name, str) and name else "QuorBel"
    except (OSError, ValueError):
        return "QuorBel"


def signature_texts(data, member):
    """The strings of the signature array (as a parser reads them), or a ValueError."""
    value = json.loads(data[member.open:member.close + 1].decode("utf-8"))
    if not all(isinstance(text, str) for text in value):
        raise ValueError(f"the member {MEMBER} is not an array of strings")
    return value


def sign_manifest(manifest, keys, key_options, app_name, now, previous_sequence, expires=None):
    """The bytes of `manifest` signed by each secret key in `keys`: a raised `sequence` and an `expires`, then
    `manifestSignature` last, signed over the text with it written as [] and then filled in place. Returns the
    bytes, the sequence and the key ids that signed, in the order of `keys`."""
    sequence = int(now.timestamp())
    if previous_sequence is not None:
        if previous_sequence >= MAX_SEQUENCE:
            fail(f"the manifest's sequence {previous_sequence} cannot be raised (at most {MAX_SEQUENCE})")
        sequence = max(sequence, previous_sequence + 1)
    if expires is None:
        days = WITHDRAWN_DAYS if manifest.get("withdrawn") else DEFAULT_DAYS
        expires = now + datetime.timedelta(days=days)
    body = {key: value for key, value in manifest.items() if key not in ("sequence", "expires", MEMBER)}
    body["sequence"] = sequence
    body["expires"] = utc_text(expires)
    body[MEMBER] = []
    data = dump_manifest(body).encode("utf-8")
    member = find_signature_member(data)
    comment = manifest_comment(app_name, sequence)
    texts, ids = [], []
    with tempfile.TemporaryDirectory(prefix="quorbel-manifest-") as work:
        signed = os.path.join(work, "latest.json")
        with open(signed, "wb") as f:
            f.write(data)
        for index, key in enumerate(keys):
            signature = os.path.join(work, f"{index}.minisig")
            done = subprocess.run(["minisign", "-S", "-s", key, "-m", signed, "-x", signature, "-t", comment],
                                  stdout=subprocess.DEVNULL)
            if done.returncode != 0:
                fail(f"minisign could not sign the manifest with {key_options[index]}")
            with open(signature, "rb") as f:
                raw = f.read()
            key_id = minisign_key_id(raw.decode("utf-8", errors="replace"), SIGNATURE_BYTES)
            if key_id in ids:
                fail(f"--secret-key {key_options[index]} is a key signed with already (key id {key_id})")
            ids.append(key_id)
            texts.append(base64.b64encode(raw).decode("ascii"))
    filled = ", ".join(json.dumps(text) for text in texts).encode("ascii")
    return data[:member.open + 1] + filled + data[member.close:], sequence, ids


def read_manifest_file(path):
    """The bytes and the parsed manifest of a local latest.json, and its signature member (or None); a refusal
    for what is not a manifest or whose signature member a client would refuse."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as error:
        fail(f"{path}: {error.strerror}")
    try:
        manifest = parse_manifest_text(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        fail(f"{path} is not a manifest: {shown(error)}")
    if not isinstance(manifest, dict):
        fail(f"{path} is not a manifest: not a JSON object")
    try:
        member = find_signature_member(data)
    except ValueError as error:
        fail(f"{path}: {shown(error)}; clients refuse it")
    if member is not None and not isinstance(manifest[MEMBER], list):
        fail(f"{path}: the member {MEMBER} is not an array")
    if "sequence" in manifest and not is_sequence(manifest["sequence"]):
        fail(f"{path}: `sequence` {shown(json.dumps(manifest['sequence']))} is not an integer from 0 to "
             f"{MAX_SEQUENCE}")
    return data, manifest, member


def secret_keys(given):
    """The secret-key files of --secret-key options, each once."""
    keys = []
    for option in given:
        key = os.path.realpath(option)
        if not os.path.isfile(key):
            fail(f"no secret key at {option}")
        if key in keys:
            fail(f"--secret-key {option} is given twice")
        keys.append(key)
    return keys


def add_signing_options(parser, what):
    """--secret-key, --expires and --app-name, as every command that writes a manifest takes them."""
    parser.add_argument("--secret-key", action="append", default=[],
                        help=f"a minisign secret key to sign the {what} manifest with (repeatable; each key signs "
                             "it once). A signed manifest is never edited without one, so that it is not left "
                             "unsigned; clients that have once accepted a signed manifest refuse an unsigned one")
    parser.add_argument("--expires", metavar="DATE",
                        help=f"RFC 3339 date-time after which clients no longer take the manifest's word that "
                             f"nothing is newer (default: {DEFAULT_DAYS} days from signing, {WITHDRAWN_DAYS} "
                             "for a manifest that carries `withdrawn`; a past date is allowed)")
    parser.add_argument("--public-key", action="append", default=[],
                        help="a minisign public-key file: the manifest's present signature must verify with one "
                             "of these before it is edited, so that a copy changed since it was signed (one "
                             "fetched back from a server, say) is not signed anew (repeatable)")
    parser.add_argument("--app-name", default=app_name_default(),
                        help="the application's name in the manifest signature's trusted comment "
                             "(default: %(default)s)")


def write_edited(path, manifest, member, args, primary=None):
    """Writes the edited `manifest` over `path` beside itself: signed with every --secret-key (and a raised
    sequence), or unsigned as it was when the file was unsigned and no key is given. A signed file without a key
    is refused before anything is written, and so is one that `primary` (a key id) should sign and does not.
    Returns a line that says how it was written."""
    keys = secret_keys(args.secret_key)
    if args.public_key:
        check_present_signature(path, manifest, member, args)
    if member is not None and not keys:
        fail(f"{path} is signed; give the --secret-key(s) to sign it again (an edit without a key would leave it "
             "unsigned, and copies that have accepted a signed manifest refuse an unsigned one)")
    if args.expires is not None and not keys:
        fail("--expires needs --secret-key: the expiry counts only in a signed manifest")
    if keys:
        now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        expires = expires_option(args.expires) if args.expires is not None else None
        previous = manifest.get("sequence") if is_sequence(manifest.get("sequence")) else None
        data, sequence, ids = sign_manifest(manifest, keys, args.secret_key, args.app_name, now, previous, expires)
        if primary is not None and primary not in ids:
            fail(f"no --secret-key is the primary key (key id {primary}) of the build given; copies would refuse "
                 "the withdrawal. Nothing was written")
        if manifest.get("withdrawn"):
            print(f"release: warning: {path} carries `withdrawn`; copies accept such a manifest only with a "
                  f"signature by their primary key (plugins.updater.pubkey), so the first --secret-key "
                  f"({args.secret_key[0]}, key id {ids[0]}) must be that key", file=sys.stderr)
        said = (f"signed by key id {', '.join(ids)}, sequence {sequence}, expires "
                f"{json.loads(data)['expires']}")
    else:
        data = dump_manifest(manifest).encode("utf-8")
        said = "unsigned (give --secret-key to sign it)"
    write_beside(path, data)
    return said


def check_present_signature(path, manifest, member, args):
    """The manifest's signature as it is must verify with a given --public-key, before an edit signs it anew."""
    if member is None:
        fail(f"{path} is not signed, so --public-key has nothing to check; leave it out to sign it for the first "
             "time")
    given = {}
    for option in args.public_key:
        given.setdefault(read_public_key(option), option)
    sequence = manifest.get("sequence")
    expected = manifest_comment(args.app_name, sequence)
    with open(path, "rb") as f:
        data = f.read()
    with tempfile.TemporaryDirectory(prefix="quorbel-manifest-") as work:
        signed = os.path.join(work, "signed.json")
        with open(signed, "wb") as f:
            f.write(blanked(data, member))
        try:
            texts = signature_texts(data, member)
            Signatures(given, work).check(path, signed, [(f"{MEMBER}[{i}]", t) for i, t in enumerate(texts)],
                                          lambda comment: comment == expected, expected)
        except (Mismatch, ValueError) as problem:
            fail(f"{shown(problem)}; it is not edited: start from the latest.json that tools/release wrote")


def write_beside(path, data):
    """Writes `data` over `path` through a file beside it renamed over it, keeping its mode: a reader or an
    upload never sees half a manifest."""
    folder = os.path.dirname(os.path.abspath(path))
    mode = stat.S_IMODE(os.stat(path).st_mode) if os.path.exists(path) else 0o644
    descriptor, temporary = tempfile.mkstemp(prefix=".latest-", suffix=".json", dir=folder)
    try:
        with os.fdopen(descriptor, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(temporary, mode)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise
