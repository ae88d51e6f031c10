"""watchman.py TOKEN  (standard input: the read end of a pipe whose write end only the test process holds)

Ends a test's helper processes once the test process has ended, however it ended: normally, by a crash, or killed
with SIGKILL, when no teardown of its own can run. The test starts this program as the leader of a new process
group and exports QUORBEL_TEST_WATCH=TOKEN, so its helpers are found two ways:
  - the members of this process group, where the test starts its helpers (a program that rewrites its
    environment area, as nginx does for its process titles, is still found);
  - the processes whose environment holds QUORBEL_TEST_WATCH=TOKEN (one that left the group for a session of its
    own, or that a helper started, is still found).
The pipe reads as end-of-file when the test process is gone. Then every helper gets SIGTERM, and SIGKILL if it
has not ended two seconds later.
"""

import os
import signal
import sys
import time

GRACE_SECONDS = 2


def helpers(group, marker):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
            if fields[0] == b"Z":
                continue
            if int(fields[2]) == group:
                found.append(int(entry))
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if marker in f.read().split(b"\0"):
                    found.append(int(entry))
        except (OSError, IndexError, ValueError):
            continue  # gone meanwhile, or not ours to read
    return found


def signal_all(pids, number):
    for pid in pids:
        try:
            os.kill(pid, number)
        except OSError:
            pass


def main():
    marker = b"QUORBEL_TEST_WATCH=" + sys.argv[1].encode()
    # The terminal's Ctrl-C or a hang-up reaches the test; this process waits for the test to be gone.
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_IGN)
    while True:
        try:
            if not os.read(0, 4096):
                break
        except InterruptedError:
            continue
    group = os.getpgid(0)
    remaining = helpers(group, marker)
    signal_all(remaining, signal.SIGTERM)
    deadline = time.monotonic() + GRACE_SECONDS
    while remaining and time.monotonic() < deadline:
        time.sleep(0.05)
        remaining = helpers(group, marker)
    signal_all(remaining, signal.SIGKILL)


if __name__ == "__main__":
    main()
