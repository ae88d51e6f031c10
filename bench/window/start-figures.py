#!/usr/bin/env python3
"""Reads one cold start's output (the bare program's or the application's, with /usr/bin/time's line) on standard
input and prints its figures as "WHO WHAT VALUE" lines for run.sh's results:
  cold_ms            exec -> DOMContentLoaded seen by native code
  rss_kb             the UI process's peak RSS over the whole run (/usr/bin/time)
  hwm_dcl_kb         the UI process's peak RSS at DOMContentLoaded
  ours_pss_kb        the sum of the PSS of the UI process and its helpers (not WebKit's processes), the largest
                     sample (the application samples at DOMContentLoaded and once its start's check answered)
  nopixels_pss_kb    ours_pss_kb without the UI process's pixel buffers (X shared images, WebKit's painted
                     pages), whose size follows the window's and which come with the first paint, before or
                     after DOMContentLoaded as it falls (the largest sample)
  tree_pss_kb        the same over the whole process tree, WebKit's processes included
  phase:NAME         exec -> the phase NAME, in ms (spaces in NAME as '_')

    start-figures.py WHO < output
"""
import re
import sys

who = sys.argv[1]
out = []


def put(what, value):
    out.append(f"{who} {what} {value}")


def fields(line):
    return dict(re.findall(r"(\w+)=(\S+)", line))


# The bare program's trace names its phases after its own calls; these are the application's names for them.
bare_phases = {"gtk_init done": "toolkit", "window shown": "web context and view", "app:// request": "page served",
               "DOMContentLoaded message": "DOMContentLoaded"}
ours, tree, nopixels = [], [], []
pixels = None  # the bare program's, ahead of its sample
first_of_sample = True
traces, exec_to_main = [], None
for line in sys.stdin:
    line = line.rstrip("\n")
    if line.startswith("TIME "):
        put("rss_kb", fields(line)["maxrss_kb"])
    elif line.startswith("BENCH cold ") or line.startswith("COLD "):
        f = fields(line)
        put("cold_ms", f["exec_to_dcl_ms"])
        if "main_to_dcl_ms" in f:
            exec_to_main = float(f["exec_to_dcl_ms"]) - float(f["main_to_dcl_ms"])
    elif line.startswith("PHASE "):
        match = re.match(r"PHASE exec_ms=(\S+) (.*)", line)
        put("phase:" + match.group(2).replace(" ", "_"), match.group(1))
    elif line.startswith("MEMORY "):
        f = fields(line)
        ours.append(int(f["ours_pss_kb"]))
        tree.append(int(f["tree_pss_kb"]))
        if "ui_pixels_pss_kb" in f:
            nopixels.append(int(f["ours_pss_kb"]) - int(f["ui_pixels_pss_kb"]))
        if f["at"] == "dcl":
            put("hwm_dcl_kb", f["ui_hwm_kb"])
    elif line.startswith("MEM pixels "):
        pixels = int(fields(line)["pss_kb"])
    elif line.startswith("MEM pid="):
        f = fields(line)
        # The first process listed is the program itself; its first sample is the one at DOMContentLoaded.
        if not ours:
            ours.append(int(f["pss_kb"]))
            put("hwm_dcl_kb", f["hwm_kb"])
        if first_of_sample and pixels is not None:
            nopixels.append(int(f["pss_kb"]) - pixels)
        first_of_sample = False
    elif line.startswith("MEM total "):
        tree.append(int(fields(line)["pss_kb"]))
        first_of_sample, pixels = True, None
    elif line.startswith("TRACE "):
        match = re.match(r"TRACE\s+(\S+) ms (.*)", line)
        traces.append((float(match.group(1)), match.group(2)))
if exec_to_main is not None:
    put("phase:main", f"{exec_to_main:.1f}")
    for at, name in traces:
        if name in bare_phases:
            put("phase:" + bare_phases[name].replace(" ", "_"), f"{exec_to_main + at:.1f}")
if ours:
    put("ours_pss_kb", max(ours))
if tree:
    put("tree_pss_kb", max(tree))
if nopixels:
    put("nopixels_pss_kb", max(nopixels))
print("\n".join(out))
