#!/usr/bin/env python3
"""A stand-in for the cloud downloader the program drives, for tests.

It takes exactly the command lines, environment and standard input the program gives
the real engine, and plays one scenario: a JSON file named by PIXMOOR_STANDIN_SCENARIO.
What it saw and did is appended to the JSON-lines file PIXMOOR_STANDIN_RECORD, one
write per record, so that tests can check it.

Exit codes: 0 success, 1 simulated engine failure, 2 usage (command line), 3
environment, 4 scenario, 5 standard input kind (strict), 6 cookie folder, 7 directory.
"""

import json
import os
import re
import signal
import stat
import sys
import time

SCENARIO = {}
RECORD = None
INVALID = b"\xff\xfe bad\n"


def record(event):
    if RECORD is None:
        return
    fd = os.open(RECORD, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    try:
        os.write(fd, (json.dumps(event) + "\n").encode())
    finally:
        os.close(fd)


def write(stream, data, delay_ms=0):
    if delay_ms:
        time.sleep(delay_ms / 1000)
    if isinstance(data, str):
        data = data.encode()
    fd = 1 if stream == "stdout" else 2
    while data:
        put = os.write(fd, data)
        data = data[put:]


def line(stream, text, delay_ms=0):
    write(stream, text + "\n", delay_ms)


def fail(code, message):
    record({"ev": "exit", "code": code, "why": message})
    try:
        line("stderr", message)
    except OSError:
        pass
    sys.exit(code)


def stdin_kind():
    try:
        info = os.fstat(0)
    except OSError:
        return "closed"
    if stat.S_ISFIFO(info.st_mode):
        return "pipe"
    if stat.S_ISCHR(info.st_mode):
        if info.st_rdev == os.stat("/dev/null").st_rdev:
            return "null"
        return "tty" if os.isatty(0) else "other"
    return "other"


def read_line_bytewise(limit=4096, wait_ms=None):
    """One line from fd 0, a byte at a time so nothing after it is taken."""
    got = b""
    deadline = None if wait_ms is None else time.monotonic() + wait_ms / 1000
    import select
    while len(got) < limit:
        if deadline is not None:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([0], [], [], left)[0]:
                return "timeout", got
        byte = os.read(0, 1)
        if not byte:
            return "eof", got
        if byte == b"\n":
            return "line", got
        got += byte
    return "line", got


def expected_argv(mode, argv):
    s = SCENARIO
    def value_after(flag):
        return argv[argv.index(flag) + 1] if flag in argv and argv.index(flag) + 1 < len(argv) else None
    cookies = s.get("cookie_dir", value_after("--cookie-directory"))
    shared = ["--domain", s.get("domain", "cn"), "--no-progress-bar", "--log-level", "info",
              "--cookie-directory", cookies]
    skip = s.get("skip_live", "--skip-live-photos" in argv)
    tail = (["--skip-live-photos"] if skip else []) + ["--username", s.get("username", "")]
    if mode == "auth":
        return ["--domain", s.get("domain", "cn"), "--password-provider",
                s.get("password_provider", "console"), "--mfa-provider", "console",
                "--no-progress-bar", "--log-level", "info", "--cookie-directory", cookies,
                "--auth-only", "--username", s.get("username", "")]
    directory = s.get("directory", value_after("--directory"))
    if mode == "count":
        return shared + ["--directory", directory, "--dry-run"] + tail
    return shared + ["--directory", directory, "--folder-structure", "none",
                     "--file-match-policy", "name-size-dedup-with-suffix", "--size",
                     "original", "--keep-unicode-in-filenames"] + tail


def first_difference(got, want):
    for i in range(max(len(got), len(want))):
        a = got[i] if i < len(got) else "<missing>"
        b = want[i] if i < len(want) else "<extra>"
        if a != b:
            return "argument %d is %r, expected %r" % (i + 1, a, b)
    return None


def secret_in(path):
    secret = SCENARIO.get("password")
    if not secret:
        return False
    try:
        with open(path, "rb") as f:
            return secret.encode() in f.read()
    except OSError:
        return False


def start_grandchild():
    spec = SCENARIO.get("grandchild")
    if not spec:
        return
    pid = os.fork()
    if pid == 0:
        if spec.get("mode") == "setsid":
            os.setsid()
        if spec.get("mode") == "closes_pipes":
            for fd in (0, 1, 2):
                os.close(fd)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        time.sleep(spec.get("sleep_s", 600))
        os._exit(0)
    record({"ev": "grandchild", "pid": pid})


def preamble():
    spec = SCENARIO.get("preamble")
    if not spec:
        return
    for stream, key in (("stdout", "stdout_bytes"), ("stderr", "stderr_bytes")):
        left = spec.get(key, 0)
        chunk = ("INFO filler " + "x" * 100 + "\n").encode()
        if stream == "stdout" and spec.get("interleave"):
            continue
        while left > 0:
            write(stream, chunk[:left])
            left -= len(chunk)
    if spec.get("interleave"):
        # Both streams at once, so a reader that drains only one of them stalls us.
        left = spec.get("stdout_bytes", 0)
        chunk = ("INFO flood " + "y" * 100 + "\n").encode()
        while left > 0:
            write("stdout", chunk)
            write("stderr", chunk)
            left -= len(chunk)


def flood(stream, left, block):
    """`left` bytes in blocks of `block`, as fast as the reader takes them."""
    while left > 0:
        write(stream, block[:left])
        left -= len(block)


def invalid_utf8(at):
    spec = SCENARIO.get("invalid_utf8")
    if spec and spec.get("at", "start") == at:
        write(spec.get("stream", "stderr"), INVALID)


def write_cookie(cookie_dir, size):
    name = re.sub(rb"[^A-Za-z0-9]", b"_", SCENARIO.get("username", "user").encode()).decode()
    with open(os.path.join(cookie_dir, name), "wb") as f:
        f.write(b"c" * size)


def close_outputs():
    # Our ends of both pipes go; the descriptors stay valid for the interpreter's exit.
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.dup2(null, 2)
    os.close(null)


def hang():
    while True:
        time.sleep(3600)


def auth_mode(argv, cookie_dir):
    s = SCENARIO
    status, password = read_line_bytewise()
    if status != "line":
        fail(1, "ERROR Password required but standard input closed")
    password = password.decode("utf-8", "replace")
    record({"ev": "password", "value": password})
    if "expect_password" in s and password != s["expect_password"]:
        line(s.get("reject_stream", "stderr"),
             s.get("reject_line", "ERROR Invalid email/password combination."))
        if s.get("after_reject", "exit") == "hang":
            hang()
        sys.exit(1)
    outcome = s.get("outcome", "session")
    if outcome == "session":
        # A slow sign-in: quiet before the session is stored, or lingering after it.
        time.sleep(s.get("before_ms", 0) / 1000)
        write_cookie(cookie_dir, s.get("cookie_bytes", 64))
        record({"ev": "cookie_written"})
        line("stdout", "INFO Authentication completed")
        time.sleep(s.get("after_ms", 0) / 1000)
        sys.exit(s.get("exit_code", 0))
    if outcome == "silent_exit":
        sys.exit(s.get("exit_code", 1))
    if outcome == "hang":
        hang()
    if outcome == "close_then_exit":
        close_outputs()
        time.sleep(s.get("linger_ms", 0) / 1000)
        if s.get("cookie", True):
            write_cookie(cookie_dir, s.get("cookie_bytes", 64))
        sys.exit(s.get("exit_code", 0))
    if outcome == "usage_help":
        line("stdout", "usage: icloudpd [options]\n  --mfa-provider  how to read two-factor codes")
        sys.exit(2)
    if outcome == "echo_secret":
        line("stderr", "ERROR login failed for " + password)
        sys.exit(1)
    if outcome != "code":
        fail(4, "standin: unknown outcome")
    invalid_utf8("before_prompt")
    prompt = s.get("prompt")
    if prompt is None:
        line("stderr", "INFO Two-factor authentication is required")
        prompt = {"stream": "stdout", "text": "Please enter two-factor authentication code: "}
    data = prompt["text"].encode()
    split = s.get("prompt_split")
    if split:
        write(prompt.get("stream", "stdout"), data[:split["at"]])
        time.sleep(split.get("gap_ms", 50) / 1000)
        write(prompt.get("stream", "stdout"), data[split["at"]:])
    else:
        write(prompt.get("stream", "stdout"), data)
    if s.get("exit_before_code"):
        # Long enough for the program to see a live engine and park it.
        time.sleep(s.get("exit_delay_ms", 300) / 1000)
        record({"ev": "exit", "code": 1, "why": "exit_before_code"})
        os._exit(1)
    status, code = read_line_bytewise(wait_ms=s.get("code_wait_ms"))
    if status == "timeout":
        fail(1, "ERROR Timed out waiting for code")
    if status == "eof":
        fail(1, "ERROR Code required but standard input closed")
    code = code.decode("utf-8", "replace")
    record({"ev": "code", "value": code})
    after = s.get("after_code", "accept_if_match")
    if after == "hang":
        hang()
    if after == "echo_password":
        line("stderr", "ERROR Failed to verify security code for password %s-%s" % (password, code))
        sys.exit(1)
    if after == "flood_stderr":
        flood("stderr", s.get("flood_bytes", 1 << 20), b"x" * (1 << 20))
        line("stderr", "\nERROR Failed to verify security code")
        sys.exit(1)
    if after == "close_then_exit":
        close_outputs()
        time.sleep(s.get("linger_ms", 0) / 1000)
        write_cookie(cookie_dir, s.get("cookie_bytes", 64))
        sys.exit(s.get("exit_code", 0))
    if code == s.get("expect_code", "123456"):
        write_cookie(cookie_dir, s.get("cookie_bytes", 64))
        line("stdout", "INFO Authentication completed")
        sys.exit(0)
    line(s.get("verify_fail_stream", "stderr"),
         s.get("verify_fail_line", "ERROR Failed to verify security code: Invalid code (-21669)"))
    sys.exit(1)


def count_mode(argv, directory):
    s = SCENARIO
    if s.get("write_in_dir"):
        with open(os.path.join(directory, "probe-leftover.txt"), "w") as f:
            f.write("left by the engine")
    items = s.get("items", [])
    skip = "--skip-live-photos" in argv
    n = len([i for i in items if not (skip and i.get("live"))])
    lines = s.get("lines")
    if lines is None:
        lines = [{"text": "INFO Looking up all photos and videos...", "stream": "stderr"},
                 {"text": "INFO Downloading {:,} original photos and videos to {} ...".format(
                     n, directory), "stream": "stderr"}]
    for entry in lines:
        stream = entry.get("stream", "stderr")
        if entry.get("filler_bytes_before"):
            left = entry["filler_bytes_before"]
            while left > 0:
                # Whole lines, the last one shortened, so the next line starts afresh.
                piece = ("INFO neutral " + "z" * 60)[:max(0, left - 1)] + "\n"
                write(stream, piece)
                left -= len(piece)
        text = entry["text"].encode() + (b"" if entry.get("no_newline") else b"\n")
        if "split_at" in entry:
            write(stream, text[:entry["split_at"]], entry.get("delay_ms", 0))
            time.sleep(entry.get("gap_ms", 50) / 1000)
            write(stream, text[entry["split_at"]:])
        else:
            write(stream, text, entry.get("delay_ms", 0))
    invalid_utf8("after_count")
    then = s.get("then", "exit")
    if then == "list_forever":
        k = 0
        while True:
            k += 1
            line("stderr", "INFO [dry run] IMG_%d.HEIC" % k)
            if k % 50 == 0:
                record({"ev": "listed", "count": k})
            time.sleep(0.02)
    if then == "hang":
        hang()
    sys.exit(s.get("exit_code", 0))


def content_for(name, size):
    seed = name.encode()
    block = (seed * (64 // max(1, len(seed)) + 1))[:64]
    return (block * (size // 64 + 1))[:size]


def download_mode(argv, directory):
    s = SCENARIO
    listing = []
    for name in sorted(os.listdir(directory)):
        info = os.lstat(os.path.join(directory, name))
        listing.append({"name": name, "size": info.st_size, "ino": info.st_ino,
                        "nlink": info.st_nlink})
    record({"ev": "listing", "entries": listing})
    if s.get("require_session"):
        cookies = argv[argv.index("--cookie-directory") + 1]
        big = [n for n in os.listdir(cookies) if os.path.getsize(os.path.join(cookies, n)) >= 21]
        if not big:
            line("stderr", "ERROR Two-factor authentication is required")
            status, _ = read_line_bytewise()
            sys.exit(1)
    skip = "--skip-live-photos" in argv
    items = [i for i in s.get("items", []) if not (skip and i.get("live"))]
    if s.get("count_line"):
        line("stderr", "INFO Downloading {:,} original photos and videos to {} ...".format(
            len(items), directory))
    targets = []
    for hostile in ("overwrite_existing", "replace_by_rename", "delete_existing"):
        name = s.get(hostile)
        if name == "*":
            # Every file that was there when we started, written in place.
            targets += [(hostile, entry["name"]) for entry in listing]
        elif name:
            targets.append((hostile, name))
    for hostile, name in targets:
        target = os.path.join(directory, name)
        if hostile == "overwrite_existing":
            with open(target, "r+b") as f:
                data = f.read()
                f.seek(0)
                f.write(bytes(b ^ 0xFF for b in data))
        elif hostile == "replace_by_rename":
            size = os.path.getsize(target)
            with open(target + ".new", "wb") as f:
                f.write(content_for("other", size))
            os.rename(target + ".new", target)
        else:
            os.unlink(target)
        record({"ev": hostile, "name": name})
    if s.get("no_newline_bytes"):
        flood("stderr", s["no_newline_bytes"], b"n" * (1 << 20))
        write("stderr", "\n")
    stall_after = s.get("stall_after")
    for k, item in enumerate(items):
        if stall_after is not None and k >= stall_after:
            break
        if k > 0:
            invalid_utf8("between_items")
        name, size = item["name"], item.get("size", 1000)
        target = os.path.join(directory, name)
        stream = item.get("stream", "stderr")
        if os.path.exists(target):
            if os.path.getsize(target) == size:
                line(stream, "INFO %s already exists" % target)
                record({"ev": "skipped", "name": name})
                continue
            stem, ext = os.path.splitext(name)
            name = "%s-%d%s" % (stem, size, ext)
            target = os.path.join(directory, name)
        data = content_for(item.get("same_content_as", item["name"]), size)
        chunk = item.get("chunk", 65536)
        with open(target + ".part", "wb") as f:
            for at in range(0, len(data), chunk):
                f.write(data[at:at + chunk])
                f.flush()
                time.sleep(item.get("interval_ms", 10) / 1000)
        os.rename(target + ".part", target)
        if "mtime" in item:
            os.utime(target, (item["mtime"], item["mtime"]))
        shown = target
        if item.get("path_style") == "windows":
            shown = "C:\\fake\\iCloud_Sync\\" + name
        line(stream, "INFO Downloaded " + shown)
        record({"ev": "downloaded", "name": name})
    for name in s.get("leave_partials", []):
        with open(os.path.join(directory, name), "wb") as f:
            f.write(b"partial")
    slow = s.get("slow_part")
    if slow:
        with open(os.path.join(directory, slow["name"]), "wb") as f:
            for _ in range(slow.get("steps", 10)):
                f.write(b"s" * slow.get("step_bytes", 1000))
                f.flush()
                time.sleep(slow.get("interval_ms", 100) / 1000)
    chatter = s.get("chatter")
    if chatter:
        for _ in range(chatter.get("count", 1000000)):
            line("stderr", chatter.get("text", "INFO still looking"))
            time.sleep(chatter.get("interval_ms", 100) / 1000)
    if stall_after is not None:
        hang()
    if s.get("final_line"):
        line("stderr", s["final_line"])
    then = s.get("close_streams_then")
    if then:
        close_outputs()
        time.sleep(then.get("linger_ms", 0) / 1000)
        sys.exit(then.get("exit_code", 0))
    sys.exit(s.get("exit_code", 0))


def main():
    global SCENARIO, RECORD
    RECORD = os.environ.get("PIXMOOR_STANDIN_RECORD")
    scenario_path = os.environ.get("PIXMOOR_STANDIN_SCENARIO")
    if not scenario_path:
        line("stderr", "standin: no scenario")
        sys.exit(4)
    try:
        with open(scenario_path) as f:
            SCENARIO = json.load(f)
    except (OSError, ValueError) as e:
        line("stderr", "standin: bad scenario: %s" % e)
        sys.exit(4)
    if SCENARIO.get("ignore_sigterm"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    argv = sys.argv[1:]
    if "--auth-only" in argv:
        mode = "auth"
    elif "--dry-run" in argv:
        mode = "count"
    elif "--folder-structure" in argv:
        mode = "download"
    else:
        fail(2, "standin usage error: no mode")
    env = {k: os.environ.get(k) for k in ("PYTHONUTF8", "PYTHONIOENCODING", "PYTHONUNBUFFERED")}
    kind = stdin_kind()
    record({"ev": "start", "mode": mode, "pid": os.getpid(), "ppid": os.getppid(),
            "pgid": os.getpgid(0), "sid": os.getsid(0), "argv": argv, "env": env,
            "stdin": kind, "secret_in_argv": secret_in("/proc/self/cmdline"),
            "secret_in_environ": secret_in("/proc/self/environ")})
    difference = first_difference(argv, expected_argv(mode, argv))
    if difference:
        fail(2, "standin usage error: " + difference)
    if env != {"PYTHONUTF8": "1", "PYTHONIOENCODING": "utf-8", "PYTHONUNBUFFERED": "1"}:
        fail(3, "standin: environment contract broken")
    want = {"auth": "pipe", "count": "null", "download": "null"}[mode]
    if kind != want and SCENARIO.get("stdin_policy", "strict") == "strict":
        fail(5, "standin: stdin is %s, expected %s" % (kind, want))
    cookie_dir = argv[argv.index("--cookie-directory") + 1]
    if not os.path.isdir(cookie_dir):
        fail(6, "standin: cookie folder missing")
    directory = argv[argv.index("--directory") + 1] if "--directory" in argv else None
    if mode == "count":
        base = os.path.basename(directory)
        if (not os.path.isdir(directory) or os.listdir(directory)
                or not re.fullmatch(r"pixmoor_ic_probe_%d_[0-9]+" % os.getppid(), base)
                or os.path.dirname(directory) != SCENARIO.get("temp_dir", os.path.dirname(directory))):
            fail(7, "standin: probe folder contract broken")
    if mode == "download" and os.path.basename(directory) != "iCloud_Sync":
        fail(7, "standin: sync folder contract broken")
    start_grandchild()
    preamble()
    invalid_utf8("start")
    if mode == "auth":
        auth_mode(argv, cookie_dir)
    elif mode == "count":
        count_mode(argv, directory)
    else:
        download_mode(argv, directory)


if __name__ == "__main__":
    main()
