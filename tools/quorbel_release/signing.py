"""Signing with minisign: key ids, the keys compiled into a build, signing a file, and checking signatures."""
import base64
import json
import os
import subprocess

from .common import Mismatch, fail, shown

# Line lengths (decoded bytes) of the base64 line of a minisign public key and of a signature.
PUBLIC_KEY_BYTES = 42
SIGNATURE_BYTES = 74


def minisign_key_id(text, line_length):
    """The key id (bytes 2 to 9) of the base64 line 2 of a minisign key or signature file, in hex."""
    lines = text.splitlines()
    if len(lines) < 2:
        return None
    try:
        data = base64.b64decode(lines[1].strip(), validate=True)
    except ValueError:
        return None
    return data[2:10][::-1].hex().upper() if len(data) == line_length else None


def read_public_key(path, option="--public-key"):
    """The key id of the minisign public-key file at `path`."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            key_id = minisign_key_id(f.read(), PUBLIC_KEY_BYTES)
    except OSError as error:
        fail(f"{option} {path}: {error.strerror}")
    if key_id is None:
        fail(f"{option} {path} is not a minisign public-key file")
    return key_id


def embedded_configuration(binary):
    """The application configuration compiled into the program: the JSON object that holds "appVersion"."""
    with open(binary, "rb") as f:
        data = f.read().decode("latin-1")
    decoder = json.JSONDecoder()
    at = data.find('"appVersion"')
    while at >= 0:
        start = data.rfind("{", 0, at)
        while start >= 0 and at - start < 1 << 16:
            try:
                value, end = decoder.raw_decode(data, start)
                if isinstance(value, dict) and "appVersion" in value and end > at:
                    return value
            except ValueError:
                pass
            start = data.rfind("{", 0, start)
        at = data.find('"appVersion"', at + 1)
    return None


def compiled_in_keys(config, binary):
    """The keys that the program trusts as (key id, where it comes from, the public-key file's text): its `pubkey`,
    then `additionalPubkeys`."""
    plugins = config.get("plugins")
    updater = plugins.get("updater") if isinstance(plugins, dict) else None
    if not isinstance(updater, dict) or "pubkey" not in updater:
        fail(f"{binary} has no plugins.updater.pubkey in its compiled-in configuration")

    def key_id(value, where):
        try:
            text = base64.b64decode(value, validate=True).decode()
        except (TypeError, ValueError):
            text = ""
        found = minisign_key_id(text, PUBLIC_KEY_BYTES)
        if found is None:
            fail(f"the {where} compiled into {binary} is not base64 of a minisign public-key file")
        return found, where.partition("[")[0], text

    keys = [key_id(updater["pubkey"], "pubkey")]
    additional = updater.get("additionalPubkeys", [])
    if not isinstance(additional, list):
        fail(f"the additionalPubkeys compiled into {binary} is not an array")
    for index, value in enumerate(additional):
        keys.append(key_id(value, f"additionalPubkeys[{index}]"))
    return keys


def sign(key, archive, signature, comment):
    """Signs `archive` with the secret key `key` into `signature`; the key id, or None when minisign fails."""
    if os.path.exists(signature):
        os.remove(signature)
    signed = subprocess.run(["minisign", "-S", "-s", key, "-m", archive, "-x", signature, "-t", comment],
                            stdout=subprocess.DEVNULL)
    if signed.returncode != 0:
        return None
    with open(signature) as f:
        return minisign_key_id(f.read(), SIGNATURE_BYTES)


def check_earlier_signature(folder, version, archive, texts, trusted, comment, binary, work):
    """Some signature of the earlier archive must verify with a key that the new build trusts and name that
    release: the copies that run it hold the signed bytes, and a delta made from other bytes would not apply."""
    keys = {key_id: text for key_id, _, text in trusted}
    for index, text in enumerate(texts):
        try:
            data = base64.b64decode(text, validate=True)
            key_id = minisign_key_id(data.decode(), SIGNATURE_BYTES)
        except ValueError:
            continue
        if key_id not in keys:
            continue
        public, signature = os.path.join(work, f"earlier-{index}.pub"), os.path.join(work, f"earlier-{index}.minisig")
        with open(public, "w") as f:
            f.write(keys[key_id])
        with open(signature, "wb") as f:
            f.write(data)
        done = subprocess.run(["minisign", "-VQ", "-p", public, "-m", archive, "-x", signature],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if done.returncode == 0 and done.stdout.decode(errors="replace").rstrip("\n") == comment:
            return
    fail(f"--delta-from {folder}: its archive does not verify as {comment!r} with any key that "
         f"{binary} trusts; the copies that run {version} hold the signed release, so a delta made from these "
         "bytes would not apply to them. Put the published archive back, or leave this --delta-from out")


class Signatures:
    """Checks signatures of downloaded files with the real minisign tool and the keys the installed copies trust."""

    def __init__(self, keys, work):
        self.keys = keys  # key id -> public-key file
        self.work = work
        self.count = 0

    def check(self, url, path, texts, comment_ok, expected_comment):
        """`texts`: (member name, base64 of a .minisig). Some signature must verify with a given key, none by a
        given key may fail, and each that verifies must carry the expected trusted comment. Returns the key ids
        that verified and those that no given key could check."""
        verified, unchecked = [], []
        for member, text in texts:
            try:
                data = base64.b64decode(text, validate=True)
                key_id = minisign_key_id(data.decode(), SIGNATURE_BYTES)
            except ValueError:
                key_id = None
            if key_id is None:
                raise Mismatch(url, f"its `{member}` is not base64 of a minisign signature file")
            if key_id not in self.keys:
                unchecked.append(key_id)
                continue
            self.count += 1
            signature = os.path.join(self.work, f"signature-{self.count}.minisig")
            with open(signature, "wb") as f:
                f.write(data)
            result = subprocess.run(["minisign", "-VQ", "-p", self.keys[key_id], "-m", path, "-x", signature],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if result.returncode != 0:
                said = result.stderr.decode(errors="replace").strip().splitlines()
                raise Mismatch(url, f"its `{member}` (key id {key_id}) does not verify with {self.keys[key_id]}: "
                               "the bytes served are not the bytes signed"
                               + (f" (minisign: {shown(said[-1])})" if said else ""))
            comment = result.stdout.decode(errors="replace").rstrip("\n")
            if not comment_ok(comment):
                raise Mismatch(url, f"its `{member}` (key id {key_id}) has the trusted comment {shown(comment)!r}, "
                               f"not {expected_comment!r}")
            verified.append(key_id)
        if not verified:
            raise Mismatch(url, f"no signature is by a given key: signed by key id {', '.join(unchecked)}, given "
                           f"key id {', '.join(self.keys)}; copies that trust only the given keys would refuse it")
        return verified, unchecked
