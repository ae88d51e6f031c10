"""What every part of the release tool shares: where the repository is, and how it reports a refusal."""
import os
import sys

# The repository this package lies in (tools/quorbel_release/): its icon, its configuration and its git.
REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def fail(message):
    print(f"release: {message}", file=sys.stderr)
    sys.exit(1)


def shown(text):
    """Text from outside (a server, a file) as it may go into a message: control characters escaped."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in str(text))


def size_text(size):
    for unit, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= scale:
            return f"{size / scale:.1f} {unit}"
    return f"{size} bytes"


class Mismatch(Exception):
    """What a published release gets wrong, and where."""

    def __init__(self, where, what):
        super().__init__(f"{shown(where)}: {what}")
