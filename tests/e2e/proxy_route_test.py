"""One route for the page and the updater, in the real window: for each way a user sets a proxy (the environment's
variables in either case, no_proxy, GNOME's manual setting through GSettings, a SOCKS5 proxy, a proxy that wants
credentials), the page's own fetch and the updater's check reach the update server through the same proxy, or
both go direct. Each row names its proxy, and the proxy's own log is the witness.

The proxies are Debian's, started on free loopback ports for this test: tinyproxy (HTTP, once open and once with
Basic credentials) and Dante (SOCKS5). The update server is a private nginx on the port compiled into the test
build, serving a manifest that offers nothing newer; the page fetches from a second port of the same nginx, so
that each proxy log line says whose request it was.

The server is 127.0.0.1. No layer exempts loopback by itself here: libcurl does not, GIO's libproxy module (which
GIO picks without a GNOME session) does not, and GNOME's manual setting does only through its default
ignore-hosts list (localhost, 127.0.0.0/8, ::1), which the GNOME rows set empty, except the one that shows the
exemption itself.
"""

import argparse
import base64
import json
import os
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import port_open, wait_for  # noqa: E402

BINARY = ARTIFACTS = WORKDIR = None  # set by harness.main
OPTIONS = None
PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                   "NO_PROXY")
REFUSED = ("the proxy {} refused the request: 407 Proxy Authentication Required (its user name or password is "
           "missing or wrong)")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """A program in the foreground with its configuration and log in a folder of its own, on a free port."""

    def __init__(self, name, config, command, port=None):
        self.name = name
        self.dir = tempfile.mkdtemp(prefix=name + "-", dir=WORKDIR)
        # Dante opens its log as its unprivileged user.
        os.chmod(self.dir, 0o777)
        self.log = os.path.join(self.dir, "log")
        self.port = port or free_port()
        self.config = os.path.join(self.dir, "config")
        with open(self.config, "w") as f:
            f.write(config(self))
        self.process = subprocess.Popen(command(self), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        process_group=harness.watch_helpers())
        wait_for(lambda: port_open(self.port) or self.process.poll() is not None, 20, name + " to listen")
        if self.process.poll() is not None:
            raise AssertionError(f"{name} did not start")
        self.read = 0

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def new_lines(self):
        """The log lines written since the last call."""
        try:
            with open(self.log, errors="replace") as f:
                text = f.read()
        except OSError:
            return ""
        new, self.read = text[self.read:], len(text)
        return new

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=20)


def tinyproxy(name, basic_auth=None):
    return Server(name, lambda s: (f"Port {s.port}\nListen 127.0.0.1\nTimeout 30\nLogFile \"{s.log}\"\n"
                                   "LogLevel Connect\nMaxClients 20\n"
                                   + (f"BasicAuth {basic_auth}\n" if basic_auth else "")),
                  lambda s: ["tinyproxy", "-d", "-c", s.config])


def dante(name):
    return Server(name, lambda s: (f"logoutput: {s.log}\ninternal: 127.0.0.1 port = {s.port}\nexternal: 127.0.0.1\n"
                                   "socksmethod: none\nclientmethod: none\n"
                                   + ("user.unprivileged: nobody\n" if os.geteuid() == 0 else "")
                                   + "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }\n"
                                   "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }\n"),
                  lambda s: ["/usr/sbin/danted", "-f", s.config, "-p", os.path.join(s.dir, "pid"), "-N", "1"])


def passed(proxy, lines, port):
    """Whether the proxy's log lines show a connection to the loopback `port`."""
    if proxy.name.startswith("dante"):
        return f"127.0.0.1.{port}\n" in lines
    return f"CONNECT 127.0.0.1:{port} " in lines


def signed_manifest(path, manifest):
    """Writes `manifest` to `path` signed as the release tool signs it, by the test key A that this build trusts:
    with an empty "manifestSignature" as its last member, those bytes signed by minisign, the signature put
    between the brackets."""
    sequence = int(time.time())
    expires = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(sequence + 30 * 86400))
    text = json.dumps({**manifest, "sequence": sequence, "expires": expires, "manifestSignature": []})
    with open(path, "w") as f:
        f.write(text)
    subprocess.run(["minisign", "-S", "-s", os.path.join(OPTIONS.fixtures, "minisign.key"), "-m", path, "-x",
                    path + ".minisig", "-t", f"QuorBel manifest {sequence}"], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL)
    with open(path + ".minisig", "rb") as f:
        signature = base64.b64encode(f.read()).decode("ascii")
    os.remove(path + ".minisig")
    with open(path, "w") as f:
        f.write(text[:-2] + f'"{signature}"' + text[-2:])


def nginx(update_port, page_port):
    tls = os.path.join(OPTIONS.fixtures, "tls")

    def config(s):
        d = s.dir
        os.makedirs(os.path.join(d, "tmp"), exist_ok=True)
        root = os.path.join(d, "root")
        os.makedirs(root, exist_ok=True)
        # Nothing newer than this build: the check answers null and no prompt opens.
        signed_manifest(os.path.join(root, "latest.json"), {"version": "0.1.10", "platforms": {"linux-x86_64": {
            "url": f"https://127.0.0.1:{update_port}/none.tar.gz", "signature": "c2ln"}}})
        with open(os.path.join(root, "probe"), "w") as f:
            f.write("page")
        servers = "".join(f"""  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {tls}/server.crt;
    ssl_certificate_key {tls}/server.key;
    root {root};
    add_header Access-Control-Allow-Origin * always;
  }}
""" for port in (update_port, page_port))
        return ("user root root;\n" if os.geteuid() == 0 else "") + f"""worker_processes 1;
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 64; }}
http {{
  default_type application/octet-stream;
  types {{ application/json json; }}
  access_log {s.log};
  client_body_temp_path {d}/tmp/body;
  proxy_temp_path {d}/tmp/proxy;
  fastcgi_temp_path {d}/tmp/fastcgi;
  uwsgi_temp_path {d}/tmp/uwsgi;
  scgi_temp_path {d}/tmp/scgi;
{servers}}}
"""

    server = Server("nginx", config, lambda s: ["nginx", "-p", s.dir + "/", "-e", s.dir + "/error.log", "-c", s.config],
                    port=update_port)
    wait_for(lambda: port_open(page_port), 20, "nginx to listen")
    return server


def gnome_settings(proxy_key, address, ignore_loopback=False):
    """GSettings' keyfile for GNOME's manual proxy setting: `proxy_key` ("https" or "socks") at `address`."""
    host, port = address.rsplit(":", 1)
    return ("[system/proxy]\nmode='manual'\n" + ("" if ignore_loopback else "ignore-hosts=@as []\n")
            + f"\n[system/proxy/{proxy_key}]\nhost='{host}'\nport={port}\n")


class ProxyRoute(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(OPTIONS.fixtures, "config.json")) as f:
            endpoint = json.load(f)["plugins"]["updater"]["endpoints"][0]
        cls.update_port = int(endpoint.split("/")[2].rsplit(":", 1)[1])
        cls.page_port = free_port()
        cls.proxies = {"tinyproxy": tinyproxy("tinyproxy"),
                       "tinyproxy with Basic credentials": tinyproxy("tinyproxy-auth", "alice s3cret"),
                       "dante (SOCKS5)": dante("dante")}
        cls.nginx = nginx(cls.update_port, cls.page_port)
        for name in PROXY_VARIABLES:
            os.environ.pop(name, None)

    @classmethod
    def tearDownClass(cls):
        for server in (cls.nginx, *cls.proxies.values()):
            server.close()

    def run_row(self, environment, settings=None, screenshot=None):
        """Starts the application with `environment` (and GNOME's proxy settings as `settings`), asks the updater
        for a check and the page for a fetch; returns the check's answer, the page's and each proxy's new log."""
        keyfile = os.path.join(os.environ["XDG_CONFIG_HOME"], "glib-2.0", "settings", "keyfile")
        if settings:
            os.makedirs(os.path.dirname(keyfile), exist_ok=True)
            with open(keyfile, "w") as f:
                f.write(settings)
            # GIO takes GNOME's resolver only inside a GNOME session; the keyfile stands in for dconf.
            environment = {**environment, "XDG_CURRENT_DESKTOP": "GNOME", "GSETTINGS_BACKEND": "keyfile"}
        # Only the application (and the web processes it starts) sees the row's settings: WebKitWebDriver reaches
        # it over loopback through GIO too, and selenium reaches the driver through Python's proxy variables.
        program = os.path.join(tempfile.mkdtemp(dir=WORKDIR), "quorbel-with-proxy")
        with open(program, "w") as f:
            f.write("#!/bin/sh\n" + "".join(f"export {name}={shlex.quote(value)}\n"
                                              for name, value in environment.items())
                    + f"exec {shlex.quote(BINARY)} \"$@\"\n")
        os.chmod(program, 0o755)
        for proxy in self.proxies.values():
            proxy.new_lines()
        launch = None
        try:
            launch = harness.Launch(program, WORKDIR)
            check = launch.call("plugin:updater|check")
            # The web view does not trust the test CA, so the fetch fails after its proxy passed it on; a proxy
            # that wants credentials makes WebKit ask the user for them, and the fetch waits.
            page = launch.driver.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                "setTimeout(() => done('still waiting'), 5000);"
                "fetch(arguments[0], {cache: 'no-store'}).then((r) => done('status ' + r.status),"
                " (e) => done('failed: ' + e));",
                f"https://127.0.0.1:{self.page_port}/probe")
            if screenshot:
                harness.save_screenshot(ARTIFACTS, screenshot)
        finally:
            if launch:
                launch.end()
            if os.path.exists(keyfile):
                os.remove(keyfile)
        # Dante writes its log line as the connection ends.
        time.sleep(0.5)
        logs = {name: proxy.new_lines() for name, proxy in self.proxies.items()}
        return check, page, logs

    def expect_route(self, logs, through):
        """Both requests passed the proxy named `through` and no other, or (None) none at all."""
        for name, proxy in self.proxies.items():
            lines = logs[name]
            updater = passed(proxy, lines, self.update_port)
            page = passed(proxy, lines, self.page_port)
            self.assertEqual((updater, page), (name == through, name == through),
                             f"{name}: updater {updater}, page {page}; its log:\n{lines}")

    def test_rows(self):
        tp = self.proxies["tinyproxy"].address
        auth = self.proxies["tinyproxy with Basic credentials"].address
        socks = self.proxies["dante (SOCKS5)"].address
        # (what, proxy the rows go through or None, environment, GNOME's settings, the check's answer)
        rows = [
            ("https_proxy", "tinyproxy", {"https_proxy": f"http://{tp}"}, None, ["ok", None]),
            ("HTTPS_PROXY", "tinyproxy", {"HTTPS_PROXY": f"http://{tp}"}, None, ["ok", None]),
            # libproxy takes http_proxy for https URLs too, where libcurl alone would go direct.
            ("http_proxy only", "tinyproxy", {"http_proxy": f"http://{tp}"}, None, ["ok", None]),
            ("HTTP_PROXY only", "tinyproxy", {"HTTP_PROXY": f"http://{tp}"}, None, ["ok", None]),
            ("no_proxy names the server", None, {"https_proxy": f"http://{tp}", "no_proxy": "127.0.0.1"}, None,
             ["ok", None]),
            ("NO_PROXY names the server", None, {"HTTPS_PROXY": f"http://{tp}", "NO_PROXY": "127.0.0.1"}, None,
             ["ok", None]),
            ("GNOME's manual HTTPS proxy", "tinyproxy", {}, gnome_settings("https", tp), ["ok", None]),
            ("GNOME's manual proxy leaves loopback out by default", None, {},
             gnome_settings("https", tp, ignore_loopback=True), ["ok", None]),
            ("GNOME's manual SOCKS5 proxy", "dante (SOCKS5)", {}, gnome_settings("socks", socks), ["ok", None]),
            ("credentials in the proxy's URL", "tinyproxy with Basic credentials",
             {"https_proxy": f"http://alice:s3cret@{auth}"}, None, ["ok", None]),
            ("no credentials for a proxy that wants them", "tinyproxy with Basic credentials",
             {"https_proxy": f"http://{auth}"}, None, ["err", REFUSED.format(auth)]),
        ]
        for what, through, environment, settings, answer in rows:
            with self.subTest(what, proxy=through or "none"):
                started = time.monotonic()
                # The web view's own question for the proxy's credentials is kept as a picture.
                check, page, logs = self.run_row(environment, settings,
                                                 "proxy-route-refused" if answer[0] == "err" else None)
                print(f"{what}: through {through or 'no proxy'}; check {check}; page {page}; "
                      f"{time.monotonic() - started:.1f} s", flush=True)
                self.assertEqual(check, answer)
                self.expect_route(logs, through)
                # Whatever the route, the server's name was all the proxies were told of the credentials.
                self.assertNotIn("s3cret", json.dumps([check, page]))


def parse_options():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fixtures", default="")
    options, rest = parser.parse_known_args()
    if not options.fixtures or not os.path.isfile(os.path.join(options.fixtures, "config.json")):
        print("skipped: --fixtures not given; configure the test build as scripts/test.sh does")
        sys.exit(harness.SKIP)
    for program in ("tinyproxy", "/usr/sbin/danted", "nginx"):
        if not shutil.which(program):
            print(f"skipped: {program} is not installed (scripts/setup.sh installs it)")
            sys.exit(harness.SKIP)
    sys.argv = [sys.argv[0], *rest]
    return options


if __name__ == "__main__":
    OPTIONS = parse_options()
    harness.main(globals())
