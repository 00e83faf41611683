#!/usr/bin/env python3
"""Runs an embedding example against the local service on loopback.

    check_embedder.py SERVER PROGRAM EMBEDDER...

Starts SERVER on 127.0.0.1 with a free port, then runs EMBEDDER (the example's
command line) four ways and checks what it reports: a plain download (live
readings, then the result), an upload in the JSON form (the record), an early
stop with SIGTERM, and the embedder killed abruptly, after which the test
must end too. Exits 0 when every check passes.
"""

import ctypes
import json
import os
import re
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
RUN_LIMIT = 40  # seconds; a run lasts at most about 15


def start_server(server):
    proc = subprocess.Popen([server, "--listen", "127.0.0.1", "--port", "0"],
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    match = re.fullmatch(r"listening on (http://127\.0\.0\.1:\d+)\n", line)
    if not match:
        proc.kill()
        sys.exit(f"the service did not start: {line!r}")
    return proc, match.group(1)


def run(embedder, program, *words):
    return subprocess.run([*embedder, "--program", program, *words], capture_output=True,
                          text=True, timeout=RUN_LIMIT)


def kinds(output):
    return [line.split(" ", 1)[0] for line in output.splitlines()]


def check_plain_download(embedder, program):
    r = run(embedder, program, "down")
    lines = r.stdout.splitlines()
    assert r.returncode == 0, r
    assert lines[-1] == "exit status 0", r.stdout
    assert lines[-2].startswith("result "), r.stdout
    readings = [l for l in lines if l.startswith("reading ")]
    # A reading every 250 ms of a 5 s window.
    assert 10 <= len(readings) <= 30, r.stdout
    for line in readings + [lines[-2]]:
        value = line.split(" ", 1)[1]
        assert re.fullmatch(r"\d+|\d\.\d", value), line
    assert float(lines[-2].split()[1]) > 0, r.stdout


def check_json_upload(embedder, program):
    r = run(embedder, program, "--json", "up")
    assert r.returncode == 0, r
    assert kinds(r.stdout) == ["record", "exit"], r.stdout
    record = json.loads(r.stdout.splitlines()[0].split(" ", 1)[1])
    assert list(record) == ["bytes", "seconds", "mbps", "connections"], record
    assert record["bytes"] > 0 and record["mbps"] > 0 and record["connections"] == 2, record


def check_early_stop(embedder, program):
    proc = subprocess.Popen([*embedder, "--program", program, "--stop-after", "2", "down"],
                            stdout=subprocess.PIPE, text=True)
    # The embedder writes its first line as it sends the signal. The warm-up
    # before it may take up to 6 s on a loaded machine, so time from there.
    first = proc.stdout.readline()
    signalled = time.monotonic()
    # From the same buffered stream: the first read may have taken more.
    output = first + proc.stdout.read()
    took = time.monotonic() - signalled
    proc.wait(timeout=RUN_LIMIT)
    lines = output.splitlines()
    assert proc.returncode == 1, (proc.returncode, output)
    assert lines[-1] == "ended by signal SIGTERM", output
    assert "result" not in kinds(output), output
    assert kinds(output).count("reading") >= 2, output
    # Stopped well before the 5 s window could have closed: a whole window
    # brings about 20 readings, and the program ends soon after the signal.
    assert kinds(output).count("reading") <= 10, output
    assert took < 5, f"the program ended {took:.1f} s after the signal"


def has_socket(pid):
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except FileNotFoundError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                return True
        except FileNotFoundError:
            pass
    return False


def check_parent_death(embedder, program):
    # As the orphan's new parent we can see how it ended. The JSON form writes
    # nothing before the end, so no closed pipe can end it: only the parent
    # watch does. The embedder is killed once the test has opened a socket:
    # the program checks its parent before anything else, and an embedder
    # gone before that check is refused there (status 1), which says nothing
    # of the watch. A slow start (a sanitizer, a busy machine) must not
    # decide which of the two this check sees.
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    embedder_proc = subprocess.Popen([*embedder, "--program", program, "--die-after", str(RUN_LIMIT),
                                      "--json", "up"], stdout=subprocess.PIPE, text=True)
    first = embedder_proc.stdout.readline()
    match = re.fullmatch(r"child (\d+)\n", first)
    assert match, first
    child = int(match.group(1))
    started = time.monotonic()
    while not has_socket(child):
        assert time.monotonic() - started < RUN_LIMIT, "the test never opened a connection"
        time.sleep(0.01)
    embedder_proc.kill()  # vanishes without closing anything or waiting for the child
    embedder_proc.wait(timeout=RUN_LIMIT)
    died = time.monotonic()
    assert embedder_proc.returncode == -signal.SIGKILL, embedder_proc.returncode
    while True:
        pid, status = os.waitpid(child, os.WNOHANG)
        if pid == child:
            break
        # The test alone would go on for several more seconds.
        assert time.monotonic() - died < 2, "the test outlived its embedder"
        time.sleep(0.02)
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM, status


def main():
    server, program, embedder = sys.argv[1], sys.argv[2], sys.argv[3:]
    service, url = start_server(server)
    os.environ.update(KESTRIX_SPEEDTEST_URL=url, KESTRIX_SPEEDTEST_CONNECTIONS="2")
    failed = 0
    try:
        for check in (check_plain_download, check_json_upload, check_early_stop,
                      check_parent_death):
            try:
                check(embedder, program)
                print(f"ok   {check.__name__}", flush=True)
            except Exception as e:  # every failure of a check is reported, then the next runs
                failed += 1
                print(f"FAIL {check.__name__}: {e!r}", flush=True)
    finally:
        service.send_signal(signal.SIGTERM)
        service.wait(timeout=10)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
