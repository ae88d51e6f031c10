"""The release tool, tools/release, one module a part of its work; main() runs the command that the arguments name."""
import sys

from .edit import critical_main, refresh_main, withdraw_main
from .release import release_main
from .rollout import rollout_main
from .verify import verify_main


def main():
    commands = {"verify": verify_main, "rollout": rollout_main, "critical": critical_main, "refresh": refresh_main,
                "withdraw": withdraw_main}
    if len(sys.argv) > 1 and sys.argv[1] in commands:
        commands[sys.argv[1]](sys.argv[2:])
    else:
        release_main()
