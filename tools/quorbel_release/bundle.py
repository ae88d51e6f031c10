"""The bundle: laying it out (its parts, the release file that lists them), packing it into the archive, and
reading an archive's bundle as a client checks it."""
import gzip
import os
import plistlib
import shutil
import stat
import tarfile
import zlib

from .common import Mismatch, fail, shown, size_text
from .desktop import add_desktop_files

BUNDLE_MARKER = ".bundle-identifier"
# Beside the marker: which release the bundle is and every path it holds. An installed QuorBel replaces its
# folder only when it holds nothing else, and takes a new bundle only when this file names the offered release.
RELEASE_FILE = ".bundle-release"
# The installation helper, built beside the program, which installs updates into folders only root may write.
HELPER = "quorbel-install"


def lay_out(args, root):
    """Builds the bundle folder under root and returns its name."""
    if args.layout == "macos":
        name = args.name + ".app"
        contents = os.path.join(root, name, "Contents")
        os.makedirs(os.path.join(contents, "MacOS"))
        program = os.path.join(contents, "MacOS", args.executable_name)
        info = {
            "CFBundleName": args.name,
            "CFBundleDisplayName": args.name,
            "CFBundleIdentifier": args.identifier,
            "CFBundleExecutable": args.executable_name,
            "CFBundleShortVersionString": args.version,
            "CFBundleVersion": args.version,
            "CFBundlePackageType": "APPL",
        }
        with open(os.path.join(contents, "Info.plist"), "wb") as f:
            plistlib.dump(info, f)
        resources = os.path.join(contents, "Resources")
    else:
        name = args.name
        os.makedirs(os.path.join(root, name))
        program = os.path.join(root, name, args.executable_name)
        resources = os.path.join(root, name)
    os.makedirs(resources, exist_ok=True)
    for add in BUNDLE_PARTS:
        add(args, resources, program)
    write_release_file(args, os.path.join(root, name), os.path.join(resources, RELEASE_FILE))
    return name


def add_marker(args, resources, program):
    """The mark an installed QuorBel looks for before it replaces the folder it runs from: without it, the folder
    is not known to be a bundle of this application (it could be ~/Downloads or /usr/local/bin)."""
    with open(os.path.join(resources, BUNDLE_MARKER), "w") as f:
        f.write(args.identifier + "\n")


def add_program(args, resources, program):
    """The built program, --binary, under its name in the bundle."""
    shutil.copyfile(args.binary, program)
    os.chmod(program, 0o755)


def add_helper(args, resources, program):
    """The installation helper beside the program: --helper, else the one built beside --binary, if any."""
    helper = args.helper or os.path.join(os.path.dirname(args.binary), HELPER)
    if args.helper or os.path.isfile(helper):
        target = os.path.join(os.path.dirname(program), HELPER)
        shutil.copyfile(helper, target)
        os.chmod(target, 0o755)


def add_included(args, resources, program):
    """Each --include, a file or a folder, beside the marker."""
    for extra in args.include:
        target = os.path.join(resources, os.path.basename(extra.rstrip("/")))
        if os.path.isdir(extra):
            shutil.copytree(extra, target, symlinks=True)
        else:
            shutil.copy2(extra, target)


# What goes into a bundle, in this order: each part is called with the arguments, the folder of the marker and
# resources, and the program's path. The release file comes after them all, since it lists every path they made.
BUNDLE_PARTS = [add_marker, add_program, add_helper, add_desktop_files, add_included]


def bundle_paths(top):
    """Every path below the bundle folder, relative to it, without following links."""
    paths = []
    for folder, dirs, files in os.walk(top):
        for entry in dirs + files:
            paths.append(os.path.relpath(os.path.join(folder, entry), top))
    return sorted(paths)


def write_release_file(args, top, path):
    """The release file: one item a line, "identifier", "version", "platform", then "path" for every path of the
    bundle, the release file's own included."""
    paths = sorted(bundle_paths(top) + [os.path.relpath(path, top)])
    for entry in paths:
        if "\n" in entry or "\r" in entry:
            fail(f"the bundle path {entry!r} holds a line break; the release file lists one path a line")
    lines = [f"identifier {args.identifier}", f"version {args.version}", f"platform {args.platform}"]
    lines += [f"path {entry}" for entry in paths]
    with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write("\n".join(lines) + "\n")


def unpacked_size(top):
    """The bytes the unpacked bundle takes on a disk of 4 KiB blocks: what a client checks it has free."""
    block = 4096
    total = block
    for folder, dirs, files in os.walk(top):
        for entry in dirs + files:
            status = os.lstat(os.path.join(folder, entry))
            total += block if stat.S_ISDIR(status.st_mode) else -(-status.st_size // block) * block
    return total


def pack(root, name, archive, mtime):
    """A .tar.gz with the bundle folder as its one top-level entry; same input, same bytes, whatever the umask."""
    def normalise(info):
        info.uid = info.gid = 0
        info.uname = info.gname = ""
        info.mtime = mtime
        if info.isdir():
            info.mode = 0o755
        elif info.isfile():
            info.mode = 0o755 if info.mode & 0o111 else 0o644
        return info

    with open(archive, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=mtime) as compressed:
            with tarfile.open(fileobj=compressed, mode="w", format=tarfile.PAX_FORMAT) as tar:
                top = os.path.join(root, name)
                tar.add(top, arcname=name, recursive=False, filter=normalise)
                for folder, dirs, files in os.walk(top):
                    dirs.sort()
                    for entry in sorted(dirs + files):
                        path = os.path.join(folder, entry)
                        tar.add(path, arcname=os.path.relpath(path, root), recursive=False, filter=normalise)


# What a client reads of a bundle's marker and release file (src/platform/bundle).
MARKER_BYTES = 4096
RELEASE_FILE_BYTES = 8 << 20
BLOCK = 4096
# Where the marker and the release file lie: the top of a portable bundle, Contents/Resources of a macos one.
BUNDLE_FILES = [folder + name for folder in ("", "Contents/Resources/") for name in (BUNDLE_MARKER, RELEASE_FILE)]


def inspect_bundle(path, url):
    """Reads the archive as a client unpacks it: one top-level folder, the bundle. Returns its marker's text, its
    release file (identifier, version, platform, paths), every path below the top and the bytes the unpacked
    bundle takes on a disk of 4 KiB blocks (as tools/release counts them)."""
    paths, kinds, sizes = set(), {}, {}
    marker_texts, release_texts = {}, {}
    tops = set()
    total = BLOCK
    try:
        with tarfile.open(path, mode="r|gz") as tar:
            for member in tar:
                name = member.name
                normal = os.path.normpath(name) if name else ""
                parts = normal.split("/")
                if not name or name.startswith("/") or ".." in parts or normal == ".":
                    raise Mismatch(url, f"holds the entry {shown(name)!r}, which lies outside a bundle folder")
                tops.add(parts[0])
                if len(tops) > 1:
                    raise Mismatch(url, f"has more than one top-level entry ({', '.join(sorted(map(shown, tops)))}); "
                                   "a release holds one folder, the bundle")
                if len(parts) == 1:
                    if not member.isdir():
                        raise Mismatch(url, f"its top-level entry {shown(name)!r} is not a folder")
                    continue
                relative = "/".join(parts[1:])
                for depth in range(1, len(parts) - 1):
                    folder = "/".join(parts[1:depth + 1])
                    if folder not in paths:
                        paths.add(folder)
                        kinds[folder] = "dir"
                        total += BLOCK
                if relative in paths and kinds.get(relative) != "dir":
                    raise Mismatch(url, f"holds {shown(relative)!r} twice")
                if member.isdir():
                    if relative not in paths:
                        total += BLOCK
                    kinds[relative] = "dir"
                elif member.isreg():
                    kinds[relative] = "file"
                    sizes[relative] = member.size
                    total += -(-member.size // BLOCK) * BLOCK
                    if relative in BUNDLE_FILES:
                        limit = MARKER_BYTES if relative.endswith(BUNDLE_MARKER) else RELEASE_FILE_BYTES
                        if member.size > limit:
                            raise Mismatch(url, f"its {shown(relative)} is larger than {size_text(limit)}")
                        data = tar.extractfile(member).read()
                        (marker_texts if relative.endswith(BUNDLE_MARKER) else release_texts)[relative] = data
                elif member.issym():
                    kinds[relative] = "link"
                    total += -(-len(member.linkname.encode(errors="surrogateescape")) // BLOCK) * BLOCK
                elif member.islnk():
                    target = "/".join(os.path.normpath(member.linkname).split("/")[1:])
                    if kinds.get(target) != "file":
                        raise Mismatch(url, f"its hard link {shown(relative)!r} names no file before it")
                    kinds[relative] = "file"
                    sizes[relative] = sizes[target]
                    total += -(-sizes[target] // BLOCK) * BLOCK
                else:
                    raise Mismatch(url, f"holds {shown(relative)!r}, which is neither a file, a folder nor a link")
                paths.add(relative)
    except (tarfile.TarError, EOFError, OSError, zlib.error) as error:
        raise Mismatch(url, f"does not unpack as a .tar.gz: {shown(error)}")
    if not tops:
        raise Mismatch(url, "is an empty archive")
    for folder in ("", "Contents/Resources/"):
        marker = folder + BUNDLE_MARKER
        if marker in marker_texts:
            release = folder + RELEASE_FILE
            if release not in release_texts:
                raise Mismatch(url, f"its bundle has a marker but no release file {release}; a client refuses "
                               "to install it")
            return marker_texts[marker], parse_release_file(release_texts[release]), paths, total
    raise Mismatch(url, f"holds no bundle of this application: no {BUNDLE_MARKER} at the bundle's top or in "
                   "Contents/Resources")


def parse_release_file(data):
    """The release file as a client reads it: lines "KIND VALUE"; the last of each single kind counts."""
    release = {"identifier": "", "version": "", "platform": "", "paths": []}
    for line in data.decode("utf-8", errors="surrogateescape").split("\n"):
        kind, space, value = line.partition(" ")
        if not space:
            continue
        if kind == "path":
            release["paths"].append(value)
        elif kind in release:
            release[kind] = value
    return release
