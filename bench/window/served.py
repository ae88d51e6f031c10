#!/usr/bin/env python3
"""The window bench's update server: a manifest of an older release than the program's (the start's check finds
no update, so no question opens) and the configuration of a private nginx that serves it over HTTPS.

    served.py FOLDER PORT UID TLS_FOLDER     (TLS_FOLDER holds server.crt and server.key)
"""
import base64
import json
import os
import sys

folder, port, uid, tls = sys.argv[1:]
signature = base64.b64encode(b"untrusted comment: never fetched\n" + b"A" * 100 + b"\n").decode()
with open(os.path.join(folder, "latest.json"), "w") as f:
    json.dump({"version": "0.1.0", "notes": "an older release", "pub_date": "2026-01-01T00:00:00Z",
               "platforms": {"linux-x86_64": {"url": f"https://127.0.0.1:{port}/QuorBel.tar.gz",
                                              "signature": signature}}}, f)
temp = os.path.join(folder, "tmp")
with open(os.path.join(folder, "nginx.conf"), "w") as f:
    f.write(("user root root;\n" if uid == "0" else "") + f"""worker_processes 1;
daemon off;
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{ worker_connections 64; }}
http {{
  types {{ application/json json; }}
  access_log off;
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {tls}/server.crt;
    ssl_certificate_key {tls}/server.key;
    root {folder};
  }}
}}
""")
