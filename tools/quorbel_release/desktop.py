"""What puts a bundle into the desktop's menu: its Desktop Entry, its icon in the hicolor sizes, and the script that
installs both for the user."""
import os
import shutil
import subprocess

from .common import REPOSITORY

HICOLOR_SIZES = (16, 24, 32, 48, 64, 128, 256)
ICON_SOURCE = os.path.join(REPOSITORY, "icons", "quorbel.svg")
DESKTOP_SCRIPT = "install-desktop-entry"


def desktop_entry(args):
    """The bundle's Desktop Entry. Its Exec names the program only: the install script writes the absolute path of
    the installed bundle's program into the user's copy."""
    return "\n".join([
        "[Desktop Entry]",
        "Type=Application",
        "Version=1.4",
        f"Name={args.name}",
        "Comment=Greets you and keeps itself up to date",
        f"Exec={args.executable_name}",
        f"Icon={args.identifier}",
        "Terminal=false",
        "Categories=Utility;",
        "StartupNotify=true",
        # GTK names the window class after the program.
        f"StartupWMClass={args.executable_name}",
        "",
    ])


INSTALL_SCRIPT = r"""#!/bin/sh
# Adds @NAME@ to your desktop's application menu, or takes it out again.
#
#   install-desktop-entry            writes the menu entry and the icons under ${XDG_DATA_HOME:-~/.local/share}
#   install-desktop-entry --remove   removes them again
#
# The entry starts this bundle's program by its absolute path. An update replaces the bundle in place, so the entry
# keeps starting the installed version; after moving the bundle elsewhere, run this again from the new place.
set -eu
here=$(cd "$(dirname "$0")" && pwd -P)
program="$(cd "$here/$(dirname "@PROGRAM@")" && pwd -P)/$(basename "@PROGRAM@")"
id="@ID@"
data="${XDG_DATA_HOME:-$HOME/.local/share}"
case "$data" in /*) ;; *) data="$HOME/.local/share" ;; esac  # a relative XDG_DATA_HOME is to be ignored
entry="$data/applications/$id.desktop"

refresh() {
  # Menus notice new entries by themselves; icon caches look at the theme folder's time.
  touch "$data/icons/hicolor" 2>/dev/null || true
}

case "${1:-}" in
--remove)
  rm -f "$entry"
  for icon in "$here"/icons/hicolor/*/apps/"$id".*; do
    [ -e "$icon" ] || continue
    target="$data/icons/hicolor/${icon#"$here/icons/hicolor/"}"
    rm -f "$target"
    # The size folders this script made, when nothing else is in them.
    rmdir "$(dirname "$target")" "$(dirname "$(dirname "$target")")" 2>/dev/null || true
  done
  refresh
  echo "removed $entry"
  ;;
"")
  [ -x "$program" ] || { echo "install-desktop-entry: no program at $program" >&2; exit 1; }
  case "$program" in *'
'*) echo "install-desktop-entry: the bundle's path holds a line break" >&2; exit 1 ;; esac
  for icon in "$here"/icons/hicolor/*/apps/"$id".*; do
    [ -e "$icon" ] || continue
    target="$data/icons/hicolor/${icon#"$here/icons/hicolor/"}"
    mkdir -p "$(dirname "$target")"
    cp "$icon" "$target"
  done
  mkdir -p "$data/applications"
  # Exec quoting: inside double quotes \ " ` $ take a backslash, which the string escapes double; % is doubled.
  quoted=$(printf '%s' "$program" | sed -e 's/[\\"`$]/\\\\&/g' -e 's/%/%%/g')
  temporary="$entry.new"
  EXEC_LINE="Exec=\"$quoted\"" awk '/^Exec=/ { print ENVIRON["EXEC_LINE"]; next } { print }' \
    "$here/@ENTRY@" > "$temporary"
  mv "$temporary" "$entry"
  refresh
  echo "added $entry"
  ;;
*)
  echo "usage: $0 [--remove]" >&2
  exit 2
  ;;
esac
"""


def render_icon(size, path):
    """The icon as a PNG of `size` pixels square, rendered from the SVG with rsvg-convert."""
    subprocess.run(["rsvg-convert", "-w", str(size), "-h", str(size), "-f", "png", "-o", path, ICON_SOURCE],
                   check=True)


def add_desktop_files(args, resources, program):
    """The Desktop Entry, the icon in the hicolor sizes and the script that installs both for the user."""
    os.makedirs(resources, exist_ok=True)
    entry_name = args.identifier + ".desktop"
    with open(os.path.join(resources, entry_name), "w") as f:
        f.write(desktop_entry(args))
    for size in HICOLOR_SIZES:
        folder = os.path.join(resources, "icons", "hicolor", f"{size}x{size}", "apps")
        os.makedirs(folder, exist_ok=True)
        render_icon(size, os.path.join(folder, args.identifier + ".png"))
    scalable = os.path.join(resources, "icons", "hicolor", "scalable", "apps")
    os.makedirs(scalable, exist_ok=True)
    shutil.copyfile(ICON_SOURCE, os.path.join(scalable, args.identifier + ".svg"))
    script = (INSTALL_SCRIPT.replace("@NAME@", args.name).replace("@ID@", args.identifier)
              .replace("@ENTRY@", entry_name).replace("@PROGRAM@", os.path.relpath(program, resources)))
    path = os.path.join(resources, DESKTOP_SCRIPT)
    with open(path, "w") as f:
        f.write(script)
    os.chmod(path, 0o755)
