"""Versions and dates as every client reads them: SemVer 2.0.0 and its order, and RFC 3339 date-times."""
import datetime
import re

# SemVer 2.0.0, as semver.org gives it: what every client parses the manifest's version with.
SEMVER = re.compile(r"(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)"
                    r"(?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?"
                    r"(?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?")
# RFC 3339 date-time, as the clients read pub_date.
RFC3339 = re.compile(r"(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d+)?(?:[Zz]|([+-])(\d{2}):(\d{2}))")


def parse_rfc3339(text):
    """The instant `text` names, or None when it is not an RFC 3339 date-time."""
    match = RFC3339.fullmatch(text)
    if not match:
        return None
    year, month, day, hour, minute, second = (int(g) for g in match.groups()[:6])
    try:
        offset = datetime.timedelta(0)
        if match.group(8):
            if int(match.group(9)) > 23 or int(match.group(10)) > 59:
                return None
            offset = datetime.timedelta(hours=int(match.group(9)), minutes=int(match.group(10)))
            if match.group(8) == "-":
                offset = -offset
        return datetime.datetime(year, month, day, hour, minute, second, tzinfo=datetime.timezone(offset))
    except ValueError:
        return None


def now_rfc3339():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).strftime("%Y-%m-%dT%H:%M:%SZ")


def bare_version(text):
    """The version without the "v"s a manifest may put before it, as a client compares it."""
    while text.startswith("v"):
        text = text[1:]
    return text


def compare_identifiers(a, b, numbers):
    """Dot-separated identifiers ranked as SemVer ranks pre-releases (numbers: how two numeric ones compare)."""
    left, right = a.split("."), b.split(".")
    for x, y in zip(left, right):
        x_digits, y_digits = x.isdigit(), y.isdigit()
        if x_digits and y_digits:
            order = numbers(x, y)
        elif x_digits != y_digits:
            order = -1 if x_digits else 1
        else:
            order = (x > y) - (x < y)
        if order:
            return order
    return (len(left) > len(right)) - (len(left) < len(right))


def compare_versions(a, b):
    """-1, 0 or 1 as the version `a` ranks below, as or above `b`, as a client ranks them: SemVer's precedence,
    then build metadata (a release with it ranks above the same release without)."""
    ma, mb = SEMVER.fullmatch(a), SEMVER.fullmatch(b)
    core_a, core_b = [int(ma.group(i)) for i in (1, 2, 3)], [int(mb.group(i)) for i in (1, 2, 3)]
    if core_a != core_b:
        return -1 if core_a < core_b else 1
    length_first = lambda x, y: ((len(x), x) > (len(y), y)) - ((len(x), x) < (len(y), y))
    pre_a, pre_b = ma.group(4) or "", mb.group(4) or ""
    if not pre_a or not pre_b:
        order = (not pre_a) - (not pre_b)  # no pre-release ranks above any
    else:
        order = compare_identifiers(pre_a, pre_b, length_first)
    if order:
        return order
    build_a, build_b = ma.group(5) or "", mb.group(5) or ""
    if not build_a or not build_b:
        return bool(build_a) - bool(build_b)

    def by_value(x, y):
        return length_first(x.lstrip("0"), y.lstrip("0")) or (len(x) > len(y)) - (len(x) < len(y))

    return compare_identifiers(build_a, build_b, by_value)
