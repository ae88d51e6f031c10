"""HTTPS downloads as a client makes them, with a client's limits: what `verify` fetches a release with."""
import http.client
import ssl
import time
import urllib.error
import urllib.parse
import urllib.request

from .common import Mismatch, shown, size_text

# What a client holds a server to (src/updater/transport/Limits.h).
MANIFEST_BYTES = 4 << 20
ARCHIVE_BYTES = 1 << 30
STALL_SECONDS = 30
CHECK_SECONDS = 60
RATE_BYTES = 1024
RATE_WINDOW = 60
MAX_REDIRECTS = 10


class Fetcher:
    """HTTPS GET as a client makes it: certificate checked (the system's CAs, plus --ca), at most 10 redirects
    and none from https to http unless allowed, nothing heard for 30 seconds ends it, and bodies are capped."""

    def __init__(self, ca, allow_http):
        context = ssl_context(ca)
        schemes = ("https", "http") if allow_http else ("https",)

        class Redirects(urllib.request.HTTPRedirectHandler):
            max_redirections = MAX_REDIRECTS

            def redirect_request(self, request, fp, code, message, headers, new_url):
                scheme = urllib.parse.urlsplit(new_url).scheme
                if scheme not in schemes:
                    raise Mismatch(request.full_url, f"redirects to {shown(new_url)}, which a client refuses"
                                   + ("" if allow_http or scheme != "http" else
                                      " (--allow-http admits plain http, for clients allowed insecure transport)"))
                return super().redirect_request(request, fp, code, message, headers, new_url)

        self.opener = urllib.request.OpenerDirector()
        for handler in (urllib.request.ProxyHandler(), urllib.request.HTTPHandler(),
                        urllib.request.HTTPSHandler(context=context), urllib.request.HTTPDefaultErrorHandler(),
                        Redirects(), urllib.request.HTTPErrorProcessor()):
            self.opener.add_handler(handler)

    def open(self, url):
        request = urllib.request.Request(url, headers={"Accept-Encoding": "identity",
                                                       "User-Agent": "quorbel-release-verify"})
        try:
            response = self.opener.open(request, timeout=STALL_SECONDS)
        except urllib.error.HTTPError as error:
            if error.code in (301, 302, 303, 307, 308):
                raise Mismatch(url, f"redirects more than {MAX_REDIRECTS} times, or in a circle")
            raise Mismatch(url, f"the server answered {error.code} {shown(error.reason)}")
        except urllib.error.URLError as error:
            raise Mismatch(url, f"cannot be fetched: {shown(error.reason)}")
        except (OSError, http.client.HTTPException) as error:
            raise Mismatch(url, f"cannot be fetched: {shown(error)}")
        if response.status != 200:
            response.close()
            what = "no update is offered" if response.status == 204 else "a client takes only 200"
            raise Mismatch(url, f"the server answered {response.status} {shown(response.reason)}; {what}")
        return response

    def get(self, url, limit, what, sink, deadline=None):
        """Streams the body into `sink`; its size. `deadline`: a monotonic time the whole request must end by
        (the manifest's check); without one, the body must come at RATE_BYTES a second over each RATE_WINDOW."""
        with self.open(url) as response:
            announced = response.headers.get("Content-Length")
            if announced and announced.strip().isdigit() and int(announced) > limit:
                raise Mismatch(url, f"the server announces {int(announced)} bytes, more than a client takes for "
                               f"{what} ({size_text(limit)})")
            received = 0
            window_start, window_bytes = time.monotonic(), 0
            while True:
                try:
                    piece = response.read1(65536)
                except (OSError, http.client.HTTPException) as error:
                    raise Mismatch(url, f"the download broke off after {received} bytes: {shown(error)}")
                if not piece:
                    # A body cut short of its announced length ends like a complete one here.
                    if announced and announced.strip().isdigit() and received != int(announced):
                        raise Mismatch(url, f"the download broke off after {received} of {int(announced)} bytes")
                    return received
                received += len(piece)
                if received > limit:
                    raise Mismatch(url, f"{what} is larger than {size_text(limit)}, which a client refuses")
                sink(piece)
                now = time.monotonic()
                if deadline is not None and now > deadline:
                    raise Mismatch(url, f"the request did not end within {CHECK_SECONDS} seconds")
                window_bytes += len(piece)
                if deadline is None and now - window_start >= RATE_WINDOW:
                    if window_bytes < RATE_BYTES * RATE_WINDOW:
                        raise Mismatch(url, f"the server sent less than 1 KiB a second over {RATE_WINDOW} seconds")
                    window_start, window_bytes = now, 0


def ssl_context(ca):
    """The system's certificate authorities, and those of the file `ca` when given."""
    context = ssl.create_default_context()
    if ca:
        context.load_verify_locations(cafile=ca)
    return context
