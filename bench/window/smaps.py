#!/usr/bin/env python3
"""Sums a copy of /proc/PID/smaps (QUORBEL_BENCH_SMAPS's or BARE_SMAPS's) by what is mapped: each file's
mappings together, split into text (executable), read-only data and relocations (read-only, once written:
RELRO) and writable data, and anonymous memory as heap, thread stacks and the rest. With two copies, prints
what the second has more of, largest first: where a start's memory goes between them.

    smaps.py SMAPS [OTHER_SMAPS] [--top N]

Columns in kB: PSS, RSS, private dirty (written pages of our own, the part that no sharing lowers).
"""
import argparse
import re

parser = argparse.ArgumentParser()
parser.add_argument("smaps", nargs="+")
parser.add_argument("--top", type=int, default=40)
args = parser.parse_args()

header = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S{4}) \S+ \S+ \S+\s*(.*)$")


def read(path):
    """{(what, kind): [pss, rss, private_dirty]} for one copy."""
    sums = {}
    key = None
    for line in open(path):
        match = header.match(line)
        if match:
            perms, name = match.group(3), match.group(4).strip()
            if name.startswith("/"):
                kind = "text" if "x" in perms else "data" if "w" in perms else "rodata+relro"
            elif name == "[heap]":
                kind, name = "brk", "[heap]"
            elif name.startswith("[stack"):
                kind, name = "stack", "[stack]"
            elif name.startswith("["):
                kind = "special"
            else:
                # Anonymous: a guard page ahead of a thread's stack shows as ---p; malloc's arenas and large
                # blocks and the stacks themselves as rw-p.
                kind, name = ("guard" if perms.startswith("---") else "anon"), "[anon]"
            key = (name, kind)
            sums.setdefault(key, [0, 0, 0])
            continue
        field = line.split()
        if key and len(field) >= 2 and field[0] in ("Pss:", "Rss:", "Private_Dirty:"):
            sums[key][("Pss:", "Rss:", "Private_Dirty:").index(field[0])] += int(field[1])
    return sums


def show(rows, title):
    print(title)
    print(f"  {'PSS':>8s} {'RSS':>8s} {'priv.dirty':>10s}  mapping")
    for key, (pss, rss, dirty) in rows[: args.top]:
        print(f"  {pss:8d} {rss:8d} {dirty:10d}  {key[0]} ({key[1]})")
    total = [sum(v[i] for _, v in rows) for i in range(3)]
    print(f"  {total[0]:8d} {total[1]:8d} {total[2]:10d}  in all ({len(rows)} rows)")


first = read(args.smaps[0])
if len(args.smaps) == 1:
    show(sorted(first.items(), key=lambda kv: -kv[1][0]), args.smaps[0])
else:
    second = read(args.smaps[1])
    keys = set(first) | set(second)
    more = {k: [b - a for a, b in zip(first.get(k, [0, 0, 0]), second.get(k, [0, 0, 0]))] for k in keys}
    rows = sorted(((k, v) for k, v in more.items() if any(v)), key=lambda kv: -kv[1][0])
    show(rows, f"{args.smaps[1]} against {args.smaps[0]}")
