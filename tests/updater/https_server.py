#!/usr/bin/env python3
"""A small HTTPS server for fault injection in the updater's tests.

https_server.py CERT KEY DOCROOT   prints "PORT <n>" once it listens on 127.0.0.1, then "PROXY <n>" for a plain
HTTP proxy that tunnels CONNECT requests (each one is recorded as {"path": "CONNECT host:port"}), "PLAIN <n>" for
the same routes over plain HTTP, and "SILENT <n>" for a TCP port that accepts connections and never says a word;
then serves until killed.

  /files/NAME              the file DOCROOT/NAME with its Content-Length (NAME percent-decoded, as in every route)
  /chunked/NAME            the same bytes in 16 KiB chunks, without Content-Length
  /length/VALUE/NAME       the file with the header "Content-Length: VALUE" written as given, body closed after
  /encoded-length/VALUE/NAME  the same, and "Content-Encoding: gzip" (the file is a gzip one)
  /slow/MS/NAME            waits MS milliseconds before answering like /files/NAME
  /drop/NAME               announces the whole file, sends half of it and closes the connection
  /status/CODE             answers CODE with an empty body
  /redirect/N/REST         302 to /redirect/N-1/REST, and to /REST when N is 0
  /cycle/A and /cycle/B    302 to each other, for ever
  /to-plain/REST           302 to http://127.0.0.1:<PLAIN>/REST
  /cut/CODE/N              answers CODE announcing a 1000-byte body, sends N bytes of it and closes
  /hang                    reads the request and never answers
  /stall/NAME              announces the whole file, sends half of it and then nothing more
  /trickle/NAME            announces the whole file and sends it four bytes a second
  /drip/MS/NAME            announces the whole file and sends one byte every MS milliseconds, for at most 30
                           seconds, then closes
  /burst/MS/NAME            announces the whole file, sends its first half in 1 KiB pieces over MS milliseconds,
                           then one byte every 500 milliseconds, for at most 30 seconds, then closes
  /endless                 a chunked body that never ends
  /requests                what was asked so far, then forgets it: [{"path": ..., "headers": [[name, value], ...]}]
"""
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CERT, KEY, DOCROOT = sys.argv[1:4]
requests_seen = []
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_bytes(self, code, body, content_type="application/octet-stream", length=True):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def file(self, name):
        with open(os.path.join(DOCROOT, name), "rb") as f:
            return f.read()

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path != "/requests":
            with lock:
                requests_seen.append({"path": self.path, "headers": [[k, v] for k, v in self.headers.items()]})
        parts = [urllib.parse.unquote(part) for part in path.lstrip("/").split("/")]
        try:
            self.route(parts)
        except FileNotFoundError:
            self.send_bytes(404, b"")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def route(self, parts):
        kind = parts[0]
        if kind == "files":
            self.send_bytes(200, self.file("/".join(parts[1:])))
        elif kind == "chunked":
            body = self.file("/".join(parts[1:]))
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "close")
            self.end_headers()
            for at in range(0, len(body), 16384):
                piece = body[at:at + 16384]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif kind == "length":
            body = self.file("/".join(parts[2:]))
            self.send_response(200)
            self.send_header("Content-Length", parts[1])
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
        elif kind == "encoded-length":
            body = self.file("/".join(parts[2:]))
            self.send_response(200)
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", parts[1])
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
        elif kind == "slow":
            time.sleep(int(parts[1]) / 1000)
            self.send_bytes(200, self.file("/".join(parts[2:])))
        elif kind == "drop":
            body = self.file("/".join(parts[1:]))
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
        elif kind == "status":
            self.send_response(int(parts[1]))
            if int(parts[1]) not in (204, 304):
                self.send_header("Content-Length", "0")
            self.end_headers()
        elif kind == "redirect":
            left = int(parts[1])
            target = "/redirect/%d/%s" % (left - 1, "/".join(parts[2:])) if left > 0 else "/" + "/".join(parts[2:])
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif kind == "cycle":
            self.send_response(302)
            self.send_header("Location", "/cycle/B" if parts[1:] == ["A"] else "/cycle/A")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif kind == "to-plain":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d/%s" % (plain.server_address[1], "/".join(parts[1:])))
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif kind == "cut":
            self.send_response(int(parts[1]))
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * int(parts[2]))
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
        elif kind == "hang":
            time.sleep(120)
            self.close_connection = True
        elif kind == "stall":
            body = self.file("/".join(parts[1:]))
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            time.sleep(120)
            self.close_connection = True
        elif kind == "trickle":
            body = self.file("/".join(parts[1:]))
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                for at in range(0, len(body), 4):
                    self.wfile.write(body[at:at + 4])
                    self.wfile.flush()
                    time.sleep(1)
            except OSError:
                pass
            self.close_connection = True
        elif kind == "steady":
            # Slow but never silent: four pieces 0.4 s apart, longer in all than a 1-second stall limit.
            body = self.file("/".join(parts[1:]))
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            step = -(-len(body) // 4)
            for at in range(0, len(body), step):
                if at:
                    time.sleep(0.4)
                self.wfile.write(body[at:at + step])
                self.wfile.flush()
            self.close_connection = True
        elif kind == "drip":
            body = self.file("/".join(parts[2:]))
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.flush()
            ends = time.monotonic() + 30
            try:
                for at in range(len(body)):
                    if time.monotonic() > ends:
                        break
                    time.sleep(int(parts[1]) / 1000)
                    self.wfile.write(body[at:at + 1])
                    self.wfile.flush()
            except OSError:
                pass
            self.close_connection = True
        elif kind == "burst":
            body = self.file("/".join(parts[2:]))
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            half = len(body) // 2
            pieces = -(-half // 1024)
            ends = time.monotonic() + 30
            try:
                for at in range(0, half, 1024):
                    self.wfile.write(body[at:min(at + 1024, half)])
                    self.wfile.flush()
                    time.sleep(int(parts[1]) / 1000 / pieces)
                for at in range(half, len(body)):
                    if time.monotonic() > ends:
                        break
                    time.sleep(0.5)
                    self.wfile.write(body[at:at + 1])
                    self.wfile.flush()
            except OSError:
                pass
            self.close_connection = True
        elif kind == "endless":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            piece = b"[" * 65536
            while True:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        elif kind == "requests":
            with lock:
                seen = list(requests_seen)
                requests_seen.clear()
            self.send_bytes(200, json.dumps(seen).encode(), "application/json")
        else:
            self.send_bytes(404, b"")


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        sock, address = super().get_request()
        sock.settimeout(10)
        return context.wrap_socket(sock, server_side=True), address


class PlainServer(ThreadingHTTPServer):
    daemon_threads = True


def keep_silent(listener):
    held = []
    while True:
        connection, _ = listener.accept()
        held.append(connection)


def watch_parent(parent):
    # A test that crashes leaves no server behind.
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
class Tunnel(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_CONNECT(self):
        with lock:
            requests_seen.append({"path": "CONNECT " + self.path, "headers": []})
        host, port = self.path.rsplit(":", 1)
        upstream = socket.create_connection((host, int(port)))
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()

        def pump(source, target):
            try:
                while True:
                    data = source.recv(65536)
                    if not data:
                        break
                    target.sendall(data)
            except OSError:
                pass
            for s in (source, target):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        back = threading.Thread(target=pump, args=(upstream, self.connection), daemon=True)
        back.start()
        pump(self.connection, upstream)
        back.join()
        self.close_connection = True


server = Server(("127.0.0.1", 0), Handler)
proxy = ThreadingHTTPServer(("127.0.0.1", 0), Tunnel)
proxy.daemon_threads = True
threading.Thread(target=proxy.serve_forever, daemon=True).start()
plain = PlainServer(("127.0.0.1", 0), Handler)
threading.Thread(target=plain.serve_forever, daemon=True).start()
silent = socket.create_server(("127.0.0.1", 0))
threading.Thread(target=keep_silent, args=(silent,), daemon=True).start()
print("PORT", server.server_address[1], flush=True)
print("PROXY", proxy.server_address[1], flush=True)
print("PLAIN", plain.server_address[1], flush=True)
print("SILENT", silent.getsockname()[1], flush=True)
server.serve_forever()
