#!/usr/bin/env python3
"""A stand-in for a system tool the program starts (winget, powershell, cmd, explorer,
gdbus, xdg-open): it writes down how it was called and plays a scenario.

The role is the name it was started under, without ".exe". Every call appends one JSON
line to $PIXMOOR_STANDIN_DIR/calls.jsonl: {"role", "argv", "pid"}. The n-th call of a
role (counted from 1) plays $PIXMOOR_STANDIN_DIR/<role>.<n>.scn, else <role>.scn, else
nothing (exit 0). A scenario has one directive a line:

  out TEXT / err TEXT        TEXT and a line feed on standard output / error
  outraw HEX / errraw HEX    exact bytes
  flood out|err BYTES        that many bytes of "x" lines
  sleep MS                   pause
  touch PATH                 create an empty file
  await PATH                 wait until PATH exists (at most a minute)
  grandchild-hold MS         leave a child behind that keeps both streams open for MS
  hang                       wait until killed
  exit CODE                  end with that code (the default is 0)
"""
import fcntl
import json
import os
import sys
import time


def next_call_number(folder, role):
    with open(os.path.join(folder, "counter.lock"), "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        path = os.path.join(folder, role + ".count")
        try:
            with open(path) as f:
                n = int(f.read() or "0") + 1
        except FileNotFoundError:
            n = 1
        with open(path, "w") as f:
            f.write(str(n))
        return n


def write(stream, data):
    stream.buffer.write(data)
    stream.buffer.flush()


def play(lines):
    for line in lines:
        word, _, rest = line.rstrip("\n").partition(" ")
        if word == "out":
            write(sys.stdout, rest.encode() + b"\n")
        elif word == "err":
            write(sys.stderr, rest.encode() + b"\n")
        elif word == "outraw":
            write(sys.stdout, bytes.fromhex(rest))
        elif word == "errraw":
            write(sys.stderr, bytes.fromhex(rest))
        elif word == "flood":
            which, count = rest.split()
            stream = sys.stdout if which == "out" else sys.stderr
            chunk = b"x" * 1023 + b"\n"
            left = int(count)
            while left > 0:
                write(stream, chunk[: min(left, len(chunk))])
                left -= len(chunk)
        elif word == "sleep":
            time.sleep(int(rest) / 1000)
        elif word == "touch":
            open(rest, "a").close()
        elif word == "await":
            deadline = time.monotonic() + 60
            while not os.path.exists(rest) and time.monotonic() < deadline:
                time.sleep(0.01)
        elif word == "grandchild-hold":
            if os.fork() == 0:
                time.sleep(int(rest) / 1000)
                os._exit(0)
        elif word == "hang":
            while True:
                time.sleep(60)
        elif word == "exit":
            sys.exit(int(rest))


def main():
    role = os.path.basename(sys.argv[0])
    if role.endswith(".exe"):
        role = role[: -len(".exe")]
    folder = os.environ.get("PIXMOOR_STANDIN_DIR")
    if not folder:
        return 0
    n = next_call_number(folder, role)
    with open(os.path.join(folder, "calls.jsonl"), "a") as log:
        log.write(json.dumps({"role": role, "argv": sys.argv[1:], "pid": os.getpid()}) + "\n")
    for name in (f"{role}.{n}.scn", f"{role}.scn"):
        path = os.path.join(folder, name)
        if os.path.exists(path):
            with open(path) as f:
                play(f.readlines())
            break
    return 0


if __name__ == "__main__":
    sys.exit(main())
