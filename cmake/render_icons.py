#!/usr/bin/env python3
"""Renders the application's icon files from its one SVG with rsvg-convert.

    render_icons.py ICON.svg CONFIG.json OUTDIR

Writes every file that the configuration's bundle icon list names ("icons/32x32.png", "icons/128x128@2x.png",
"icons/icon.icns", "icons/icon.ico"), relative to OUTDIR, and OUTDIR/window-icon.rgba: the 32 x 32 window icon as
straight RGBA, row by row, which the program carries compiled in.
"""
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib

WINDOW_ICON_SIZE = 32
ICNS_TYPES = {128: b"ic07", 256: b"ic08", 512: b"ic09"}
ICO_SIZES = (16, 24, 32, 48, 64, 256)


def render(svg, size):
    """The icon as PNG bytes, size x size pixels."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "icon.png")
        subprocess.run(["rsvg-convert", "-w", str(size), "-h", str(size), "-f", "png", "-o", path, svg], check=True)
        with open(path, "rb") as f:
            return f.read()


def rgba_of(png):
    """Straight RGBA rows of an 8-bit, non-interlaced RGBA PNG (what rsvg-convert writes)."""
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    position, data, header = 8, b"", None
    while position < len(png):
        length, kind = struct.unpack(">I4s", png[position:position + 8])
        body = png[position + 8:position + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            data += body
        position += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 6 or interlace != 0:
        raise ValueError(f"unexpected PNG format (depth {depth}, colour type {colour}, interlace {interlace})")
    raw = zlib.decompress(data)
    stride, pixel = width * 4, 4
    rows, previous, offset = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[offset], bytearray(raw[offset + 1:offset + 1 + stride])
        offset += 1 + stride
        for i in range(stride):
            left = line[i - pixel] if i >= pixel else 0
            up = previous[i]
            upper_left = previous[i - pixel] if i >= pixel else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                estimate = left + up - upper_left
                a, b, c = abs(estimate - left), abs(estimate - up), abs(estimate - upper_left)
                predictor = left if a <= b and a <= c else up if b <= c else upper_left
                line[i] = (line[i] + predictor) & 0xFF
            elif kind != 0:
                raise ValueError(f"unknown PNG filter {kind}")
        rows.append(bytes(line))
        previous = line
    return b"".join(rows)


def icns(svg):
    """An Apple icon file whose entries are PNGs."""
    entries = b""
    for size, kind in ICNS_TYPES.items():
        png = render(svg, size)
        entries += kind + struct.pack(">I", 8 + len(png)) + png
    return b"icns" + struct.pack(">I", 8 + len(entries)) + entries


def ico(svg):
    """A Windows icon file whose entries are PNGs (allowed since Windows Vista)."""
    images = [render(svg, size) for size in ICO_SIZES]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, png in zip(ICO_SIZES, images):
        side = 0 if size >= 256 else size  # 0 means 256
        directory += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(png), offset)
        offset += len(png)
    return directory + b"".join(images)


def contents_for(name, svg):
    base = os.path.basename(name)
    sized = re.fullmatch(r"(\d+)x(\d+)(?:@(\d+)x)?\.png", base)
    if sized:
        width, height, scale = int(sized[1]), int(sized[2]), int(sized[3] or 1)
        if width != height:
            raise ValueError(f"{name}: the icon is square")
        return render(svg, width * scale)
    if base.endswith(".icns"):
        return icns(svg)
    if base.endswith(".ico"):
        return ico(svg)
    raise ValueError(f"{name}: no rule makes this icon file")


def main():
    svg, config, out = sys.argv[1:4]
    with open(config) as f:
        names = json.load(f).get("bundle", {}).get("icons", [])
    for name in names:
        path = os.path.join(out, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(contents_for(name, svg))
    pixels = rgba_of(render(svg, WINDOW_ICON_SIZE))
    assert len(pixels) == WINDOW_ICON_SIZE * WINDOW_ICON_SIZE * 4
    with open(os.path.join(out, "window-icon.rgba"), "wb") as f:
        f.write(pixels)


if __name__ == "__main__":
    try:
        main()
    except (OSError, ValueError, subprocess.CalledProcessError) as failure:
        print(f"render_icons: {failure}", file=sys.stderr)
        sys.exit(1)
