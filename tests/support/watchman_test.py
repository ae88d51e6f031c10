"""A test process's helpers end when it ends, however it ends (tests/support/watchman.py, started by the end-to-end
harness): a stand-in test starts helpers of each kind, then ends normally, crashes or is killed with SIGKILL."""

import ctypes
import os
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PR_SET_CHILD_SUBREAPER = 36

# The stand-in test: starts the helpers, prints their pids, then ends as argv[1] says.
STAND_IN = r"""
import os, signal, subprocess, sys, time
sys.path.insert(0, sys.argv[2])
import harness
group = harness.watch_helpers()
sleep = ["sleep", "600"]
helpers = {
    # an ordinary helper in the group
    "in the group": subprocess.Popen(sleep, process_group=group),
    # in the group with an empty environment, as nginx's rewritten environment area reads
    "in the group, no environment": subprocess.Popen(sleep, process_group=group, env={}),
    # a session of its own, found by the inherited environment
    "own session": subprocess.Popen(sleep, start_new_session=True),
    # one that must be killed: it ignores SIGTERM
    "ignores SIGTERM": subprocess.Popen(["sh", "-c", "trap '' TERM; sleep 600 & wait"], process_group=group),
}
for name, process in helpers.items():
    print(name, process.pid, flush=True)
print("ready", flush=True)
ending = sys.argv[1]
if ending == "killed":
    time.sleep(600)
elif ending == "crashes":
    os.abort()
elif ending == "fails":
    raise AssertionError("a failed test")
"""


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def reap_adopted():
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass


class Watchman(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Orphaned helpers come to this process, so that it can tell ended ones (reaped) from running ones.
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")

    def test_helpers_end_with_the_test(self):
        for ending in ("killed", "crashes", "fails", "ends"):
            with self.subTest(ending=ending):
                # Not a helper: a process of this test, which the stand-in's watchman must leave alone.
                bystander = subprocess.Popen(["sleep", "600"])
                self.addCleanup(bystander.wait)
                self.addCleanup(bystander.kill)
                stand_in = subprocess.Popen(
                    [sys.executable, "-c", STAND_IN, ending, os.path.join(HERE, "..", "e2e")],
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                helpers = {}
                for line in stand_in.stdout:
                    if line.strip() == "ready":
                        break
                    name, pid = line.rsplit(" ", 1)
                    helpers[name] = int(pid)
                self.assertEqual(len(helpers), 4)
                self.assertTrue(all(alive(pid) for pid in helpers.values()), helpers)
                if ending == "killed":
                    stand_in.kill()
                stand_in.wait(timeout=30)
                # SIGTERM, then SIGKILL after two seconds for the one that ignores SIGTERM.
                deadline = time.monotonic() + 15
                while any(alive(pid) for pid in helpers.values()) and time.monotonic() < deadline:
                    reap_adopted()
                    time.sleep(0.05)
                self.assertEqual([name for name, pid in helpers.items() if alive(pid)], [])
                self.assertTrue(alive(bystander.pid))


if __name__ == "__main__":
    unittest.main(verbosity=2)
