"""The real window under Xvfb: the greeting form, the bridge from the page, the menu bar and the ways out."""

import http.server
import os
import pathlib
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.common.exceptions import NoSuchFrameException  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

BINARY = ARTIFACTS = WORKDIR = None  # set by harness.main
PAGE_URL = "quorbel://localhost/"


class GreetingPage(unittest.TestCase):
    """One launch; the tests run in order against the same page."""

    @classmethod
    def setUpClass(cls):
        cls.app = harness.Launch(BINARY, WORKDIR)
        cls.driver = cls.app.driver
        WebDriverWait(cls.driver, 20).until(lambda d: d.find_elements(By.ID, "greet-input"))
        # Survives only as long as the document does: a reload or navigation would drop it.
        cls.driver.execute_script("window.__sameDocument = true;")

    @classmethod
    def tearDownClass(cls):
        cls.app.end()

    def greeting(self):
        return self.driver.find_elements(By.CSS_SELECTOR, "main.container > p")[1]

    def submit(self, name=None):
        field = self.driver.find_element(By.ID, "greet-input")
        if name is not None:
            field.clear()
            field.send_keys(name)
        before = self.driver.execute_script("return window.__greetings = (window.__greetings || 0) + 1;")
        self.driver.execute_script(
            "const n = arguments[0]; const p = document.querySelectorAll('main.container > p')[1];"
            "const o = new MutationObserver(() => { window.__seen = n; o.disconnect(); });"
            "o.observe(p, {childList: true, characterData: true, subtree: true});",
            before,
        )
        # The click moves the focus away from the field first, which commits the typed name ("change").
        self.driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        WebDriverWait(self.driver, 10).until(lambda d: d.execute_script("return window.__seen") == before)
        return self.greeting().text

    def test_01_window_title_size_and_structure(self):
        window = harness.find_window("QuorBel")
        self.assertTrue(window)
        self.assertEqual(
            self.driver.execute_script("return [innerWidth, innerHeight, devicePixelRatio]"), [800, 600, 1]
        )
        self.assertEqual(self.driver.current_url, PAGE_URL)
        structure = self.driver.execute_script(
            "const main = document.querySelector('#root > main.container');"
            "return [...main.children].map((e) => e.outerHTML);"
        )
        self.assertEqual(
            structure,
            [
                "<p>QuorBel!</p>",
                '<form class="row"><input id="greet-input" placeholder="Enter a name...">'
                '<button type="submit">Greet</button></form>',
                "<p></p>",
            ],
        )
        # The menu bar sits above the web view: the window is taller than the page it shows.
        geometry = harness.xdotool("getwindowgeometry", "--shell", window)
        values = dict(line.split("=") for line in geometry.splitlines())
        self.assertEqual(int(values["WIDTH"]), 800)
        self.assertGreater(int(values["HEIGHT"]), 600)
        self.assertEqual(int(values["X"]), (1280 - 800) // 2)

    def test_01_the_window_shows_the_application_icon(self):
        width, height, pixels = harness.window_icon(harness.find_window("QuorBel"))
        self.assertEqual((width, height), (32, 32))
        self.assertEqual(len(pixels), 32 * 32)

        def alpha(x, y):
            return pixels[y * 32 + x] >> 24

        # A rounded square: clear corners, an opaque blue face, the white letter across the middle.
        self.assertEqual([alpha(0, 0), alpha(31, 0), alpha(0, 31), alpha(31, 31)], [0, 0, 0, 0])
        face = pixels[16 * 32 + 3]
        self.assertEqual(face >> 24, 0xFF)
        self.assertGreater(face & 0xFF, (face >> 16) & 0xFF, "the face is blue")
        self.assertIn(0xFFFFFFFF, pixels, "the letter is white")

    def test_02_submitting_without_typing_greets_nobody(self):
        self.assertEqual(self.submit(), "Hello, ! from QuorBel!!")

    def test_03_a_committed_name_is_greeted(self):
        self.assertEqual(self.submit("Ada"), "Hello, Ada! from QuorBel!!")
        path = os.path.join(ARTIFACTS, "window-greeting.png")
        self.driver.save_screenshot(path)
        print(f"screenshot: {path}")

    def test_04_markup_in_a_name_is_shown_as_text(self):
        self.assertEqual(self.submit("<b>Bold</b>"), "Hello, <b>Bold</b>! from QuorBel!!")
        self.assertEqual(
            self.driver.execute_script("return document.querySelectorAll('main.container > p')[1].children.length"), 0
        )

    def test_05_a_second_submission_replaces_the_first(self):
        self.submit("First")
        self.assertEqual(self.submit("Second"), "Hello, Second! from QuorBel!!")

    def test_06_submitting_never_leaves_the_document(self):
        self.assertEqual(self.driver.current_url, PAGE_URL)
        self.assertTrue(self.driver.execute_script("return window.__sameDocument === true"))
        self.assertEqual(self.driver.execute_script("return history.length"), 1)

    def test_07_the_bridge_rejects_with_exact_texts(self):
        cases = [
            ("plugin:opener|open_path", {"path": "/tmp"}, "Command plugin:opener|open_path not allowed by ACL"),
            ("greet", {"name": 42}, "invalid args `name` for command `greet`: invalid type: integer `42`, expected "
             "a borrowed string"),
            ("greet", None, "invalid args `name` for command `greet`: command greet missing required key name"),
            ("hello", None, "Command hello not found"),
        ]
        for command, args, text in cases:
            with self.subTest(command=command, args=args):
                self.assertEqual(self.app.call(command, args), ["err", text])

    def test_07_a_call_with_a_wrong_key_is_never_answered(self):
        outcome = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "const call = fetch('quorbel-ipc://localhost/greet', {method: 'POST', body: '{\"name\":\"x\"}',"
            "  headers: {'Content-Type': 'application/json', 'QuorBel-Callback': '1', 'QuorBel-Error': '2',"
            "            'QuorBel-Invoke-Key': 'not the key of this launch'}}).then(() => 'answered', () => 'failed');"
            "Promise.race([call, new Promise((r) => setTimeout(() => r('no answer'), 1000))]).then(done);"
        )
        self.assertEqual(outcome, "no answer")

    def test_08_the_message_handler_path_carries_calls_when_fetch_fails(self):
        result = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "const realFetch = window.fetch;"
            "window.fetch = () => Promise.reject(new TypeError('Load failed'));"
            "const call = (c, a) => window.quorbel.callCommand(c, a).then((v) => ['ok', v], (e) => ['err', e]);"
            "Promise.all([call('greet', {name: 'Grace'}), call('greet', {name: 1}),"
            "             call('greet', new Uint8Array([1, 2]))])"
            "  .then((r) => { window.fetch = realFetch; done(r); });"
        )
        self.assertEqual(
            result,
            [
                ["ok", "Hello, Grace! from QuorBel!!"],
                ["err", "invalid args `name` for command `greet`: invalid type: integer `1`, expected a borrowed "
                 "string"],
                ["err", "invalid args `name` for command `greet`: command greet expected a value for key name but "
                 "the IPC call used a bytes payload"],
            ],
        )

    def test_09_channel_messages_from_native_code_arrive_in_order(self):
        # The page delivers out-of-order indices through the same global callback the native scripts call.
        got = self.driver.execute_script(
            "const got = []; const channel = new window.quorbel.Channel((m) => got.push(m));"
            "const f = '_' + channel.id;"
            "window[f]({message: 'a', index: 0}); window[f]({message: 'c', index: 2});"
            "window[f]({end: true, index: 3}); window[f]({message: 'b', index: 1});"
            "return [got, f in window];"
        )
        self.assertEqual(got, [["a", "b", "c"], False])

    def test_10_editing_shortcuts_reach_the_page(self):
        field = self.driver.find_element(By.ID, "greet-input")
        field.clear()
        field.send_keys("Ada")
        window = harness.find_window("QuorBel")
        harness.press(window, "ctrl+a", "ctrl+c", "End", "ctrl+v")
        WebDriverWait(self.driver, 5).until(lambda d: field.get_attribute("value") == "AdaAda")
        harness.press(window, "ctrl+z")
        WebDriverWait(self.driver, 5).until(lambda d: field.get_attribute("value") == "Ada")

    def test_11_a_dropped_file_is_an_event_not_a_navigation(self):
        dropped = os.path.join(WORKDIR, "dropped file.txt")
        with open(dropped, "w") as f:
            f.write("dropped")
        source = subprocess.Popen(
            [sys.executable, os.path.join(os.path.dirname(__file__), "drag_source.py"), pathlib.Path(dropped).as_uri()]
        )
        self.addCleanup(source.terminate)
        harness.find_window("drag source")
        self.assertEqual(
            self.driver.execute_async_script(
                "const done = arguments[arguments.length - 1]; window.__drags = [];"
                "Promise.all(['enter', 'over', 'drop', 'leave'].map((kind) =>"
                "  window.__QUORBEL_INTERNALS__.listen('quorbel://drag-' + kind,"
                "    (e) => window.__drags.push([kind, e.payload.paths || null]))))"
                ".then(() => done('listening'), (e) => done(String(e)));"
            ),
            "listening",
        )
        values = dict(
            line.split("=")
            for line in harness.xdotool("getwindowgeometry", "--shell", harness.find_window("QuorBel")).splitlines()
        )
        target = (int(values["X"]) + 400, int(values["Y"]) + 300)

        def drag(to, back_out=False):
            harness.xdotool("mousemove", "100", "75")
            harness.xdotool("mousedown", "1")
            for step in range(1, 21):
                x = 100 + (to[0] - 100) * step // 20
                y = 75 + (to[1] - 75) * step // 20
                harness.xdotool("mousemove", str(x), str(y))
                time.sleep(0.03)
            if back_out:
                harness.xdotool("mousemove", "100", "75")
                time.sleep(0.3)
            harness.xdotool("mouseup", "1")

        drag(target)
        WebDriverWait(self.driver, 10).until(lambda d: ["drop", [dropped]] in d.execute_script("return window.__drags"))
        drags = self.driver.execute_script("return window.__drags")
        self.assertEqual(drags[0], ["enter", [dropped]])
        self.assertIn(["over", None], drags)
        self.assertEqual(drags[-1], ["drop", [dropped]])

        self.driver.execute_script("window.__drags = [];")
        drag(target, back_out=True)
        WebDriverWait(self.driver, 10).until(lambda d: ["leave", None] in d.execute_script("return window.__drags"))
        self.assertNotIn("drop", [kind for kind, _ in self.driver.execute_script("return window.__drags")])
        self.assertEqual(self.driver.current_url, PAGE_URL)
        self.assertTrue(self.driver.execute_script("return window.__sameDocument === true"))

    def test_11_print_is_a_refused_call_and_prints_nothing(self):
        self.assertEqual(self.app.call("plugin:webview|print"),
                         ["err", "Command plugin:webview|print not allowed by ACL"])
        # print() returns at once and the page goes on answering; no print dialog opens.
        self.assertTrue(self.driver.execute_script("window.print(); return true;"))
        time.sleep(0.5)
        self.assertEqual(self.driver.execute_script("return 1 + 1"), 2)
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Print"], capture_output=True,
                               text=True)
        self.assertEqual(found.stdout.split(), [])

    def test_12_a_reload_keeps_the_bridge_working(self):
        self.driver.refresh()
        WebDriverWait(self.driver, 20).until(lambda d: d.find_elements(By.ID, "greet-input"))
        self.assertEqual(self.driver.current_url, PAGE_URL)
        self.assertEqual(self.app.call("greet", {"name": "again"}), ["ok", "Hello, again! from QuorBel!!"])


class Lifecycle(unittest.TestCase):
    def launch(self):
        app = harness.Launch(BINARY, WORKDIR)
        self.addCleanup(app.end)
        WebDriverWait(app.driver, 20).until(lambda d: d.find_elements(By.ID, "greet-input"))
        return app

    def test_1_closing_the_window_with_ctrl_w_ends_with_status_0(self):
        app = self.launch()
        app.driver.execute_script("localStorage.setItem('kept', 'across launches');")
        harness.press(harness.find_window("QuorBel"), "ctrl+w")
        self.assertEqual(app.exit_status(), 0)

    def test_2_page_storage_survives_a_restart_and_the_driver_can_close_the_window(self):
        app = self.launch()
        self.assertEqual(app.driver.execute_script("return localStorage.getItem('kept')"), "across launches")
        app.driver.close()
        self.assertEqual(app.exit_status(), 0)

    def test_3_about_opens_from_the_application_menu_and_quit_ends_with_status_0(self):
        app = self.launch()
        window = harness.find_window("QuorBel")
        # F10 opens the first menu of the menu bar; its first item is About.
        harness.press(window, "F10")
        time.sleep(0.4)
        harness.xdotool("key", "Down", "Return")
        about = harness.find_window("About QuorBel")
        # The dialog takes the application's icon as its own and shows it as its logo.
        self.assertEqual(harness.window_icon(about), harness.window_icon(window))
        time.sleep(0.3)
        harness.save_screenshot(ARTIFACTS, "about-dialog")
        harness.press(about, "Escape")
        time.sleep(0.2)
        harness.press(window, "ctrl+q")
        self.assertEqual(app.exit_status(), 0)

    def test_4_an_exit_request_with_a_code_still_ends_with_status_0(self):
        app = self.launch()
        # The process ends while the call is in flight; its answer is not awaited.
        app.driver.execute_script(
            "setTimeout(() => window.quorbel.callCommand('plugin:process|exit', {code: 3}), 100); return true;"
        )
        self.assertEqual(app.exit_status(), 0)

    def test_5_a_dialog_leaves_the_shortcuts_of_its_window_working(self):
        for keys in ("ctrl+q", "ctrl+w"):
            with self.subTest(keys=keys):
                app = self.launch()
                app.driver.execute_script(
                    "window.quorbel.callCommand('plugin:dialog|message', {title: 'Still open', message: 'x'});"
                )
                harness.find_window("Still open")
                harness.press(harness.find_window("QuorBel"), keys)
                self.assertEqual(app.exit_status(), 0)

    def test_6_a_killed_web_process_is_replaced_by_loading_the_page_again(self):
        app = self.launch()
        with open(app.pid_file) as f:
            pid = f.read().strip()

        def web_processes():
            children = subprocess.run(["ps", "--ppid", pid, "-o", "pid=,comm="], capture_output=True,
                                      text=True).stdout
            return [line.split()[0] for line in children.splitlines() if "WebProc" in line]

        first = web_processes()
        self.assertEqual(len(first), 1)
        os.kill(int(first[0]), 9)
        # WebKit starts no web process of its own accord: a new one means the page is being loaded again. (The
        # driver's session does not survive the crash, so the page itself is not asked.)
        deadline = time.time() + 15
        while time.time() < deadline and not [p for p in web_processes() if p != first[0]]:
            time.sleep(0.2)
        self.assertTrue([p for p in web_processes() if p != first[0]], "no new web process")
        harness.press(harness.find_window("QuorBel"), "ctrl+w")
        self.assertEqual(app.exit_status(), 0)
    def test_7_closing_with_dialogs_open_ends_at_once_with_status_0(self):
        # More dialogs than the bridge has workers: none of them may hold up the end of the process.
        app = self.launch()
        app.driver.execute_script(
            "for (let i = 0; i < 5; i++) window.quorbel.callCommand('plugin:dialog|message', {title: 'Open ' + i,"
            "  message: 'x'});"
        )
        harness.find_window("Open 4")
        harness.press(harness.find_window("QuorBel"), "ctrl+w")
        self.assertEqual(app.exit_status(timeout=2), 0)


class RemotePage(unittest.TestCase):
    """A remote page served by the test over http://127.0.0.1: its plug-in calls are refused, also while it
    navigates to the application's own page."""

    @classmethod
    def setUpClass(cls):
        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"<!doctype html><title>remote</title><p>remote page</p>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.url = f"http://127.0.0.1:{cls.server.server_address[1]}/"
        cls.app = harness.Launch(BINARY, WORKDIR)
        WebDriverWait(cls.app.driver, 20).until(lambda d: d.find_elements(By.ID, "greet-input"))

    @classmethod
    def tearDownClass(cls):
        cls.app.end()
        cls.server.shutdown()

    def open_remote(self, fallback):
        self.app.driver.get(self.url)
        WebDriverWait(self.app.driver, 20).until(lambda d: d.execute_script("return !!window.quorbel"))
        if fallback:
            self.app.driver.execute_script("window.fetch = () => Promise.reject(new TypeError('Load failed'));")

    def dialogs(self):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^race$"], capture_output=True,
                               text=True)
        return found.stdout.split()

    def test_1_plugin_commands_are_refused_and_greet_answered(self):
        for fallback in (False, True):
            with self.subTest(fallback=fallback):
                self.open_remote(fallback)
                got = self.app.driver.execute_async_script(
                    "const done = arguments[arguments.length - 1];"
                    "const call = (c, a) => window.quorbel.callCommand(c, a).then((v) => ['ok', v], (e) => ['err', e]);"
                    "Promise.all([call('plugin:app|version', {}), call('plugin:dialog|message', {message: 'x',"
                    "  title: 'race'}), call('greet', {name: 'remote'})]).then(done);"
                )
                self.assertEqual(got, [
                    ["err", "Command plugin:app|version not allowed by ACL"],
                    ["err", "Command plugin:dialog|message not allowed by ACL"],
                    ["ok", "Hello, remote! from QuorBel!!"],
                ])

    def test_2_calls_racing_a_navigation_to_the_app_page_are_judged_remote(self):
        for fallback in (False, True):
            with self.subTest(fallback=fallback):
                self.open_remote(fallback)
                # The calls leave while the web view already reports the application's page as its address.
                self.app.driver.execute_script(
                    "location.href = arguments[0];"
                    "for (let i = 0; i < 100; i++) {"
                    "  window.quorbel.callCommand('plugin:dialog|message', {message: 'x' + i, title: 'race'});"
                    "  window.quorbel.callCommand('plugin:app|version', {});"
                    "}",
                    PAGE_URL,
                )
                # A lookup that lands while the old page unloads fails with NoSuchFrameException; it is asked again.
                WebDriverWait(self.app.driver, 20, ignored_exceptions=(NoSuchFrameException,)).until(
                    lambda d: d.find_elements(By.ID, "greet-input"))
                time.sleep(1.5)
                self.assertEqual(self.dialogs(), [])
                self.assertEqual(self.app.call("greet", {"name": "home"}), ["ok", "Hello, home! from QuorBel!!"])
                # The application's own page keeps its grant.
                self.assertEqual(self.app.call("plugin:app|version")[0], "ok")


if __name__ == "__main__":
    harness.main(globals())
