#!/usr/bin/env python3
"""End-to-end tests: the built remote-test against real peers on loopback.

Run by CTest as `e2e.py <scenario>`; the binaries come from the environment
(REMOTE_TEST, REMOTE_TEST_SERVER, WIRE_PEER). Every run is bounded in time.
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

REMOTE_TEST = os.environ.get("REMOTE_TEST", "build/release/remote-test")
SERVER = os.environ.get("REMOTE_TEST_SERVER", "build/release/remote-test-server")
WIRE_PEER = os.environ.get("WIRE_PEER", "build/release/tests/wire_peer")
PROXY = os.environ.get("CHAOS_PROXY", "build/release/tests/chaos_proxy")
HOSTILE = os.environ.get("HOSTILE_PEER", "build/release/tests/hostile_peer")
TERM_CLIENT = os.environ.get("TERM_CLIENT", "build/release/tests/term_client")
PROBE = os.environ.get("REMOTE_PROBE", "build/release/remote-probe")
FAULT_SERVER = os.environ.get("FAULT_SERVER", "build/release/tests/fault_server")
PROBE_CASES = ["reply", "integrity", "timestamps", "ack", "keepalive", "output", "resize",
               "fragments", "replay", "forged", "roaming"]
KEY = "AAECAwQFBgcICQoLDA0ODw=="
# Under a sanitizer, memory figures mean nothing and address-space limits
# cannot be met: those checks are skipped.
SANITIZED = os.environ.get("VESK_SANITIZED") == "1"
# Floods a sanitized build can keep up with: the test is of what a flood
# does, not of how fast an instrumented build reads.
FLOOD_RATE = "1000" if SANITIZED else "3000"

PROGRESS = [
    "Sending initial keepalive...",
    "Sending resize 80x24...",
    "Waiting 5 seconds for initial output...",
    "",
    "Sending ls + Enter...",
    "",
    "Done.",
]

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run_client(host, port, key, timeout=30, stdin=None):
    start = time.monotonic()
    p = subprocess.run([REMOTE_TEST, host, str(port), key], capture_output=True,
                       timeout=timeout, input=stdin)
    return p, time.monotonic() - start


def start_server(args, cwd=None, env=None):
    """Starts a server that prints 'READY <port> <key>' and returns (proc, port, key)."""
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd, env=env,
                         text=True)
    line = p.stdout.readline()
    m = re.fullmatch(r"READY (\d+) (\S+)\n", line)
    if not m:
        p.kill()
        raise SystemExit("server did not start: %r %r" % (line, p.stderr.read()))
    return p, int(m.group(1)), m.group(2)


def stop(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def split_reports(out):
    """Splits stdout into the progress lines and the report blocks between them."""
    lines = out.split("\n")
    progress, reports, i = [], [], 0
    while i < len(lines):
        line = lines[i]
        m = re.fullmatch(r"=== hoststring \((\d+) bytes\) ===", line)
        if m:
            j = lines.index("=== end ===", i + 1)
            reports.append((len(progress), "\n".join(lines[i:j + 1])))
            i = j + 1
            continue
        if re.fullmatch(r"=== resize: -?\d+x-?\d+ ===", line) or line.startswith("unmarshal error: "):
            reports.append((len(progress), line))
        else:
            progress.append(line)
        i += 1
    if progress and progress[-1] == "":
        progress.pop()
    return progress, reports


def scenario_startup():
    quoted_usage = "Usage: %s <host> <port> <base64key>\n" % REMOTE_TEST
    cases = [
        ([], quoted_usage),
        (["127.0.0.1", "5000"], quoted_usage),
        (["127.0.0.1", "5000", KEY, "extra"], quoted_usage),
        (["127.0.0.1", "5000", "AAECAwQFBgcICQoLDA0OD*=="],
         re.compile(r"bad key: .+\n")),
        (["127.0.0.1", "5000", "AAAA"], "ocb: ocb: key must be 16 bytes, got 3\n"),
        (["127.0.0.1", "5000", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX"],
         "ocb: ocb: key must be 16 bytes, got 24\n"),
        (["127.0.0.1", "65536", KEY], re.compile(r"resolve: .+\n")),
        (["127.0.0.1", "-1", KEY], re.compile(r"resolve: .+\n")),
        (["::1", "5000", KEY], re.compile(r"resolve: .*too many colons.*\n")),
        (["no-such-host.invalid", "5000", KEY], re.compile(r"resolve: .+\n")),
        (["127.0.0.1", "99999999999999999999", KEY], re.compile(r"resolve: .+\n")),
    ]
    for args, want in cases:
        p = subprocess.run([REMOTE_TEST] + args, capture_output=True, timeout=20, text=True)
        what = "startup %r" % (args,)
        check(p.returncode == 1, what + ": exit %d" % p.returncode)
        check(p.stdout == "", what + ": stdout %r" % p.stdout)
        if isinstance(want, str):
            check(p.stderr == want, what + ": stderr %r" % p.stderr)
        else:
            check(want.fullmatch(p.stderr) is not None, what + ": stderr %r" % p.stderr)
        check(p.stderr.count("\n") == 1, what + ": one line")
        check(KEY not in p.stderr and KEY.rstrip("=") not in p.stderr, what + ": key printed")


def expect_plain_run(port):
    p, took = run_client("127.0.0.1", port, KEY)
    out = p.stdout.decode()
    check(p.returncode == 0, "exit status %d" % p.returncode)
    check(out == "\n".join(PROGRESS) + "\n", "stdout %r" % out)
    check(p.stderr == b"", "stderr %r" % p.stderr)
    check(7.5 <= took <= 12, "run took %.1f s" % took)


def scenario_silent():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        expect_plain_run(s.getsockname()[1])


def scenario_closed():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    expect_plain_run(port)


def scenario_echo():
    server, port, key = start_server([SERVER, "--echo", "--idle-timeout", "20"])
    try:
        p, took = run_client("127.0.0.1", port, key)
    finally:
        stop(server)
    out = p.stdout.decode()
    progress, reports = split_reports(out)
    check(p.returncode == 0, "exit status %d" % p.returncode)
    check(progress == PROGRESS, "progress lines %r" % progress)
    texts = [r for _, r in reports]
    check(texts == ["=== resize: 80x24 ===",
                    "=== hoststring (3 bytes) ===\nls\r\n=== end ==="],
          "reports %r" % texts)
    if len(reports) == 2:
        check(1 <= reports[0][0] <= 3, "resize reported after the resize was sent")
        check(reports[1][0] >= 5, "echo reported after ls was sent")
    check(key not in out and key not in p.stderr.decode(), "key printed by the client")


def scenario_shell():
    with tempfile.TemporaryDirectory() as d:
        for name in ("alpha-file.txt", "beta-file.txt"):
            open(os.path.join(d, name), "w").close()
        env = dict(os.environ, SHELL="/bin/sh", PS1="$ ", ENV="")
        server, port, key = start_server([SERVER, "--idle-timeout", "20"], cwd=d, env=env)
        try:
            p, took = run_client("127.0.0.1", port, key)
        finally:
            stop(server)
    out = p.stdout.decode()
    check(p.returncode == 0, "exit status %d" % p.returncode)
    after = out.split("Sending ls + Enter...", 1)
    check(len(after) == 2, "no ls step in %r" % out)
    if len(after) == 2:
        check("alpha-file.txt" in after[1] and "beta-file.txt" in after[1],
              "listing missing after ls: %r" % after[1])
        check("alpha-file.txt" not in after[0], "listing before ls was typed")
    check("=== resize: 80x24 ===" in out, "no resize report")


def scenario_wire():
    peer, port, key = start_server([WIRE_PEER, "11"])
    try:
        p, took = run_client("127.0.0.1", port, key)
        rest = peer.communicate(timeout=20)[0]
    finally:
        stop(peer)
    dgrams = []
    for line in rest.splitlines():
        m = re.fullmatch(r"DGRAM seq=(\d+) dir=(\d) len=(\d+) ok=(\d) old=(\d+) new=(\d+) "
                         r"ack=(\d+) diff=([0-9a-f]*)", line)
        check(m is not None, "peer line %r" % line)
        if m:
            dgrams.append(dict(seq=int(m[1]), dir=int(m[2]), ok=int(m[4]), old=int(m[5]),
                               new=int(m[6]), ack=int(m[7]), diff=m[8]))
    check(len(dgrams) >= 3, "datagrams %r" % dgrams)
    if not dgrams:
        return
    check(dgrams[0]["seq"] == 1, "first sequence number %d" % dgrams[0]["seq"])
    check(all(d["dir"] == 0 and d["ok"] for d in dgrams), "direction bit or opening")
    seqs = [d["seq"] for d in dgrams]
    check(seqs == sorted(set(seqs)), "sequence numbers not rising: %r" % seqs)
    check(dgrams[0]["new"] == 0 and dgrams[0]["diff"] == "", "keep-alive %r" % dgrams[0])
    with_data = [(d["new"], d["diff"]) for d in dgrams if d["diff"]]
    check(with_data == [(1, "0a061a0428503018"), (2, "0a0712052203" + "6c730d")],
          "data instructions %r" % with_data)
    check(any(d["ack"] == 1 for d in dgrams), "server state 1 never acknowledged")
    check(all(d["old"] in (0, 1, 2) for d in dgrams), "old numbers")
    out = p.stdout.decode()
    check("=== hoststring (5 bytes) ===\nhello\n=== end ===\n=== resize: 100x30 ===\n" in out,
          "report of the peer's state: %r" % out)
    check(p.returncode == 0, "exit status %d" % p.returncode)


ECHO_REPORTS = ["=== resize: 80x24 ===", "=== hoststring (3 bytes) ===\nls\r\n=== end ==="]
STATS = re.compile(r"remote-test-server: datagrams in=(\d+) authenticated=(\d+) out=(\d+); "
                   r"applied keys=(\d+) bytes sizes=(\d+)")


def server_stats(server, key=None):
    """Stops the server and returns its closing counts as a dict."""
    stop(server)
    err = server.stderr.read()
    rest = server.stdout.read()
    if key:
        check(key not in err and key not in rest, "the server printed its key again")
    m = STATS.search(err)
    check(m is not None, "no stats line in %r" % err)
    if not m:
        return {}
    return dict(zip(["in", "authenticated", "out", "keys", "sizes"], map(int, m.groups())))


def run_through_proxy(proxy_args, server_args=("--echo",)):
    """remote-test -> chaos_proxy -> remote-test-server; returns (client, stats, proxy line)."""
    server, port, key = start_server([SERVER, "--idle-timeout", "20"] + list(server_args))
    proxy = subprocess.Popen([PROXY, "--target", str(port), "--duration", "11"] + proxy_args,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    m = re.fullmatch(r"PROXY (\d+)\n", proxy.stdout.readline())
    try:
        p, _ = run_client("127.0.0.1", int(m.group(1)), key)
    finally:
        stats = server_stats(server, key)
        counts = proxy.communicate(timeout=20)[1].strip()
    print(counts)
    print("server:", stats)
    check(key not in p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace"),
          "key printed by the client")
    return p, stats


def check_well_formed(p, allowed):
    """Exit 0, every progress line in place, every report one of `allowed`, none twice."""
    out = p.stdout.decode(errors="replace")
    progress, reports = split_reports(out)
    texts = [r for _, r in reports]
    check(p.returncode == 0, "exit status %d" % p.returncode)
    check(progress == PROGRESS, "progress lines %r" % progress)
    check(all(t in allowed for t in texts), "unexpected reports %r" % texts)
    check(len(texts) == len(set(texts)), "a report printed twice: %r" % texts)
    return texts


def scenario_chaos_loss():
    p, stats = run_through_proxy(["--seed", "7", "--drop", "0.1", "--dup", "0.1",
                                  "--reorder", "0.1", "--delay-ms", "50"])
    check_well_formed(p, ECHO_REPORTS)
    check(stats.get("keys", 0) in (0, 3) and stats.get("sizes", 0) in (0, 1),
          "server applied something twice: %r" % stats)


def scenario_chaos_corrupt():
    p, stats = run_through_proxy(["--seed", "11", "--flip", "0.2", "--truncate", "0.2"])
    check_well_formed(p, ECHO_REPORTS)
    check(stats.get("authenticated", 0) < stats.get("in", 0), "no datagram was spoiled")
    check(stats.get("keys", 0) in (0, 3) and stats.get("sizes", 0) in (0, 1),
          "a spoiled datagram had an effect: %r" % stats)


def scenario_chaos_replay():
    p, stats = run_through_proxy(["--replay-after-ms", "1000"])
    texts = check_well_formed(p, ECHO_REPORTS)
    check(sorted(texts) == sorted(ECHO_REPORTS), "reports %r" % texts)
    check(stats.get("keys") == 3 and stats.get("sizes") == 1, "applied twice: %r" % stats)
    check(stats.get("authenticated", 0) * 2 <= stats.get("in", 0) + 2,
          "replayed datagrams were accepted: %r" % stats)


def scenario_flood_random():
    p, stats = run_through_proxy(["--flood", FLOOD_RATE, "--flood-kind", "random"])
    texts = check_well_formed(p, ECHO_REPORTS)
    check(sorted(texts) == sorted(ECHO_REPORTS), "genuine output lost under flood: %r" % texts)
    check(stats.get("keys") == 3, "server stats %r" % stats)


def scenario_flood_forged():
    p, stats = run_through_proxy(["--flood", FLOOD_RATE, "--flood-kind", "forged"])
    texts = check_well_formed(p, ECHO_REPORTS)
    check(sorted(texts) == sorted(ECHO_REPORTS), "genuine output lost under flood: %r" % texts)
    check(stats.get("keys") == 3, "server stats %r" % stats)


def scenario_server_ignores_garbage():
    """A server that has heard no authentic datagram sends nothing, whatever arrives."""
    server, port, key = start_server([SERVER, "--echo", "--idle-timeout", "20"])
    got = 0
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect(("127.0.0.1", port))
        s.settimeout(0.05)
        rng = __import__("random").Random(5)
        for i in range(3000):
            d = bytearray(rng.randbytes(24 + rng.randrange(100)))
            if i % 2:
                d[0:8] = (i + 1).to_bytes(8, "big")  # direction 0, rising sequence numbers
            s.send(bytes(d))
            if i % 100 == 99:
                time.sleep(0.005)  # stay within the server's socket buffer
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            try:
                s.recv(65536)
                got += 1
            except (socket.timeout, ConnectionRefusedError):
                pass
    stats = server_stats(server)
    print("server:", stats)
    check(got == 0, "the server answered %d unauthenticated datagrams" % got)
    check(stats.get("authenticated") == 0 and stats.get("out") == 0, "stats %r" % stats)
    check(stats.get("in", 0) >= 2900, "datagrams did not arrive: %r" % stats)


def scenario_hostile():
    # A sanitized peer cannot send ten thousand states within the client's
    # eight seconds.
    states = 1000 if SANITIZED else 10000
    peer, port, key = start_server([HOSTILE, "states=%d" % states])
    start = time.monotonic()
    client = subprocess.Popen([REMOTE_TEST, "127.0.0.1", str(port), key],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out_chunks = []
    import threading
    t = threading.Thread(target=lambda: out_chunks.append(client.stdout.read()))
    t.start()
    _, status, usage = os.wait4(client.pid, 0)
    t.join()
    client.returncode = os.waitstatus_to_exitcode(status)
    peer_out = peer.communicate(timeout=60)[0]
    out = out_chunks[0].decode(errors="replace")
    peak_mb = usage.ru_maxrss / 1024
    print("peak RSS %.1f MB, %.1f s, %d bytes of output" % (peak_mb, time.monotonic() - start, len(out)))
    check(client.returncode == 0, "exit status %d" % client.returncode)
    check(SANITIZED or peak_mb <= 64, "peak RSS %.1f MB" % peak_mb)
    check("DONE" in peer_out, "the peer did not finish: %r" % peer_out[-200:])
    m = re.search(r"BOMB (\d+)", peer_out)
    bomb = int(m.group(1)) if m else 0

    def mark(n):
        return "=== hoststring (6 bytes) ===\nMARK %d\n=== end ===\n" % n

    parts = []
    rest = out
    for n in range(7):
        before, sep, rest = rest.partition(mark(n))
        check(sep != "", "marker %d missing" % n)
        parts.append(before)
    # Progress lines may fall anywhere; take them out of each section.
    def strip_progress(text):
        for line in ("Sending initial keepalive...\n", "Sending resize 80x24...\n",
                     "Waiting 5 seconds for initial output...\n", "\nSending ls + Enter...\n",
                     "\nDone.\n"):
            text = text.replace(line, "")
        return text
    sections = [strip_progress(x) for x in parts[1:]]
    check(sections[0] == "", "oversized instruction printed %r" % sections[0][:200])
    check(sections[1] == "", "fragment-number abuse printed %r" % sections[1][:200])
    want_bomb = "=== hoststring (%d bytes) ===\n%s\n=== end ===\n" % (bomb, "Z" * bomb)
    check(sections[2] == want_bomb, "zlib bomb printed %d bytes, wanted %d" % (len(sections[2]), len(want_bomb)))
    trunc = "unmarshal error: vesk/pb: truncated message\n"
    want4 = ("unmarshal error: vesk/pb: unexpected field in HostMessage\n" + trunc * 8 +
             "=== resize: 100x24 ===\n")
    check(sections[3] == want4, "broken host messages printed %r" % sections[3])
    check(sections[4] == "=== hoststring (4 bytes) ===\nHUGE\n=== end ===\n"
          "=== hoststring (3 bytes) ===\nTOP\n=== end ===\n", "huge numbers printed %r" % sections[4])
    dot = "=== hoststring (1 bytes) ===\n.\n=== end ===\n"
    check(sections[5] == dot * states,
          "%d states printed %d reports" % (states, sections[5].count("=== hoststring")))
    tail = strip_progress(rest)
    check(tail == "", "after the last marker: %r" % tail[:200])
    check(out.endswith("\nDone.\n"), "the script did not finish")


def run_limited(args, limit_bytes):
    """Runs args under an address-space limit; returns (stdout, exit status, peak RSS in MB)."""
    import resource

    def limit():
        if not SANITIZED:
            resource.setrlimit(resource.RLIMIT_AS, (limit_bytes, limit_bytes))

    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limit)
    out_chunks = []
    import threading
    t = threading.Thread(target=lambda: out_chunks.append(p.stdout.read()))
    t.start()
    _, status, usage = os.wait4(p.pid, 0)
    t.join()
    return out_chunks[0].decode(errors="replace"), os.waitstatus_to_exitcode(status), usage.ru_maxrss / 1024


# A message of half a million empty instructions costs the client no more
# memory than a normal session: both run under the same address-space limit.
def scenario_hostile_empties():
    limit = 90 << 20
    server, port, key = start_server([SERVER, "--echo", "--idle-timeout", "20"])
    try:
        _, status, normal_mb = run_limited([REMOTE_TEST, "127.0.0.1", str(port), key], limit)
        check(status == 0, "a normal session under the limit exited %d" % status)
    finally:
        stop(server)
    peer, port, key = start_server([HOSTILE, "empties"])
    out, status, peak_mb = run_limited([REMOTE_TEST, "127.0.0.1", str(port), key], limit)
    peer.communicate(timeout=20)
    print("peak RSS: normal session %.1f MB, empty instructions %.1f MB" % (normal_mb, peak_mb))
    check(status == 0, "exit status %d under the limit" % status)
    check(SANITIZED or peak_mb <= normal_mb + 4,
          "peak RSS %.1f MB against %.1f MB" % (peak_mb, normal_mb))
    mark = "=== hoststring (6 bytes) ===\nMARK %d\n=== end ===\n"
    before, sep0, rest = out.partition(mark % 0)
    between, sep1, _ = rest.partition(mark % 1)
    check(sep0 != "" and sep1 != "", "markers missing: %r" % out[-300:])
    check("hoststring" not in between and "unmarshal" not in between,
          "the empty instructions printed %r" % between[:200])


def scenario_stdin_key():
    server, port, key = start_server([SERVER, "--echo", "--idle-timeout", "20"])
    try:
        p, _ = run_client("127.0.0.1", port, "-", stdin=(key + "\n").encode())
    finally:
        stop(server)
    texts = check_well_formed(p, ECHO_REPORTS)
    check(sorted(texts) == sorted(ECHO_REPORTS), "reports %r" % texts)
    check(key not in p.stdout.decode() + p.stderr.decode(), "key printed")
    # The same errors as a key given on the command line.
    for stdin, want in [(b"AAAA\n", "ocb: ocb: key must be 16 bytes, got 3\n"),
                        (b"", "ocb: ocb: key must be 16 bytes, got 0\n")]:
        q = subprocess.run([REMOTE_TEST, "127.0.0.1", "5000", "-"], input=stdin,
                           capture_output=True, timeout=20)
        check(q.returncode == 1 and q.stderr.decode() == want, "stdin key %r: %r" % (stdin, q.stderr))
    secret = "AAECAwQFBgcICQoLDA0OD*=="
    q = subprocess.run([REMOTE_TEST, "127.0.0.1", "5000", "-"], input=secret.encode(),
                       capture_output=True, timeout=20)
    check(q.returncode == 1 and q.stderr.decode().startswith("bad key: "), "bad stdin key %r" % q.stderr)
    check(secret not in q.stderr.decode() and "AAECAwQF" not in q.stderr.decode(), "key printed")


def start_sessions(args, n, cwd=None, env=None):
    """Starts a server of n sessions; returns (proc, [(port, key)])."""
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd, env=env,
                         text=True)
    sessions = []
    for _ in range(n):
        m = re.fullmatch(r"READY (\d+) (\S+)\n", p.stdout.readline())
        if not m:
            p.kill()
            raise SystemExit("server did not start: %r" % p.stderr.read())
        sessions.append((int(m.group(1)), m.group(2)))
    return p, sessions


def scenario_sessions50():
    from concurrent.futures import ThreadPoolExecutor
    server, sessions = start_sessions([SERVER, "--echo", "--sessions", "50", "--idle-timeout", "30"], 50)
    try:
        with ThreadPoolExecutor(max_workers=50) as pool:
            runs = list(pool.map(lambda pk: run_client("127.0.0.1", pk[0], pk[1], timeout=40)[0],
                                 sessions))
    finally:
        stats = server_stats(server)
    for i, p in enumerate(runs):
        progress, reports = split_reports(p.stdout.decode())
        check(p.returncode == 0, "session %d: exit status %d" % (i, p.returncode))
        check(progress == PROGRESS, "session %d: progress %r" % (i, progress))
        check([r for _, r in reports] == ECHO_REPORTS, "session %d: reports %r" % (i, reports))
    check(stats.get("keys") == 150 and stats.get("sizes") == 50, "server counts %r" % stats)


def shell_env():
    return dict(os.environ, SHELL="/bin/sh", PS1="$ ", ENV="", LC_ALL="C.UTF-8")


def term_client(port, key, script, out_path, timeout=90):
    p = subprocess.run([TERM_CLIENT, str(port), key, "--out", out_path], input=script.encode(),
                       capture_output=True, timeout=timeout)
    print(p.stdout.decode().strip())
    return p


def status_mb(pid, field):
    """A kB field of /proc/<pid>/status (VmHWM, VmRSS), in MB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0


def peak_rss_mb(pid):
    return status_mb(pid, "VmHWM")


def rss_mb(pid):
    return status_mb(pid, "VmRSS")


# A shell that floods its terminal, with a client that reads and then with
# one that falls silent: the server's memory stays within its output cap,
# and Ctrl-C still brings a prompt back.
def scenario_shell_flood():
    with tempfile.TemporaryDirectory() as d:
        server, port, key = start_server([SERVER, "--idle-timeout", "30"], cwd=d, env=shell_env())
        try:
            time.sleep(0.3)
            base = rss_mb(server.pid)
            script = ("expect 3000 $ \ntype yes\\r\nwait 3000\nmute 3000\n"
                      "type \\x03\nexpect 5000 \\r\\n$ \n")
            start = time.monotonic()
            p = term_client(port, key, script, os.path.join(d, "out"))
            took = time.monotonic() - start
            peak = peak_rss_mb(server.pid)
            size = os.path.getsize(os.path.join(d, "out"))
        finally:
            stop(server)
    print("server RSS: base %.1f MB, peak %.1f MB; %.1f MB of output in %.1f s"
          % (base, peak, size / 1e6, took))
    check(p.returncode == 0, "no prompt after Ctrl-C: %r" % p.stdout)
    check(SANITIZED or peak <= base + 8, "peak RSS %.1f MB over a base of %.1f MB" % (peak, base))
    check(size > 1_000_000, "only %d bytes of output reached the client" % size)


# 120 KB pasted into `cat > file` arrives whole: keys that do not fit into
# the terminal wait instead of being dropped.
def scenario_shell_paste():
    with tempfile.TemporaryDirectory() as d:
        data = "".join("line %06d of the paste: abcdefghijklmnopqrstuvwxyz 0123456789\n" % i
                       for i in range(1800))
        src = os.path.join(d, "src.txt")
        with open(src, "w") as f:
            f.write(data)
        server, port, key = start_server([SERVER, "--idle-timeout", "30"], cwd=d, env=shell_env())
        try:
            script = ("expect 3000 $ \ntype cat > pasted.txt\\r\ntypefile %s 4096\n"
                      "type \\x04\nexpect 20000 \\r\\n$ \n" % src)
            p = term_client(port, key, script, os.path.join(d, "out"))
            time.sleep(0.2)
            got = open(os.path.join(d, "pasted.txt")).read() if os.path.exists(
                os.path.join(d, "pasted.txt")) else ""
        finally:
            stats = server_stats(server)
    print("pasted %d bytes, file has %d" % (len(data), len(got)))
    check(p.returncode == 0, "no prompt after the paste: %r" % p.stdout)
    check(got == data, "the file differs: %d bytes against %d" % (len(got), len(data)))
    check(stats.get("keys", 0) >= len(data), "counts %r" % stats)


# A listing of multi-byte file names longer than one state is printed by
# remote-test as text: no state ends inside a character.
def scenario_shell_utf8():
    with tempfile.TemporaryDirectory() as d:
        names = ["ファイル名前の例-%04d.txt" % i for i in range(4000)]
        for n in names:
            open(os.path.join(d, n), "w").close()
        server, port, key = start_server([SERVER, "--idle-timeout", "30"], cwd=d, env=shell_env())
        try:
            p, _ = run_client("127.0.0.1", port, key)
        finally:
            stop(server)
    out = p.stdout.decode(errors="replace")
    after = out.split("Sending ls + Enter...", 1)[-1]
    # The listing, joined from the reports it arrived in.
    listing = "".join(re.findall(r"=== hoststring \(\d+ bytes\) ===\n(.*?)\n=== end ===\n", after,
                                 re.S))
    check("raw bytes" not in out, "output printed as raw bytes")
    missing = [n for n in names if n not in listing]
    check(not missing, "%d of %d names missing, e.g. %r" % (len(missing), len(names), missing[:2]))
    check(len(listing.encode()) > 65536, "listing only %d bytes" % len(listing.encode()))


def seq_through_relay(drop):
    with tempfile.TemporaryDirectory() as d:
        server, port, key = start_server([SERVER, "--idle-timeout", "60"], cwd=d, env=shell_env())
        proxy = subprocess.Popen([PROXY, "--target", str(port), "--duration", "100", "--seed", "5",
                                  "--drop", str(drop)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        m = re.fullmatch(r"PROXY (\d+)\n", proxy.stdout.readline())
        try:
            start = time.monotonic()
            p = term_client(int(m.group(1)), key,
                            "expect 5000 $ \ntype seq 1 200000\\r\nexpect 90000 \\n200000\\r\\n$ \n",
                            os.path.join(d, "out"), timeout=110)
            took = time.monotonic() - start
            out = open(os.path.join(d, "out"), "rb").read().decode(errors="replace")
        finally:
            stop(proxy)
            stop(server)
    lines = out.replace("\r", "").split("\n")
    try:
        first = lines.index("1")
        got = lines[first:first + 200000]
    except ValueError:
        got = []
    want = [str(i) for i in range(1, 200001)]
    print("drop %.2f: %d lines in %.1f s" % (drop, len(got), took))
    check(p.returncode == 0, "seq did not finish: %r" % p.stdout)
    check(got == want, "lines lost, repeated or out of order at drop %.2f" % drop)


def scenario_shell_seq_loss1():
    seq_through_relay(0.01)


def scenario_shell_seq_loss5():
    seq_through_relay(0.05)


# The session ends when its shell exits, even while a background job still
# holds the terminal.
def scenario_shell_exit_background():
    with tempfile.TemporaryDirectory() as d:
        server, port, key = start_server([SERVER, "--idle-timeout", "60"], cwd=d, env=shell_env())
        start = time.monotonic()
        term_client(port, key, "expect 3000 $ \ntype sleep 30 & exit\\r\nwait 500\n",
                    os.path.join(d, "out"))
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        took = time.monotonic() - start
        err = server.stderr.read() if server.poll() is not None else ""
        stop(server)
    check(took < 8, "the session outlived its shell by %.1f s" % took)
    check("shell exited" in err, "server said %r" % err)


# Window sizes outside 1..65535 are clamped, applied and reported as applied.
def scenario_resize_clamp():
    with tempfile.TemporaryDirectory() as d:
        server, port, key = start_server([SERVER, "--idle-timeout", "30"], cwd=d, env=shell_env())
        try:
            p = term_client(port, key, "expect 3000 $ \nresize 70000 70000\nwait 300\n"
                            "type stty size\\r\nexpect 3000 65535 65535\n",
                            os.path.join(d, "out"))
        finally:
            stop(server)
        echo, eport, ekey = start_server([SERVER, "--echo", "--idle-timeout", "30"])
        try:
            q = term_client(eport, ekey, "resize -1 5\nwait 300\nresize 4294967301 0\nwait 300\n",
                            os.path.join(d, "out2"))
        finally:
            stop(echo)
    check(p.returncode == 0 and "RESIZE 65535x65535" in p.stdout.decode(),
          "shell resize: %r" % p.stdout)
    check(q.stdout.decode().split("\n")[:2] == ["RESIZE 1x5", "RESIZE 5x1"],
          "echo resizes: %r" % q.stdout)


def run_probe(port, key, *extra):
    p = subprocess.run([PROBE, "check", "127.0.0.1", str(port), key, "--timeout", "2"] + list(extra),
                       capture_output=True, timeout=60, text=True)
    print(p.stdout.strip())
    return p


def probe_results(text):
    """{case: PASS|FAIL|SKIP} from the line format, checking every line's shape."""
    lines = text.strip().split("\n")
    results = {}
    for line in lines[:-1]:
        m = re.fullmatch(r"PASS (\w+)((?: \w+=-?[0-9.]+)*)|(FAIL|SKIP) (\w+): .+", line)
        check(m is not None, "malformed line %r" % line)
        if m:
            results[m.group(1) or m.group(4)] = "PASS" if m.group(1) else m.group(3)
    check(list(results) == PROBE_CASES, "cases %r" % list(results))
    counts = [list(results.values()).count(r) for r in ("PASS", "FAIL", "SKIP")]
    check(lines[-1] == "%d passed, %d failed, %d skipped" % tuple(counts), "summary %r" % lines[-1])
    return results


# Which cases each planted fault must make fail: its own, and those that
# cannot work without what it breaks (no echo: nothing typed comes back).
PROBE_FAULTS = {
    "silent": {"reply"},
    "wrong-key": {"reply"},
    "stuck-seq": {"integrity", "ack", "keepalive", "output", "resize", "fragments", "replay",
                  "forged", "roaming"},
    "no-timestamp": {"timestamps"},
    "no-ack": {"ack", "resize"},
    "long-silence": {"keepalive"},
    "no-echo": {"output", "fragments", "replay", "forged", "roaming"},
    "cut-output": {"fragments"},
    "replay-twice": {"replay"},
    "early-floor": {"forged", "roaming"},
    "stale-address": {"roaming"},
}


def scenario_probe_fault():
    fault = sys.argv[2]
    args = [FAULT_SERVER] + (["--fault", fault] if fault != "none" else [])
    server, port, key = start_server(args)
    try:
        p = run_probe(port, key)
    finally:
        stop(server)
    results = probe_results(p.stdout)
    want = PROBE_FAULTS.get(fault, set())
    failed = {c for c, r in results.items() if r == "FAIL"}
    check(failed == want, "fault %s: failed %r, expected %r" % (fault, sorted(failed), sorted(want)))
    if fault in ("silent", "wrong-key"):
        check(all(r == "SKIP" for c, r in results.items() if c != "reply"), "later cases not skipped")
    check(p.returncode == (1 if want else 0), "exit status %d" % p.returncode)


# The real server passes every case, with a shell and in echo mode; the JSON
# form carries the same verdicts.
def scenario_probe_real():
    with tempfile.TemporaryDirectory() as d:
        for args in ([SERVER, "--idle-timeout", "30"], [SERVER, "--echo", "--idle-timeout", "30"]):
            server, port, key = start_server(args, cwd=d, env=shell_env())
            try:
                p = run_probe(port, key)
            finally:
                stop(server)
            results = probe_results(p.stdout)
            check(all(r == "PASS" for r in results.values()), "%r: %r" % (args, results))
            check(p.returncode == 0, "exit status %d" % p.returncode)
    server, port, key = start_server([SERVER, "--echo", "--idle-timeout", "30"])
    try:
        p = run_probe(port, key, "--json", "--only", "reply,output")
    finally:
        stop(server)
    import json
    j = json.loads(p.stdout)
    names = [c["name"] for c in j["cases"]]
    check(names == PROBE_CASES, "json cases %r" % names)
    check([c["result"] for c in j["cases"] if c["name"] in ("reply", "output")] == ["PASS", "PASS"],
          "json results %r" % j["cases"][:6])
    check(j["passed"] == 2 and j["skipped"] == 9 and j["failed"] == 0, "json counts %r" % j)
    check("echo_median_ms" in j["cases"][5]["figures"], "figures %r" % j["cases"][5])
    check(j["counters"]["authenticated"] > 0, "counters %r" % j["counters"])


# A closed port is named as such; start-up errors exit 2 with remote-test's lines.
def scenario_probe_startup():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    p = run_probe(port, KEY)
    check(p.returncode == 1, "closed port: exit %d" % p.returncode)
    check(re.search(r"^FAIL reply: .*closed", p.stdout, re.M) is not None, "closed port: %r" % p.stdout)
    for args, want in [
        (["check", "127.0.0.1", "5000", "AAAA"], "ocb: ocb: key must be 16 bytes, got 3\n"),
        (["check", "127.0.0.1", "5000", "AAECAwQFBgcICQoLDA0OD*=="], re.compile(r"bad key: .+\n")),
        (["check", "::1", "5000", KEY], re.compile(r"resolve: .+\n")),
        (["check", "127.0.0.1", "5000", KEY, "--only", "nonsense"], re.compile(r".*nonsense.*\n")),
        (["check", "127.0.0.1"], re.compile(r"(?s).+")),
    ]:
        q = subprocess.run([PROBE] + args, capture_output=True, timeout=20, text=True)
        check(q.returncode == 2, "%r: exit %d" % (args, q.returncode))
        ok = q.stderr == want if isinstance(want, str) else want.fullmatch(q.stderr) is not None
        check(ok, "%r: stderr %r" % (args, q.stderr))
        check(q.stdout == "", "%r: stdout %r" % (args, q.stdout))
    q = subprocess.run([PROBE, "--help"], capture_output=True, timeout=20, text=True)
    check(q.returncode == 0 and "check" in q.stdout, "--help: %r" % q.stdout[:200])


def probe_load(*args):
    p = subprocess.run([PROBE, "load"] + list(args), capture_output=True, timeout=120, text=True)
    return p


def quantile_from_buckets(buckets, q):
    total = sum(n for _, n in buckets)
    rank = max(1, int(-(-q * total // 1)))
    seen = 0
    for upper, n in sorted(buckets):
        seen += n
        if seen >= rank:
            return upper
    return None


# A few hundred sessions against the embedded local server: the summary adds
# up, the JSON has its members, and the latency buckets hold every echo.
def scenario_probe_load():
    import json
    p = probe_load("--local", "300", "--duration", "3", "--interval", "200", "--json")
    check(p.returncode == 0, "exit %d: %s" % (p.returncode, p.stderr[-300:]))
    j = json.loads(p.stdout)
    for member in ("sessions", "keystrokes", "latency_ms", "datagrams", "bytes", "duration_s", "cpu_s"):
        check(member in j, "no %s in %r" % (member, list(j)))
    k = j["keystrokes"]
    print("keystrokes", k, "latency p50 %.3f p99 %.3f ms" % (j["latency_ms"]["p50"], j["latency_ms"]["p99"]))
    check(j["sessions"]["started"] == 300 and j["sessions"]["failed"] == 0, "sessions %r" % j["sessions"])
    check(k["sent"] > 300 * 10, "only %d keys sent" % k["sent"])
    check(k["sent"] == k["echoed"] + k["unanswered"], "sent != echoed + unanswered: %r" % k)
    check(sum(n for _, n in j["latency_ms"]["buckets"]) == k["echoed"], "buckets do not add up")
    lat = j["latency_ms"]
    check(lat["min"] <= lat["p50"] <= lat["p90"] <= lat["p99"] <= lat["p999"] <= lat["max"] * 1.0001,
          "percentiles out of order %r" % {x: lat[x] for x in ("min", "p50", "p99", "max")})
    check(j["datagrams"]["unauthenticated"] == 0, "datagrams %r" % j["datagrams"])


# Two runs merged give the summary of their combined samples, and the plot
# draws one curve per run.
def scenario_probe_merge():
    import json
    with tempfile.TemporaryDirectory() as d:
        files = []
        for i in range(2):
            p = probe_load("--local", "40", "--duration", "2", "--interval", "100", "--json")
            check(p.returncode == 0, "run %d exit %d" % (i, p.returncode))
            path = os.path.join(d, "run%d.json" % i)
            with open(path, "w") as f:
                f.write(p.stdout)
            files.append(path)
        runs = [json.load(open(f)) for f in files]
        svg = os.path.join(d, "plot.svg")
        m = subprocess.run([PROBE, "merge"] + files + ["--json", "--plot", svg], capture_output=True,
                           timeout=30, text=True)
        check(m.returncode == 0, "merge exit %d: %s" % (m.returncode, m.stderr))
        merged = json.loads(m.stdout)
        for part in ("sent", "echoed", "unanswered", "duplicated"):
            check(merged["keystrokes"][part] == sum(r["keystrokes"][part] for r in runs), "merged %s" % part)
        combined = {}
        for r in runs:
            for upper, n in r["latency_ms"]["buckets"]:
                key = round(upper, 9)
                combined[key] = combined.get(key, 0) + n
        buckets = list(combined.items())
        for q, name in ((0.5, "p50"), (0.9, "p90"), (0.99, "p99")):
            want = quantile_from_buckets(buckets, q)
            got = merged["latency_ms"][name]
            check(abs(got - want) <= 1e-6 * max(1, want) or
                  got == merged["latency_ms"]["max"] or got == merged["latency_ms"]["min"],
                  "merged %s %r, from the combined samples %r" % (name, got, want))
        check(merged["latency_ms"]["min"] == min(r["latency_ms"]["min"] for r in runs), "merged min")
        check(merged["latency_ms"]["max"] == max(r["latency_ms"]["max"] for r in runs), "merged max")
        text = open(svg).read()
        check(text.startswith("<svg") and text.count("<polyline") == 2, "plot %r" % text[:200])


# The impairment does what its settings say, within a tolerance, with a seed;
# accounting stays whole.
def scenario_probe_impair():
    import json
    p = probe_load("--local", "100", "--duration", "4", "--interval", "100", "--loss", "0.2",
                   "--dup", "0.1", "--reorder", "0.1", "--delay", "20", "--seed", "7", "--json")
    j = json.loads(p.stdout)
    im = j["impairment"]
    n = im["datagrams"]
    print("impairment", im, "keystrokes", j["keystrokes"])
    check(n > 5000, "only %d datagrams" % n)
    check(abs(im["dropped"] / n - 0.2) < 0.03, "dropped %d of %d" % (im["dropped"], n))
    kept = n - im["dropped"]
    check(abs(im["duplicated"] / kept - 0.1) < 0.03, "duplicated %d of %d" % (im["duplicated"], kept))
    k = j["keystrokes"]
    check(k["sent"] == k["echoed"] + k["unanswered"], "sent != echoed + unanswered: %r" % k)
    check(k["echoed"] >= 0.95 * k["sent"], "too many unanswered under loss: %r" % k)
    check(j["sessions"]["failed"] == 0, "sessions %r" % j["sessions"])


# A server that never answers: its session is counted as failed, with the
# reason, and the exit status says so.
def scenario_probe_load_silent():
    import json
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        p = subprocess.run([PROBE, "load", "--sessions", "-", "--duration", "1", "--json"],
                           input="127.0.0.1 %d %s\n" % (port, KEY), capture_output=True,
                           timeout=30, text=True)
    j = json.loads(p.stdout)
    check(p.returncode == 1, "exit %d" % p.returncode)
    check(j["sessions"] == {"started": 1, "failed": 1, "failures": {"no reply": 1}},
          "sessions %r" % j["sessions"])
    q = subprocess.run([PROBE, "load", "--sessions", "-"], input="nonsense\n", capture_output=True,
                       timeout=30, text=True)
    check(q.returncode == 2 and q.stderr.startswith("remote-probe: sessions: line 1"), "bad file: %r" % q.stderr)


def main():
    name = sys.argv[1]
    globals()["scenario_" + name]()
    print("%s: %s" % (name, "FAILED" if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
