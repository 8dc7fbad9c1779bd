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
KEY = "AAECAwQFBgcICQoLDA0ODw=="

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
        check(KEY not in p.stderr, what + ": key printed")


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


def main():
    name = sys.argv[1]
    globals()["scenario_" + name]()
    print("%s: %s" % (name, "FAILED" if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
