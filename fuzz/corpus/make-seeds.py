#!/usr/bin/env python3
"""Writes the committed seed inputs of the fuzz targets (fuzz/corpus/<target>/), taken from the updater's test
cases. Run it again after changing a case; it needs the minisign tool for the signature seeds (a throwaway key
pair, made on the spot; only its public half and signatures are kept)."""
import gzip
import io
import json
import os
import shutil
import subprocess
import tarfile
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def manifests():
    static = {"version": "0.2.0", "notes": "Fixes", "pub_date": "2024-05-01T10:00:00.500+00:00",
              "platforms": {"linux-x86_64": {"signature": "c2ln", "url": "https://dl.example/app.tar.gz"}}}
    rows = {
        "static": json.dumps(static),
        "dynamic": '{"name":"v0.2.0","url":"https://dl.example/a.tgz","signature":"c2ln"}',
        "no-url": '{"version":"0.2.0","signature":"c2ln"}',
        "relative-url": '{"version":"0.2.0","url":"/a.tgz","signature":"s"}',
        "missing-signature": '{"version":"0.2.0","platforms":{"a":{"url":"https://x/"},"b":{"url":"https://x/","signature":"s"}}}',
        "both-names": '{"version":"0.2.0","name":"0.2.0"}',
        "bad-date": '{"version":"0.2.0","pub_date":"yesterday","url":"https://a.example/","signature":"s"}',
        "leap-second": '{"version":"1.0.0-rc.1+b.2","pub_date":"2016-12-31T23:59:60Z","url":"https://a/","signature":"s"}',
        "deep-member": '{"version":"0.2.0","url":"https://a/","signature":"s","junk":' + "[" * 63 + "]" * 63 + "}",
        "strings-with-brackets": '{"version":"0.2.0","notes":"[[[{{{\\"]]]","url":"https://a/","signature":"s"}',
        "array": '["0.2.0"]',
    }
    for name, text in rows.items():
        write("updater_manifest", name + ".json", text)


def manifest_signatures():
    signed = ('{"version":"0.2.0","notes":"Fixes","platforms":{"linux-x86_64":{"url":"https://dl.example/a.tgz",'
              '"signature":"c2ln"}},"sequence":1766232000,"expires":"2027-01-19T00:00:00Z","manifestSignature":[')
    rows = {
        "signed": signed + '"c2ln","b3RoZXI="]}',
        "unsigned": '{"version":"0.2.0","url":"https://a/","signature":"s"}',
        "blanks": ' {"v" : 1 ,\n "manifestSignature" : [ "c2ln" ,\n"eA==" ] }\n',
        "not-last": '{"manifestSignature":["c2ln"],"halted":true}',
        "twice": '{"manifestSignature":["c2ln"],"v":1,"manifestSignature":["c2ln"]}',
        "escaped-name": '{"manifest\\u0053ignature":["c2ln"],"manifestSignature":["c2ln"]}',
        "nested": '{"platforms":{"x":{"manifestSignature":["a"]}},"notes":"\\"manifestSignature\\":[]"}',
        "deep": '{"manifestSignature":' + "[" * 40 + '"c2ln"' + "]" * 40 + "}",
        "empty": '{"manifestSignature":[]}',
        "cut-short": signed + '"c2ln"',
    }
    for name, text in rows.items():
        write("updater_manifest_signature", name, text)


def signatures():
    if shutil.which("minisign") is None:
        print("minisign is missing: signature seeds not written")
        return
    with tempfile.TemporaryDirectory() as tmp:
        pub, sec, data = (os.path.join(tmp, n) for n in ("k.pub", "k.sec", "data"))
        subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", sec], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL)
        with open(data, "wb") as f:
            f.write(b"an update archive")
        for legacy, comment in ((False, "QuorBel 0.2.0 linux-x86_64"), (True, "QuorBel test")):
            subprocess.run(["minisign", "-S", "-s", sec, "-m", data, "-t", comment] + (["-l"] if legacy else []),
                           check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            with open(pub, "rb") as f:
                pub_text = f.read()
            with open(data + ".minisig", "rb") as f:
                sig_text = f.read()
            name = "legacy" if legacy else "prehashed"
            write("updater_minisign", name, pub_text + b"\0" + sig_text + b"\0" + b"an update archive")
            write("updater_minisign", name + "-crlf",
                  pub_text.replace(b"\n", b"\r\n") + b"\0" + sig_text.replace(b"\n", b"\r\n") + b"\0" + b"other")
    write("updater_minisign", "not-base64", "dW50cnVzdGVk!\0bm90IGEgc2lnbmF0dXJl\0x")


def versions():
    rows = ["0.1.10\n0.1.11\n0.1.10+2", "1.0.0-alpha.1\n1.0.0-alpha.beta\n1.0.0+00", "1.0.0+1\n1.0.0+01\n1.0.0+a",
            "1.2\n01.2.3\n1.2.3-\n", "2024-05-01T10:00:00.500+00:00\n2016-12-31T23:59:60Z\n2024-02-30T10:00:00Z",
            "1985-04-12t23:20:50.52z\n1996-12-19T16:39:57-08:00\n2024-05-01"]
    for i, text in enumerate(rows):
        write("updater_version_date", f"case{i}", text)


def endpoints():
    rows = ["https://u.example/{{target}}/{{arch}}/{{current_version}}?v={{current_version}}&t={{target}}\n1.2.3+meta\nlinux",
            "https://u.example/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D\n1.0.0-a\x7f\xc3\xa9\ncustom",
            "https://127.0.0.1:18743/latest.json\n0.1.10\nlinux",
            "https://[::1]:99999/\n\n"]
    for i, text in enumerate(rows):
        write("updater_endpoint_url", f"case{i}", text.encode("latin-1") if "\xc3" in text else text)


def paces():
    record = ("quorbel-endpoint-waits 1\n"
              "wait 1 server 1782907200 1782907200 1782914400 https://u.example/latest.json\n"
              "wait 3 back-off 1782900000 1782907200 1782908400 https://mirror.example/latest.json\n")
    rows = ["7200\0" + record + "\0\x20\x60\xa0\xe0",
            "Wed, 01 Jul 2026 14:00:00 GMT\0\0\x00\x3f\x40\x7f",
            "Wednesday, 01-Jul-26 14:00:00 GMT\0quorbel-endpoint-waits 1\nwait 0 server 1 2 3 x\n\0\x81",
            "Wed Jul  1 14:00:00 2026\0" + record + "\0" + "\x01" * 40,
            "99999999999999999999999\0\0\xff\xfe\xfd"]
    for i, text in enumerate(rows):
        write("updater_pace", f"case{i}", text.encode("latin-1"))


def tar_gz(entries):
    raw = io.BytesIO()
    with gzip.GzipFile(fileobj=raw, mode="wb", mtime=0) as compressed:
        with tarfile.open(fileobj=compressed, mode="w", format=tarfile.PAX_FORMAT) as tar:
            for name, kind, data, mode in entries:
                info = tarfile.TarInfo(name)
                info.mode = mode
                info.mtime = 1700000000
                if kind == "dir":
                    info.type = tarfile.DIRTYPE
                    tar.addfile(info)
                elif kind == "file":
                    info.size = len(data)
                    tar.addfile(info, io.BytesIO(data))
                elif kind == "symlink":
                    info.type = tarfile.SYMTYPE
                    info.linkname = data
                    tar.addfile(info)
                elif kind == "hardlink":
                    info.type = tarfile.LNKTYPE
                    info.linkname = data
                    tar.addfile(info)
    return raw.getvalue()


def archives():
    rows = {
        "bundle": [("Q/", "dir", None, 0o755), ("Q/.bundle-identifier", "file", b"app.quorbel.desktop\n", 0o644),
                   ("Q/quorbel", "file", b"#!/bin/sh\necho new\n", 0o755), ("Q/data/", "dir", None, 0o750),
                   ("Q/data/readme.txt", "file", b"new data", 0o444), ("Q/current", "symlink", "data/readme.txt", 0o777),
                   ("Q/data/copy.txt", "hardlink", "Q/data/readme.txt", 0o644)],
        "traversal": [("Q/../../escaped", "file", b"x", 0o644)],
        "absolute": [("/escaped", "file", b"x", 0o644)],
        "symlink-escape": [("Q/out", "symlink", "../..", 0o777), ("Q/out/escaped", "file", b"x", 0o644)],
        "symlink-to-root": [("Q/d/", "dir", None, 0o755), ("Q/d/up", "symlink", "/", 0o777), ("Q/d/up/tmp/", "dir", None, 0o755)],
        "hardlink-escape": [("Q/passwd", "hardlink", "Q/../../etc/passwd", 0o644)],
        "hardlink-through-link": [("Q/up", "symlink", "..", 0o777), ("Q/x", "hardlink", "Q/up/sentinel", 0o644)],
        "file-over-folder": [("Q/d/", "dir", None, 0o755), ("Q/d/f", "file", b"x", 0o644), ("Q/d", "file", b"x", 0o644)],
        "unwritable-folder": [("Q/ro/", "dir", None, 0o500), ("Q/ro/f", "file", b"x", 0o644)],
        "replaced-places": [("Q/f", "file", b"first", 0o644), ("Q/f", "symlink", "elsewhere", 0o777),
                            ("Q/g", "symlink", "/etc/hostname", 0o777), ("Q/g", "file", b"in place", 0o600),
                            ("Q/./a/./b", "file", b"dots", 0o644)],
        "long-names": [("Q/" + "n" * 200 + "/" + "m" * 150, "file", b"pax", 0o644)],
    }
    for name, entries in rows.items():
        write("updater_extract", name + ".tar.gz", tar_gz(entries))
    write("updater_extract", "not-gzip", "not a gzip stream at all")


manifests()
manifest_signatures()
signatures()
versions()
endpoints()
paces()
archives()
