"""End-to-end harness: a private Xvfb, the application driven by WebKitWebDriver, xdotool for native input.

Each launch goes through a small wrapper that records the application's exit status, because the driver, not the
test, starts the process. Every process the test starts ends with it, however it ends (see watch_helpers).
"""

import argparse
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

SKIP = 77
WATCHMAN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "watchman.py")
HELPER_GROUP = None  # the process group for helpers, once watch_helpers has run


def watch_helpers():
    """Starts the watchman (tests/support/watchman.py), which ends this test's helpers once this process has
    ended, also when it crashed or was killed. Returns the process group that helpers are started in
    (subprocess.Popen's process_group); whatever inherits this process's environment is found without it."""
    global HELPER_GROUP
    if HELPER_GROUP is None:
        token = f"{os.getpid()}-{secrets.token_hex(8)}"
        # The write end stays open, in this process only (os.pipe is not inherited), until it ends.
        read_end, write_end = os.pipe()
        HELPER_GROUP = os.posix_spawn(
            sys.executable, [sys.executable, WATCHMAN, token], os.environ,
            file_actions=[(os.POSIX_SPAWN_DUP2, read_end, 0), (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                          (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)],
            setpgroup=0,
        )
        os.close(read_end)
        os.environ["QUORBEL_TEST_WATCH"] = token
    return HELPER_GROUP


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--automation", required=True, help="ON when the build compiled WebKit automation in")
    parser.add_argument("--artifacts", required=True)
    args, rest = parser.parse_known_args()
    return args, rest


class Display:
    """An Xvfb server on a free display number."""

    def __init__(self, size="1280x1024x24"):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", size, "-nolisten", "tcp"],
            pass_fds=[write_end],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            process_group=watch_helpers(),
        )
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not report a display")
                number += chunk
        self.name = ":" + number.decode().strip()

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def xdotool(*args, timeout=20):
    return subprocess.run(
        ["xdotool", *args], check=True, capture_output=True, text=True, timeout=timeout
    ).stdout.strip()


def find_window(title, timeout=20):
    """The X window id of the first window whose title is exactly `title`."""
    return xdotool("search", "--sync", "--onlyvisible", "--name", "^" + title + "$", timeout=timeout).splitlines()[0]


def window_icon(window):
    """The window's _NET_WM_ICON as (width, height, pixels), pixels being ARGB numbers row by row, or None."""
    text = subprocess.run(["xprop", "-id", window, "-notype", "32c", "_NET_WM_ICON"], check=True,
                          capture_output=True, text=True, timeout=20).stdout
    if "=" not in text:
        return None
    numbers = [int(n) for n in text.split("=", 1)[1].replace(",", " ").split()]
    # The first icon of the list is enough: the window gets one size only.
    width, height = numbers[0], numbers[1]
    return width, height, numbers[2:2 + width * height]


def wait_for(condition, timeout, what):
    """Polls `condition` until it returns something true; fails the test with `what` after `timeout` seconds."""
    deadline = time.time() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.time() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.05)


def port_open(port):
    """Whether something accepts connections on the loopback port."""
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def save_screenshot(artifacts, name):
    """Saves the whole screen as PNG under the artefacts folder and returns the path."""
    import gi

    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk

    root = Gdk.get_default_root_window()
    image = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
    path = os.path.join(artifacts, name + ".png")
    image.savev(path, "png", [], [])
    print(f"screenshot: {path}", flush=True)
    return path


def press(window, *keys):
    # GTK ignores synthetic events sent to a window; focus it and type into the focus instead.
    xdotool("windowfocus", "--sync", window)
    xdotool("key", "--clearmodifiers", *keys)


class Launch:
    """One run of the application, driven through WebKitWebDriver."""

    def __init__(self, binary, workdir):
        from selenium import webdriver

        self.workdir = tempfile.mkdtemp(dir=workdir)
        self.status_file = os.path.join(self.workdir, "status")
        self.pid_file = os.path.join(self.workdir, "pid")
        wrapper = os.path.join(self.workdir, "quorbel")
        with open(wrapper, "w") as f:
            f.write(
                "#!/bin/sh\n"
                f"'{binary}' \"$@\" &\n"
                "child=$!\n"
                f"echo $child > '{self.pid_file}'\n"
                "trap 'kill $child 2>/dev/null' TERM INT HUP\n"
                "wait $child\n"
                f"echo $? > '{self.status_file}'\n"
            )
        os.chmod(wrapper, 0o755)
        options = webdriver.WebKitGTKOptions()
        options.binary_location = wrapper
        options.add_argument("--automation")
        options.set_capability("browserName", "QuorBel")
        self.driver = webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver", options=options)

    def call(self, command, args=None):
        """Calls a command from the page; returns ("ok", value) or ("err", rejection)."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.quorbel.callCommand(arguments[0], arguments[1])"
            "  .then((v) => done(['ok', v]), (e) => done(['err', e]));",
            command,
            {} if args is None else args,
        )

    def exit_status(self, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if os.path.exists(self.status_file):
                with open(self.status_file) as f:
                    text = f.read().strip()
                if text:
                    return int(text)
            time.sleep(0.05)
        return None

    def end(self):
        try:
            self.driver.quit()
        except Exception:
            pass
        # The application may outlive its wrapper if the driver killed only the wrapper.
        try:
            with open(self.pid_file) as f:
                os.kill(int(f.read().strip()), signal.SIGTERM)
        except (OSError, ValueError):
            pass


def main(test_module_globals):
    """Runs the module's tests under a private display and data folders; exits 77 without automation."""
    args, rest = parse_args()
    if args.automation.upper() not in ("ON", "1", "TRUE", "YES"):
        print("skipped: the application was built without QUORBEL_AUTOMATION")
        sys.exit(SKIP)
    os.makedirs(args.artifacts, exist_ok=True)
    watch_helpers()
    home = tempfile.mkdtemp(prefix="quorbel-e2e-")
    display = Display()
    # A private home keeps the web view's data store out of the developer's own and lets a test restart into it.
    os.environ.update(
        {
            "DISPLAY": display.name,
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "NO_AT_BRIDGE": "1",
        }
    )
    for folder in ("data", "cache", "config"):
        os.makedirs(os.path.join(home, folder), exist_ok=True)
    # Debian's selenium 4.8 warns about its own use of desired capabilities with the WebKitGTK driver.
    warnings.filterwarnings("ignore", category=DeprecationWarning, module="selenium")
    test_module_globals["BINARY"] = args.binary
    test_module_globals["ARTIFACTS"] = args.artifacts
    test_module_globals["WORKDIR"] = home
    try:
        program = unittest.main(module=test_module_globals["__name__"], argv=[sys.argv[0], *rest], exit=False,
                                verbosity=2)
        ok = program.result.wasSuccessful()
    finally:
        display.close()
        shutil.rmtree(home, ignore_errors=True)
    sys.exit(0 if ok else 1)
