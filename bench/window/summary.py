#!/usr/bin/env python3
"""Prints the window bench's figures, each beside its reference and its target, from the results files of one or
more rounds ("WHO WHAT VALUE" lines). A figure is the median of its runs within a round, and a ratio that of the
two programs' figures; with several rounds, the figures are the medians of the rounds' figures and the ratio the
median of the rounds' ratios, printed with their spread.

    summary.py [--size NAME=BYTES ...] [--memory-only] RESULTS...

--memory-only prints the memory figures alone (run.sh's ONLY=memory: its times are not worth reading).
"""
import argparse
import statistics
import sys

parser = argparse.ArgumentParser()
parser.add_argument("--size", action="append", default=[], help="NAME=BYTES of a stripped executable")
parser.add_argument("--memory-only", action="store_true", help="the memory figures alone")
parser.add_argument("results", nargs="+")
args = parser.parse_args()

rounds = []
for path in args.results:
    values = {}
    for line in open(path):
        parts = line.split()
        if len(parts) == 3:
            values.setdefault((parts[0], parts[1]), []).append(float(parts[2]))
    rounds.append(values)


def per_round(who, what):
    return [statistics.median(r[(who, what)]) for r in rounds if r.get((who, what))]


def figure(who, what):
    v = per_round(who, what)
    return statistics.median(v) if v else float("nan")


def ratio_spread(who, what, reference, ref_what=None):
    ours, ref = per_round(who, what), per_round(reference, ref_what or what)
    ratios = [o / r for o, r in zip(ours, ref)]
    if len(ratios) < 2:
        return ""
    return f"; rounds {', '.join(f'{x:.3f}' for x in ratios)} (spread {min(ratios):.3f}-{max(ratios):.3f})"


def ratio(who, what, reference, ref_what=None):
    """The ratio of a round's figures; with several rounds the median of the rounds' ratios."""
    ours, ref = per_round(who, what), per_round(reference, ref_what or what)
    ratios = [o / r for o, r in zip(ours, ref)]
    return statistics.median(ratios) if ratios else float("nan")


def row(title, what, unit, reference, target, ref_what=None, ours_who="quorbel"):
    ours, ref = figure(ours_who, what), figure(reference, ref_what or what)
    print(f"{title:44s} quorbel {ours:9.1f} {unit:8s} {reference:12s} {ref:9.1f} {unit:8s} ratio "
          f"{ratio(ours_who, what, reference, ref_what):.3f} (target {target})"
          f"{ratio_spread(ours_who, what, reference, ref_what)}")


print()
if not args.memory_only:
    row("cold start exec -> DOMContentLoaded", "cold_ms", "ms", "bare", "<= 1.05")
row("memory: PSS of our processes, with check", "ours_pss_kb", "kB", "bare", "<= 1.05")
row("  the same without the window's pixel buffers", "nopixels_pss_kb", "kB", "bare", "reported")
row("  PSS of the whole process tree", "tree_pss_kb", "kB", "bare", "reported")
row("  UI peak RSS at DOMContentLoaded", "hwm_dcl_kb", "kB", "bare", "reported")
row("  UI peak RSS over the start with its check", "rss_kb", "kB", "bare", "reported")
if per_round("quorbel_b", "cold_ms"):
    # APP_B: the second build, started right after the first in every run of the same rounds.
    if not args.memory_only:
        row("APP_B: cold start exec -> DOMContentLoaded", "cold_ms", "ms", "bare", "<= 1.05", ours_who="quorbel_b")
        row("  APP_B against this build", "cold_ms", "ms", "quorbel", "reported", ours_who="quorbel_b")
    row("APP_B: memory: PSS of our processes", "ours_pss_kb", "kB", "bare", "<= 1.05", ours_who="quorbel_b")
if args.memory_only:
    sys.exit()
row("sequential awaited calls", "calls_per_s", "calls/s", "bare_headers", ">= 0.95")
row("  the same against a plain fetch", "calls_per_s", "calls/s", "bare", "reported")
# Bytes per message: the small ones are {"i":K,"msg":"hello world"} for K from 0 to 9,999.
small_bytes = sum(len('{"i":%d,"msg":"hello world"}' % k) for k in range(10000)) / 10000
for title, key, message_bytes in [("channel: 10,000 small messages", "small_per_s", small_bytes),
                                  ("channel: 100 messages of 1 MiB", "big_per_s", 1 << 20)]:
    ours, ref = figure("quorbel", key), figure("bare", key)
    print(f"{title:44s} quorbel {ours:9.1f} msg/s ({ours * message_bytes / 1e6:7.1f} MB/s) "
          f"bare fetch {ref:9.1f} msg/s ({ref * message_bytes / 1e6:7.1f} MB/s) ratio {ratio('quorbel', key, 'bare'):.3f} "
          f"(target >= 0.9){ratio_spread('quorbel', key, 'bare')}")

# Where the start's time goes: exec -> each phase, in the order the application reaches them.
phases = sorted({what for r in rounds for (who, what) in r if what.startswith("phase:")},
                key=lambda what: figure("quorbel", what) if per_round("quorbel", what) else figure("bare", what))
print("\nstart-up, exec -> phase (ms, median; '-' where a program has no such phase):")
print(f"  {'phase':28s} {'quorbel':>9s} {'bare':>9s} {'difference':>11s}")
for what in phases:
    ours, ref = figure("quorbel", what), figure("bare", what)
    show = lambda x: f"{x:9.1f}" if x == x else f"{'-':>9s}"
    diff = f"{ours - ref:+11.1f}" if ours == ours and ref == ref else f"{'':11s}"
    print(f"  {what[6:].replace('_', ' '):28s} {show(ours)} {show(ref)} {diff}")

print()
# The program's target, and the installation helper's: kept from growing back.
targets = {"quorbel": 1_000_000, "quorbel-install": 300_000}
for entry in args.size:
    name, size = entry.split("=")
    size = int(size)
    target = f" (target under {targets[name]:,d} bytes)" if name in targets else ""
    print(f"{'stripped ' + name:44s} {size:9,d} bytes{target}")
