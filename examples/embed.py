#!/usr/bin/env python3
"""Runs one kestrix-speedtest test the way an embedding program should.

    embed.py [--program PATH] [--json] [--stop-after N] [--die-after SECONDS] down|up

The service's base URL comes from KESTRIX_SPEEDTEST_URL in the environment.
Prints what it sees, one line each:
    reading <Mbit/s>             a live reading (plain form)
    result <Mbit/s>              the last line of the plain form
    record <json>                the JSON form's one record
    failed <reason>              the failure line of standard error
    exit status <n>              how the program ended ...
    ended by signal <name>       ... or the signal that ended it
--stop-after N ends the test early with SIGTERM after N readings.
--die-after SECONDS makes this embedder vanish abruptly (as a crash would),
printing "child <pid>" first: the test must not outlive it.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import threading


def start(program, words):
    # A direct child: a list of arguments and no shell. A shell in between
    # (shell=True, os.system, os.popen) would be the program's parent, and
    # the process named below would not be: the program then refuses to run.
    env = dict(os.environ, KESTRIX_SPEEDTEST_PARENT_PID=str(os.getpid()))
    # restore_signals (on by default) gives the child the default action of
    # SIGPIPE, which Python ignores in itself.
    return subprocess.Popen([program, *words], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, restore_signals=True)


def describe_end(returncode):
    # Python shows a run ended by a signal as a negative return code.
    if returncode < 0:
        return "ended by signal " + signal.Signals(-returncode).name
    return f"exit status {returncode}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default="kestrix-speedtest")
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--stop-after", type=int, metavar="N")
    parser.add_argument("--die-after", type=float, metavar="SECONDS")
    parser.add_argument("direction", choices=["down", "up"])
    args = parser.parse_args()

    # Started from the main thread, which lives until the test is over: the
    # kernel ends the program when the thread that started it ends, so never
    # start it from a thread-pool task.
    child = start(args.program, [args.direction] + (["--json"] if args.json else []))

    if args.die_after is not None:
        print(f"child {child.pid}", flush=True)
        # Leaves at once, without closing anything or waiting for the child.
        threading.Timer(args.die_after, os._exit, args=(3,)).start()

    # Each line arrives whole. Nothing comes during the warm-up (up to 6 s);
    # then about 20 readings; the result is the last line of the stream, so
    # a line is known to be a reading only once the next one arrives.
    last = None
    received = 0
    for line in child.stdout:
        line = line.rstrip("\n")
        if args.json:
            print("record " + json.dumps(json.loads(line), separators=(",", ":")), flush=True)
            continue
        if last is not None:
            print("reading " + last, flush=True)
        last = line
        received += 1
        if received == args.stop_after:
            # A signal is the only early stop: in the JSON form nothing is
            # written before the end, so closing the pipe would not end it.
            child.send_signal(signal.SIGTERM)
    failure = child.stderr.read().rstrip("\n")
    child.wait()

    if last is not None:
        # Only a run that finished wrote a result.
        print(("result " if child.returncode == 0 else "reading ") + last, flush=True)
    if failure:
        print("failed " + failure.removeprefix("Speed test failed: "), flush=True)
    elif child.returncode == 1:
        # Status 1 with nothing on standard error: the parent check refused.
        print("failed the program was not started by its named parent", flush=True)
    print(describe_end(child.returncode), flush=True)
    return 0 if child.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
