"""The dialog and opener services in the real application: the page calls them, native dialogs are answered with
xdotool, and a stand-in xdg-open first on PATH records what the opener launched."""

import os
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))
import harness  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

BINARY = ARTIFACTS = WORKDIR = None  # set by harness.main


def answer_later(title, key, exclude=()):
    """Waits in the background for a window titled `title` (other than those in `exclude`) and presses `key`."""

    def answer():
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                ids = harness.xdotool("search", "--onlyvisible", "--name", "^" + title + "$", timeout=5).splitlines()
            except Exception:  # xdotool fails when nothing matches yet
                ids = []
            fresh = [i for i in ids if i not in exclude]
            if fresh:
                harness.press(fresh[-1], key)
                return
            time.sleep(0.05)

    thread = threading.Thread(target=answer)
    thread.start()
    return thread


class PageServices(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bin = tempfile.mkdtemp(dir=WORKDIR)
        cls.record = os.path.join(cls.bin, "opened")
        with open(os.path.join(cls.bin, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$@" >> "' + cls.record + '"\n')
        os.chmod(os.path.join(cls.bin, "xdg-open"), 0o755)
        # The driver starts the application with its own environment, which it takes from ours.
        os.environ["PATH"] = cls.bin + os.pathsep + os.environ["PATH"]
        cls.app = harness.Launch(BINARY, WORKDIR)
        cls.driver = cls.app.driver
        cls.driver.set_script_timeout(30)
        WebDriverWait(cls.driver, 20).until(lambda d: d.find_elements(By.ID, "greet-input"))
        cls.main_window = harness.find_window("QuorBel")

    @classmethod
    def tearDownClass(cls):
        cls.app.end()

    def opened(self, count):
        deadline = time.time() + 10
        while time.time() < deadline:
            if os.path.exists(self.record):
                with open(self.record) as f:
                    lines = f.read().splitlines()
                if len(lines) >= count:
                    return lines
            time.sleep(0.05)
        return []

    def test_update_prompt_is_answered_from_its_native_dialog(self):
        args = {"message": "Update 1.2.0 is available. Install now?", "title": "Update Available",
                "okButtonLabel": "Yes", "cancelButtonLabel": "Later"}
        for key, expected in (("Return", True), ("Escape", False)):
            with self.subTest(key=key):
                user = answer_later("Update Available", key)
                self.assertEqual(self.app.call("plugin:dialog|confirm", args), ["ok", expected])
                user.join()

    def test_alert_returns_at_once_and_confirm_answers_through_a_promise(self):
        # The alert's title is the product name, as is the main window's: answer the other one.
        self.assertIsNone(self.driver.execute_script("return window.alert('Saved')"))
        answer_later("QuorBel", "Return", exclude=[self.main_window]).join()
        user = answer_later("QuorBel", "Return", exclude=[self.main_window])
        answer = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "const p = window.confirm('Proceed?');"
            "p.then((v) => done([p instanceof Promise, v]));"
        )
        user.join()
        self.assertEqual(answer, [True, True])

    def test_urls_go_to_the_launcher_only_within_the_scope(self):
        self.assertEqual(self.app.call("plugin:opener|open_url", {"url": "https://example.com/a?q=1"}), ["ok", None])
        self.assertEqual(self.opened(1)[-1], "https://example.com/a?q=1")
        self.assertEqual(self.app.call("plugin:opener|open_url", {"url": "file:///etc/passwd"}),
                         ["err", "Not allowed to open url file:///etc/passwd"])
        self.assertEqual(self.app.call("plugin:opener|open_path", {"path": "/etc"}),
                         ["err", "Command plugin:opener|open_path not allowed by ACL"])

        # A real click on a link that opens a new tab goes to the launcher, and the page stays where it is.
        self.driver.execute_script(
            "const a = document.createElement('a'); a.id = 'ext'; a.target = '_blank';"
            "a.href = 'https://example.org/clicked'; a.textContent = 'external'; document.body.prepend(a);"
        )
        before = len(self.opened(1))
        self.driver.find_element(By.ID, "ext").click()
        self.assertEqual(self.opened(before + 1)[-1], "https://example.org/clicked")
        self.assertEqual(self.driver.current_url, "quorbel://localhost/")


if __name__ == "__main__":
    harness.main(globals())
