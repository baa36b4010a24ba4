#!/usr/bin/env python3
"""Resource bounds under long runs: threads and resident memory of parleyd over
1,000 turns (`parleyd start`, mock channel, example agent) and 1,000 transport
reconnects (`parleyd host`, Telegram channel rebuilt by config_update against a
local fake Bot API), and of farhand over 100,000 requests.

Each row samples the process after a warm-up and at the end and prints both
figures and their ratio. It fails when the thread count grew or resident
memory grew by more than half (after the warm-up, everything that is cached
is already there).

Usage: scripts/fault_resources.py BUILD_DIR [turns] [reconnects] [requests]
"""
import json
import os
import select
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
TURNS = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
RECONNECTS = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
REQUESTS = int(sys.argv[4]) if len(sys.argv) > 4 else 100000
failed = []


def status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return int(out["Threads"]), int(out["VmRSS"].split()[0])


def settle(pid, seconds=1.0):
    """Lowest thread count and memory seen over a short quiet period."""
    best = status(pid)
    end = time.time() + seconds
    while time.time() < end:
        t, r = status(pid)
        best = (min(best[0], t), min(best[1], r))
        time.sleep(0.05)
    return best


def report(name, before, after):
    ratio = after[1] / max(before[1], 1)
    print(f"{name}: threads {before[0]} -> {after[0]}, RSS {before[1]} KiB -> {after[1]} KiB (ratio {ratio:.2f})")
    if after[0] > before[0] or ratio > 1.5:
        failed.append(name)


class Lines:
    def __init__(self, fd):
        self.fd, self.buf = fd, b""

    def next(self, timeout=30):
        end = time.time() + timeout
        while b"\n" not in self.buf:
            left = end - time.time()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise TimeoutError("no output")
            chunk = os.read(self.fd, 65536)
            if not chunk:
                raise EOFError("output ended")
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        return line.decode("utf-8", "replace")

    def until(self, pred, timeout=30):
        while True:
            line = self.next(timeout)
            if pred(line):
                return line


def turns():
    home = tempfile.mkdtemp(prefix="parleyd-turns-")
    env = dict(os.environ, HOME=home, PARLEYD_CODING_AGENT_BIN=f"{BUILD}/bin/echo-agent", DBUS_SESSION_BUS_ADDRESS="")
    for k in ("PARLEYD_TRANSPORT", "PARLEYD_LOG_FILE", "PARLEYD_STATE", "PARLEYD_TELEGRAM_BOT_TOKEN"):
        env.pop(k, None)
    p = subprocess.Popen([f"{BUILD}/bin/parleyd", "start"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env)
    out = Lines(p.stdout.fileno())
    out.until(lambda l: l == "")  # end of the banner

    def turn(i):
        msg = json.dumps({"chatId": f"c{i % 4}", "userId": "u", "text": f"turn {i}"}) + "\n"
        p.stdin.write(msg.encode())
        p.stdin.flush()
        out.until(lambda l: '"action":"send"' in l and f"Echo: turn {i} " in l)

    warm = max(TURNS // 10, 1)
    for i in range(warm):
        turn(i)
    before = settle(p.pid)
    for i in range(warm, TURNS):
        turn(i)
    after = settle(p.pid)
    report(f"parleyd, {TURNS} turns", before, after)
    p.stdin.close()
    p.wait(30)


class FakeBotAPI(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    next_id = 1

    def log_message(self, *args):
        pass

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(n)
        method = self.path.rsplit("/", 1)[-1]
        if method == "getMe":
            result = {"id": 1, "is_bot": True, "username": "parley_bot"}
        elif method == "getUpdates":
            time.sleep(0.2)
            result = []
        elif method == "sendMessage":
            FakeBotAPI.next_id += 1
            result = {"message_id": FakeBotAPI.next_id, "chat": {"id": 1, "type": "private"}}
        else:
            result = True
        body = json.dumps({"ok": True, "result": result}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class QuietServer(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # the gateway drops its long polls at every rebuild


def reconnects():
    server = QuietServer(("127.0.0.1", 0), FakeBotAPI)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    home = tempfile.mkdtemp(prefix="parleyd-reconnects-")
    env = dict(os.environ, HOME=home, DBUS_SESSION_BUS_ADDRESS="")
    p = subprocess.Popen([f"{BUILD}/bin/parleyd", "host"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env)
    out = Lines(p.stdout.fileno())
    tg = {"botToken": "123:fake", "baseUrl": base}

    def send(frame):
        p.stdin.write((json.dumps(frame) + "\n").encode())
        p.stdin.flush()

    online = lambda l: '"type":"status"' in l and '"online"' in l
    send({"type": "init", "conversationCwd": home, "telegram": tg,
          "codingAgent": {"bin": f"{BUILD}/bin/echo-agent"}})
    out.until(online)
    warm = max(RECONNECTS // 10, 1)
    for i in range(RECONNECTS):
        if i == warm:
            before = settle(p.pid)
        send({"type": "config_update", "telegram": tg})
        out.until(online)
    after = settle(p.pid)
    report(f"parleyd, {RECONNECTS} reconnects", before, after)
    send({"type": "shutdown"})
    p.wait(30)
    server.shutdown()


def requests():
    home = tempfile.mkdtemp(prefix="farhand-requests-")
    env = dict(os.environ, HOME=home, ORLIX_HELPER_STATE_DIR=f"{home}/state")
    p = subprocess.Popen([f"{BUILD}/bin/farhand", "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env)
    out = Lines(p.stdout.fileno())
    methods = [("fs.stat", {"path": home}), ("fs.readDir", {"path": home}), ("hello", None),
               ("fs.writeFile", {"path": f"{home}/f", "data": "aGVsbG8="}), ("fs.readFile", {"path": f"{home}/f"}),
               ("fs.realPath", {"path": home}), ("fs.stat", {"path": f"{home}/missing"})]
    sent = 0

    def burst(n):
        nonlocal sent
        lines = []
        for _ in range(n):
            method, params = methods[sent % len(methods)]
            sent += 1
            req = {"id": sent, "method": method}
            if params is not None:
                req["params"] = params
            lines.append(json.dumps(req))
        p.stdin.write(("\n".join(lines) + "\n").encode())
        p.stdin.flush()
        for _ in range(n):
            out.next()

    warm = max(REQUESTS // 10, 1)
    for _ in range(0, warm, 1000):
        burst(1000)
    before = settle(p.pid)
    for _ in range(warm, REQUESTS, 1000):
        burst(1000)
    after = settle(p.pid)
    report(f"farhand, {REQUESTS} requests", before, after)
    p.stdin.close()
    p.wait(30)


for row in (turns, reconnects, requests):
    try:
        row()
    except Exception as e:  # a row that cannot finish fails
        print(f"{row.__name__}: failed: {e!r}")
        failed.append(row.__name__)
if failed:
    print("failed:", ", ".join(failed))
    sys.exit(1)
