"""Deltas: the new bundle described path by path against an earlier release's, made with zstd, read as a client
reads them and checked by applying them."""
import contextlib
import hashlib
import json
import os
import re
import shutil
import stat
import struct
import subprocess
import tarfile
import zlib

from .common import shown
from .manifest import no_constant, unique_members

DELTA_MAGIC = b"quorbel-delta 1\n"
# Files up to this size are compressed at zstd's level 19; larger ones at level 9, which takes a fraction of the
# time and, with long-distance matching against the earlier file, makes nearly as small a patch.
DELTA_HIGH_LEVEL_BYTES = 16 << 20


class DeltaProblem(Exception):
    """What makes a delta, or a bundle it is made from, unusable."""


class Node:
    """A path of a bundle: a folder or a file with its permission bits, or a link with its target. A file's bytes
    lie in `disk` when the bundle was unpacked."""

    def __init__(self, kind, mode=0, size=0, sha256="", target="", disk=None):
        self.kind, self.mode, self.size, self.sha256, self.target, self.disk = kind, mode, size, sha256, target, disk


def component_order(path):
    """Sorting key under which every folder comes before what it holds."""
    return path.split("/")


def read_bundle_archive(archive, into=None):
    """The bundle of a release archive as a client unpacks it: (the bundle folder's mode, {path: Node}), paths
    relative to the bundle folder. With `into`, each file's bytes are written to a file of their own there."""
    nodes = {}
    top, top_mode = None, None
    files = 0
    try:
        with tarfile.open(archive, mode="r|gz") as tar:
            for member in tar:
                parts = member.name.split("/")
                if member.name.startswith("/") or any(part in ("", ".", "..") for part in parts):
                    raise DeltaProblem(f"holds the entry {shown(member.name)!r}, which lies outside a bundle folder")
                if top is None:
                    top = parts[0]
                elif parts[0] != top:
                    raise DeltaProblem("has more than one top-level entry")
                if len(parts) == 1:
                    if not member.isdir() or top_mode is not None:
                        raise DeltaProblem(f"its top-level entry {shown(member.name)!r} is not one folder")
                    top_mode = member.mode & 0o777
                    continue
                path = "/".join(parts[1:])
                parent = "/".join(parts[1:-1])
                if top_mode is None or (parent and getattr(nodes.get(parent), "kind", None) != "dir"):
                    raise DeltaProblem(f"holds {shown(path)!r} before the folder it lies in")
                if path in nodes:
                    raise DeltaProblem(f"holds {shown(path)!r} twice")
                if member.isdir():
                    nodes[path] = Node("dir", member.mode & 0o777)
                elif member.issym():
                    nodes[path] = Node("link", target=member.linkname)
                elif member.islnk():
                    # A hard link: the same file as one before it, its mode included.
                    target = nodes.get("/".join(member.linkname.split("/")[1:]))
                    if target is None or target.kind != "file":
                        raise DeltaProblem(f"its hard link {shown(path)!r} names no file before it")
                    nodes[path] = target
                elif member.isreg():
                    digest = hashlib.sha256()
                    files += 1
                    disk = os.path.join(into, f"file-{files}") if into else None
                    source = tar.extractfile(member)
                    with open(disk, "wb") if disk else contextlib.nullcontext() as out:
                        while piece := source.read(1 << 20):
                            digest.update(piece)
                            if out:
                                out.write(piece)
                    nodes[path] = Node("file", member.mode & 0o777, member.size, digest.hexdigest(), disk=disk)
                else:
                    raise DeltaProblem(f"holds {shown(path)!r}, which is neither a file, a folder nor a link")
    except (tarfile.TarError, EOFError, zlib.error) as error:
        raise DeltaProblem(f"does not unpack as a .tar.gz: {shown(error)}")
    if top_mode is None:
        raise DeltaProblem("holds no bundle folder")
    return top_mode, nodes


def zstd_frame(data, size, out, reference=None, reference_size=0):
    """One zstd frame of the file `data` into `out`, with the file `reference` as its prefix when given. The
    window covers the reference and the result and no more: a client decodes with no larger one."""
    window = max(10, (reference_size + size - 1).bit_length())
    level = 19 if size <= DELTA_HIGH_LEVEL_BYTES else 9
    command = ["zstd", "-q", "-c", "--no-progress", f"-{level}", f"--long={window}"]
    if reference is not None:
        command.append(f"--patch-from={reference}")
    with open(out, "wb") as f:
        done = subprocess.run(command + ["--", data], stdout=f, stderr=subprocess.PIPE)
    if done.returncode != 0:
        said = done.stderr.decode(errors="replace").strip().splitlines()
        raise DeltaProblem("zstd could not compress a file" + (f": {shown(said[-1])}" if said else ""))
    return os.path.getsize(out)


def make_delta(path, header, old, new, work):
    """Writes the delta file at `path` that makes the bundle `new` from `old` (each (mode, {path: Node}), files
    unpacked): a file the same as the earlier one at its path is kept, a changed one is patched from it when
    the patch is smaller than the whole file compressed, anything else is added whole."""
    old_mode, old_nodes = old
    new_mode, new_nodes = new
    entries = []
    payload = os.path.join(work, "payload")
    added, patched = os.path.join(work, "frame-add"), os.path.join(work, "frame-patch")
    with open(payload, "wb") as out:
        for name in sorted(new_nodes, key=component_order):
            node = new_nodes[name]
            if node.kind == "dir":
                entries.append({"path": name, "type": "dir", "mode": node.mode})
                continue
            if node.kind == "link":
                entries.append({"path": name, "type": "link", "target": node.target})
                continue
            entry = {"path": name, "type": "file", "mode": node.mode, "size": node.size, "sha256": node.sha256}
            source = old_nodes.get(name)
            if source is None or source.kind != "file":
                source = None
            if source and (source.size, source.sha256) == (node.size, node.sha256):
                entry.update(op="keep", sourceSize=source.size, sourceSha256=source.sha256)
                entries.append(entry)
                continue
            frame, length = added, zstd_frame(node.disk, node.size, added)
            entry["op"] = "add"
            if source and source.size:
                patch_length = zstd_frame(node.disk, node.size, patched, source.disk, source.size)
                if patch_length < length:
                    frame, length = patched, patch_length
                    entry.update(op="patch", sourceSize=source.size, sourceSha256=source.sha256)
            entry.update(offset=out.tell(), length=length)
            with open(frame, "rb") as f:
                shutil.copyfileobj(f, out)
            entries.append(entry)
    listing = dict(header, mode=new_mode, entries=entries,
                   removed=sorted(set(old_nodes) - set(new_nodes), key=component_order))
    try:
        text = json.dumps(listing, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    except UnicodeEncodeError:
        raise DeltaProblem("a bundle path or link target is not UTF-8 text, which a delta's list cannot hold")
    with open(path, "wb") as f, open(payload, "rb") as rest:
        f.write(DELTA_MAGIC + struct.pack("<Q", len(text)) + text)
        shutil.copyfileobj(rest, f)
    os.remove(payload)


def read_delta_file(data):
    """A delta file's list and payload, the list held to the rules a client holds it to: every path relative
    and plain, once, inside a folder listed before it; modes permission bits; every frame inside the payload."""
    head = len(DELTA_MAGIC) + 8
    if len(data) < head or data[:len(DELTA_MAGIC)] != DELTA_MAGIC:
        raise DeltaProblem("it does not begin with the delta file's magic line")
    (length,) = struct.unpack("<Q", data[len(DELTA_MAGIC):head])
    if length > len(data) - head:
        raise DeltaProblem("its list is longer than the file")
    try:
        listing = json.loads(bytes(data[head:head + length]).decode("utf-8"), object_pairs_hook=unique_members,
                             parse_constant=no_constant)
    except ValueError as error:
        raise DeltaProblem(f"its list is not JSON: {shown(error)}")
    payload = data[head + length:]

    def member(value, name, kind):
        item = value.get(name) if isinstance(value, dict) else None
        number = kind is int and isinstance(item, int) and not isinstance(item, bool) and item >= 0
        if not (number or kind is str and isinstance(item, str) or kind is list and isinstance(item, list)):
            raise DeltaProblem(f"its list's `{name}` is missing or of the wrong kind")
        return item

    def mode(value):
        bits = member(value, "mode", int)
        if bits > 0o777:
            raise DeltaProblem(f"its list gives the mode {bits:o}, which is more than permission bits")
        return bits

    def plain_path(value):
        if not isinstance(value, str) or not value or "\0" in value or len(value.encode("utf-8")) > 4096 \
                or any(part in ("", ".", "..") for part in value.split("/")):
            raise DeltaProblem(f"its list holds the path {shown(json.dumps(value))}, which leaves the bundle")
        return value

    def sha256(value, name):
        text = member(value, name, str)
        if not re.fullmatch(r"[0-9a-fA-F]{64}", text):
            raise DeltaProblem(f"its list's `{name}` of {shown(value['path'])!r} is not a SHA-256")
        return text.lower()

    for name in ("app", "from", "to", "platform"):
        member(listing, name, str)
    mode(listing)
    folders, seen = {""}, set()
    for entry in member(listing, "entries", list):
        if not isinstance(entry, dict):
            raise DeltaProblem("its list holds an entry that is not an object")
        path = plain_path(entry.get("path"))
        if path.rpartition("/")[0] not in folders:
            raise DeltaProblem(f"its list holds {shown(path)!r} before, or without, the folder it lies in")
        if path in seen:
            raise DeltaProblem(f"its list holds {shown(path)!r} twice")
        seen.add(path)
        kind = member(entry, "type", str)
        if kind == "dir":
            mode(entry)
            folders.add(path)
        elif kind == "link":
            target = member(entry, "target", str)
            if not target or "\0" in target:
                raise DeltaProblem(f"its list's link {shown(path)!r} has no target")
        elif kind == "file":
            mode(entry)
            member(entry, "size", int)
            entry["sha256"] = sha256(entry, "sha256")
            op = member(entry, "op", str)
            if op not in ("keep", "patch", "add"):
                raise DeltaProblem(f"its list's file {shown(path)!r} has the op {shown(op)!r}")
            if op != "add":
                member(entry, "sourceSize", int)
                entry["sourceSha256"] = sha256(entry, "sourceSha256")
            if op == "keep" and (entry["sourceSize"], entry["sourceSha256"]) != (entry["size"], entry["sha256"]):
                raise DeltaProblem(f"its list keeps {shown(path)!r} but gives it other bytes")
            if op != "keep":
                offset, length = member(entry, "offset", int), member(entry, "length", int)
                if offset > len(payload) or length > len(payload) - offset:
                    raise DeltaProblem(f"the frame of {shown(path)!r} lies outside the payload")
        else:
            raise DeltaProblem(f"its list's {shown(path)!r} is of the type {shown(kind)!r}")
    for path in member(listing, "removed", list):
        plain_path(path)
    return listing, payload


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while piece := f.read(1 << 20):
            digest.update(piece)
    return digest.hexdigest()


def same_bytes(a, b):
    with open(a, "rb") as left, open(b, "rb") as right:
        while True:
            x, y = left.read(1 << 20), right.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def check_delta(path, header, old, new, work):
    """Applies the delta file at `path` to the bundle `old` as a client does, from the file's bytes alone (its own
    reading of the list, the zstd tool for the frames, each decoded within the window a client allows), and
    compares the folder it makes with the bundle `new`: every path, type, mode, byte and link target."""
    with open(path, "rb") as f:
        data = memoryview(f.read())
    listing, payload = read_delta_file(data)
    for name, value in header.items():
        if listing[name] != value:
            raise DeltaProblem(f"its list's `{name}` is {shown(listing[name])!r}, not {shown(value)!r}")
    old_mode, old_nodes = old
    new_mode, new_nodes = new
    root = os.path.join(work, "applied")
    os.mkdir(root, 0o700)
    frame_path, decoded = os.path.join(work, "check-frame"), os.path.join(work, "check-decoded")
    folders = []
    for entry in listing["entries"]:
        target = os.path.join(root, *entry["path"].split("/"))
        if entry["type"] == "dir":
            os.mkdir(target, 0o700)  # writable while it fills; its mode at the end
            folders.append((target, entry["mode"]))
            continue
        if entry["type"] == "link":
            os.symlink(entry["target"], target)
            continue
        source = None
        if entry["op"] != "add":
            source = old_nodes.get(entry["path"])
            if source is None or source.kind != "file" or source.size != entry["sourceSize"] \
                    or file_sha256(source.disk) != entry["sourceSha256"]:
                raise DeltaProblem(f"{shown(entry['path'])!r} is not in the earlier bundle as its list says")
        if entry["op"] == "keep":
            made = source.disk
        else:
            with open(frame_path, "wb") as f:
                f.write(payload[entry["offset"]:entry["offset"] + entry["length"]])
            window = max(10, ((source.size if source else 0) + entry["size"] - 1).bit_length())
            command = ["zstd", "-d", "-q", "-c", "--no-progress", f"--memory={1 << window}"]
            if source:
                command.append(f"--patch-from={source.disk}")
            with open(decoded, "wb") as f:
                done = subprocess.run(command + ["--", frame_path], stdout=f, stderr=subprocess.PIPE)
            if done.returncode != 0:
                said = done.stderr.decode(errors="replace").strip().splitlines()
                raise DeltaProblem(f"the frame of {shown(entry['path'])!r} does not decode within a client's window"
                                   + (f" (zstd: {shown(said[-1])})" if said else ""))
            made = decoded
        if os.path.getsize(made) != entry["size"] or file_sha256(made) != entry["sha256"]:
            raise DeltaProblem(f"{shown(entry['path'])!r} comes out other than its list says")
        shutil.copyfile(made, target)
        os.chmod(target, entry["mode"])
    for folder, bits in reversed(folders):
        os.chmod(folder, bits)
    os.chmod(root, listing["mode"])
    if set(listing["removed"]) != set(old_nodes) - set(new_nodes):
        raise DeltaProblem("its list's `removed` is not the earlier bundle's paths that the new one lacks")

    made = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(folder, name)
            made[os.path.relpath(full, root).replace(os.sep, "/")] = full
    if set(made) != set(new_nodes):
        missing, extra = sorted(set(new_nodes) - set(made)), sorted(set(made) - set(new_nodes))
        raise DeltaProblem("applied, it makes another set of paths than the new bundle's"
                           + (f"; missing: {', '.join(map(shown, missing[:5]))}" if missing else "")
                           + (f"; extra: {', '.join(map(shown, extra[:5]))}" if extra else ""))
    if stat.S_IMODE(os.lstat(root).st_mode) != new_mode:
        raise DeltaProblem("applied, it gives the bundle folder another mode than the new bundle's")
    for name, full in made.items():
        node, status = new_nodes[name], os.lstat(full)
        kind = "dir" if stat.S_ISDIR(status.st_mode) else "link" if stat.S_ISLNK(status.st_mode) else \
            "file" if stat.S_ISREG(status.st_mode) else "other"
        differs = kind != node.kind
        if not differs and kind == "link":
            differs = os.readlink(full) != node.target
        elif not differs:
            differs = stat.S_IMODE(status.st_mode) != node.mode
            differs = differs or kind == "file" and (status.st_size != node.size or not same_bytes(full, node.disk))
        if differs:
            raise DeltaProblem(f"applied, it makes {shown(name)!r} other than the new bundle has it")
