"""The manifest, latest.json: parsing and writing it, the rules of its staged rollout, and reading it as a client
does."""
import json
import math
import re
import urllib.parse

from .common import Mismatch, shown
from .versions import SEMVER, bare_version, compare_versions, parse_rfc3339

# The staged rollout: {"start": RFC 3339, "steps": [{"hours": h, "percent": p}, ...], "halted": bool}. A client
# that finds it malformed offers the release to nobody, so nothing here writes one that breaks these rules.
MAX_ROLLOUT_HOURS = 1_000_000  # 114 years: beyond it a number is a typing error, not a schedule


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def rollout_problem(rollout):
    """What makes `rollout` (a parsed manifest member) malformed, or None when it is well formed."""
    if not isinstance(rollout, dict):
        return "`rollout` is not an object"
    start = rollout.get("start")
    if not isinstance(start, str) or parse_rfc3339(start) is None:
        return f"`rollout.start` {shown(json.dumps(start))} is not an RFC 3339 date-time"
    if "halted" in rollout and not isinstance(rollout["halted"], bool):
        return f"`rollout.halted` {shown(json.dumps(rollout['halted']))} is neither true nor false"
    steps = rollout.get("steps")
    if not isinstance(steps, list) or not steps:
        return "`rollout.steps` is not a non-empty array"
    for index, step in enumerate(steps):
        where = f"`rollout.steps[{index}]`"
        if not isinstance(step, dict):
            return f"{where} is not an object"
        hours, percent = step.get("hours"), step.get("percent")
        if not is_number(hours) or hours < 0:
            return f"{where}.hours {shown(json.dumps(hours))} is not a number >= 0"
        if not is_number(percent) or not 0 <= percent <= 100:
            return f"{where}.percent {shown(json.dumps(percent))} is not a number from 0 to 100"
        if index:
            before = steps[index - 1]
            if hours <= before["hours"]:
                return f"{where}.hours {hours} does not come after the step before it ({before['hours']} hours)"
            if percent < before["percent"]:
                return (f"{where}.percent {percent} is below the step before it ({before['percent']}); the "
                        "share never shrinks within a schedule")
    return None


def rollout_share(rollout, now):
    """The percent of installed copies offered the release at `now` (a well-formed rollout)."""
    if rollout.get("halted", False):
        return 0
    elapsed = (now - parse_rfc3339(rollout["start"])).total_seconds() / 3600
    share = 0
    for step in rollout["steps"]:
        if step["hours"] <= elapsed:
            share = step["percent"]
    return share


DECIMAL = re.compile(r"[0-9]{1,7}(?:\.[0-9]{1,6})?")


def decimal(text):
    """A plain decimal number as JSON writes it (10 stays 10, 12.5 stays 12.5), or None."""
    if not DECIMAL.fullmatch(text):
        return None
    return float(text) if "." in text else int(text)


def parse_rollout_steps(text):
    """The steps of --rollout "HOURS:PERCENT,...", or an error text."""
    steps = []
    for item in text.split(","):
        hours, colon, percent = item.strip().partition(":")
        step = {"hours": decimal(hours.strip()), "percent": decimal(percent.strip())}
        if not colon or step["hours"] is None or step["percent"] is None:
            return (f"--rollout {text!r}: {item.strip()!r} is not HOURS:PERCENT with plain decimal numbers "
                    "(e.g. 0:10,24:50,72:100)")
        if step["hours"] > MAX_ROLLOUT_HOURS:
            return f"--rollout {text!r}: {item.strip()!r} lies more than {MAX_ROLLOUT_HOURS} hours after the start"
        steps.append(step)
    return steps


def dump_manifest(manifest):
    """The manifest's text as the tool writes it: what the rollout editor writes again."""
    return json.dumps(manifest, indent=2, allow_nan=False) + "\n"


def unique_members(pairs):
    """An object of a manifest with its members in order; a member given twice is refused, since readers differ
    on which one counts."""
    members = {}
    for key, value in pairs:
        if key in members:
            raise ValueError(f"the member {shown(json.dumps(key))} appears twice in one object")
        members[key] = value
    return members


def no_constant(name):
    raise ValueError(f"{name} is not a JSON value")


def finite_number(text):
    value = float(text)
    if not math.isfinite(value):
        raise ValueError(f"the number {text[:40]} is too large")
    return value


def parse_manifest_text(text):
    """The JSON of a manifest, refusing what readers differ on: a member twice, NaN, a number beyond a double."""
    return json.loads(text, object_pairs_hook=unique_members, parse_constant=no_constant, parse_float=finite_number)


# What a client holds a manifest to before it reads its members (src/updater/transport/Limits.h).
MANIFEST_DEPTH = 64
MANIFEST_VALUES = 5000
VERSION_BYTES = 256


def nests_deeper_than(text, limit):
    depth = 0
    in_string = escaped = False
    for c in text:
        if in_string:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c in "[{":
            depth += 1
            if depth > limit:
                return True
        elif c in "]}":
            depth -= 1
    return False


def count_json_values(text):
    """The values of a JSON text (the document, every member's value, every element), counted as a client counts
    them before it parses."""
    opened = []
    values = 0
    value_next = True
    i = 0
    while i < len(text):
        c = text[i]
        if c in " \t\n\r":
            i += 1
            continue
        if value_next and c != "]":
            values += 1
        value_next = False
        if c == '"':
            i += 1
            while i < len(text) and text[i] != '"':
                i += 2 if text[i] == "\\" else 1
        elif c in "[{":
            opened.append(c)
            value_next = c == "["
        elif c in "]}" and opened:
            opened.pop()
        elif c == ":":
            value_next = True
        elif c == ",":
            value_next = bool(opened) and opened[-1] == "["
        i += 1
    return values


def check_url(value, where, allow_http):
    """A URL of the manifest (or the manifest's own) as a client takes it: absolute, and https unless allowed."""
    if not isinstance(value, str):
        raise Mismatch(where, "is not a string")
    parts = urllib.parse.urlsplit(value)
    schemes = ("https", "http") if allow_http else ("https",)
    if parts.scheme not in schemes or not parts.netloc:
        raise Mismatch(where, f"{shown(value)} is not an absolute https URL"
                       + ("" if allow_http else " (--allow-http admits plain http)"))
    return value


def check_signed_file(item, where, allow_http):
    """A platform entry or a delta as a client reads what they share: an object with a URL, a signature and
    perhaps more signatures."""
    if not isinstance(item, dict):
        raise Mismatch(where, "is not an object")
    check_url(item.get("url"), f"{where}.url", allow_http)
    if not isinstance(item.get("signature"), str):
        raise Mismatch(where, "has no `signature` string")
    signatures = item.get("signatures", [])
    if not isinstance(signatures, list) or not all(isinstance(s, str) for s in signatures):
        raise Mismatch(where, "`signatures` is not an array of strings")


def check_manifest(manifest, url, allow_http):
    """The manifest's members as a client reads them, and the rollout and critical members as the tool writes
    them. Returns its version."""
    if not isinstance(manifest, dict):
        raise Mismatch(url, "is not a JSON object")
    version = manifest.get("version", manifest.get("name"))
    if "version" in manifest and "name" in manifest:
        raise Mismatch(url, "has both `version` and `name`, which a client reads as the same member given twice")
    if not isinstance(version, str):
        raise Mismatch(url, "has no `version` string")
    if len(version.encode()) > VERSION_BYTES:
        raise Mismatch(url, f"its version is longer than {VERSION_BYTES} bytes")
    if not SEMVER.fullmatch(bare_version(version)):
        raise Mismatch(url, f"its version {shown(version)} is not a semantic version")
    if manifest.get("notes") is not None and not isinstance(manifest["notes"], str):
        raise Mismatch(url, "`notes` is not a string")
    pub_date = manifest.get("pub_date")
    if pub_date is not None and (not isinstance(pub_date, str) or parse_rfc3339(pub_date) is None):
        raise Mismatch(url, f"`pub_date` {shown(json.dumps(pub_date))} is not an RFC 3339 date-time")
    if "critical" in manifest and not isinstance(manifest["critical"], bool):
        raise Mismatch(url, f"`critical` {shown(json.dumps(manifest['critical']))} is neither true nor false")
    if "rollout" in manifest:
        problem = rollout_problem(manifest["rollout"])
        if problem:
            raise Mismatch(url, f"{problem}; clients offer a release with a malformed rollout to nobody")
    if "sequence" in manifest:
        sequence = manifest["sequence"]
        if not isinstance(sequence, int) or isinstance(sequence, bool) or not 0 <= sequence <= 2**53 - 1:
            raise Mismatch(url, f"`sequence` {shown(json.dumps(sequence))} is not an integer from 0 to 2^53 - 1")
    if "expires" in manifest and (not isinstance(manifest["expires"], str)
                                  or parse_rfc3339(manifest["expires"]) is None):
        raise Mismatch(url, f"`expires` {shown(json.dumps(manifest['expires']))} is not an RFC 3339 date-time")
    if "withdrawn" in manifest:
        check_withdrawn(manifest["withdrawn"], url, allow_http)
    platforms = manifest.get("platforms")
    if platforms is None:
        raise Mismatch(url, "has no `platforms`: verify checks a static latest.json, as tools/release writes it")
    if not isinstance(platforms, dict) or not platforms:
        raise Mismatch(url, "`platforms` is not an object with an entry")
    for key, entry in platforms.items():
        where = f"{url} platforms.{key}"
        check_signed_file(entry, where, allow_http)
        for member in ("unpackedSize", "size"):
            if member in entry and (not isinstance(entry[member], int) or isinstance(entry[member], bool)
                                    or entry[member] < 0):
                raise Mismatch(where, f"`{member}` {shown(json.dumps(entry[member]))} is not a byte count")
        deltas = entry.get("deltas", {})
        if not isinstance(deltas, dict):
            raise Mismatch(where, "`deltas` is not an object")
        for name, delta in deltas.items():
            at = f"{where}.deltas.{name}"
            check_signed_file(delta, at, allow_http)
            size = delta.get("size")
            if not isinstance(size, int) or isinstance(size, bool) or size < 0:
                raise Mismatch(at, "has no `size` byte count")
    return version


def check_withdrawn(withdrawn, url, allow_http):
    """The `withdrawn` member: releases, each with the earlier release that copies running it go back to, why,
    and that release's platform entries."""
    if not isinstance(withdrawn, list):
        raise Mismatch(url, "`withdrawn` is not an array")
    for index, item in enumerate(withdrawn):
        where = f"{url} withdrawn[{index}]"
        if not isinstance(item, dict):
            raise Mismatch(where, "is not an object")
        for member in ("version", "to"):
            value = item.get(member)
            if not isinstance(value, str) or not SEMVER.fullmatch(bare_version(value)):
                raise Mismatch(where, f"`{member}` {shown(json.dumps(value))} is not a semantic version")
        if compare_versions(bare_version(item["to"]), bare_version(item["version"])) >= 0:
            raise Mismatch(where, f"`to` {shown(item['to'])} is not earlier than {shown(item['version'])}; copies "
                           "refuse a withdrawal that does not go back")
        if not isinstance(item.get("reason"), str):
            raise Mismatch(where, "has no `reason` string")
        platforms = item.get("platforms")
        if not isinstance(platforms, dict) or not platforms:
            raise Mismatch(where, "`platforms` is not an object with an entry")
        for key, entry in platforms.items():
            check_signed_file(entry, f"{where}.platforms.{key}", allow_http)
