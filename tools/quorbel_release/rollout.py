"""`tools/release rollout`: the staged rollout of a published manifest, edited in a local copy of it, every other
byte kept."""
import argparse
import datetime

from .common import fail
from .manifest import decimal, rollout_problem, rollout_share
from .signed import add_signing_options, read_manifest_file, write_edited
from .versions import now_rfc3339

# What --help says first.
DESCRIPTION = ("Edits the rollout member of a local copy of latest.json and nothing else (upload it after). "
               "--percent P makes the share P from the schedule's start on, replacing the steps with one; "
               "--halt stops the release for every copy that has not installed it; --resume lifts a halt. A signed "
               "manifest is signed again with the --secret-key(s) given, with a raised sequence.")


def rollout_main(argv):
    parser = argparse.ArgumentParser(prog="tools/release rollout", description=DESCRIPTION)
    parser.add_argument("manifest", help="the local copy of the published latest.json")
    action = parser.add_mutually_exclusive_group(required=True)
    action.add_argument("--percent", metavar="P", help="the share of copies offered the release, 0 to 100")
    action.add_argument("--halt", action="store_true", help="offer the release to no copy that lacks it")
    action.add_argument("--resume", action="store_true", help="lift a halt: the schedule applies again")
    add_signing_options(parser, "edited")
    args = parser.parse_args(argv)

    _, manifest, member = read_manifest_file(args.manifest)
    rollout = manifest.get("rollout")
    if rollout is not None:
        problem = rollout_problem(rollout)
        if problem:
            fail(f"{args.manifest}: {problem}; fix it by hand first (clients offer this release to nobody)")

    if args.percent is not None:
        percent = decimal(args.percent)
        if percent is None or percent > 100:
            fail(f"--percent {args.percent} is not a number from 0 to 100")
        if rollout is None:
            manifest["rollout"] = rollout = {"start": now_rfc3339(), "steps": []}
        # One step at the start: the share is P from then on, whatever the schedule said before. The start stays,
        # so that copies offered the release before still are when P is not lower.
        rollout["steps"] = [{"hours": 0, "percent": percent}]
    elif args.halt:
        if rollout is None:
            manifest["rollout"] = rollout = {"start": now_rfc3339(), "steps": [{"hours": 0, "percent": 100}]}
        rollout["halted"] = True
    else:
        if rollout is None or not rollout.get("halted", False):
            print(f"{args.manifest}: the release is not halted; nothing to do")
            return
        rollout["halted"] = False

    problem = rollout_problem(rollout)
    if problem:  # the rules hold by construction; this keeps a slip from ever reaching a client
        fail(f"the edited rollout would be malformed: {problem}")
    said = write_edited(args.manifest, manifest, member, args)
    share = rollout_share(rollout, datetime.datetime.now(datetime.timezone.utc))
    state = "halted" if rollout.get("halted") else f"{share}% of copies now"
    note = ("; note: the release is critical, so copies ignore the schedule (a halt still stops it)"
            if manifest.get("critical") is True else "")
    print(f"{args.manifest}: rollout from {rollout['start']}, {state}{note}; {said}; upload it to "
          "publish the change")
