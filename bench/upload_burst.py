#!/usr/bin/python3
"""Resident memory of the server while anonymous clients announce large uploads.

Usage: bench/upload_burst.py <path to quorvane> [connections] [announced MiB]
                             [--methods M[,M...]] [--paths P[,P...]] [--sent-kib N] [--addresses N]

Starts the executable in a fresh temporary folder, measures its resident memory when idle, then
opens <connections> (default 100) connections that each send the head of a request announcing
<announced MiB> (default 64) of body without credentials, followed by --sent-kib (default 1024;
0: the head alone) of that body. With the method POST (the default) the heads go to the upload
routes in turn (POST /api/v1/bank/parse, the restore upload and the document upload; at most
24 MiB for a document, whose cap is 25); with any other method to every path where a route takes
a large upload, by a method none of them serves; --paths names the paths instead. --methods
takes the methods in turn, and --addresses (default 1) spreads the connections over that many
loopback source addresses (127.0.0.1, 127.0.0.2, ...), as clients from several machines. While the connections are open
the script samples the server's resident memory; then it reads the replies.
It prints the idle and peak resident memory, the bound idle + connections x 2 MiB (the default
body cap), the replies by status and the files the data folder gained.

The burst of sixteen anonymous 1 GiB heads: upload_burst.py build/release/src/app/quorvane 16 1024 --methods PUT,PATCH
--sent-kib 0 --addresses 8 (the heads alone), or with --sent-kib 65536 (a client that sends on),
and with --paths /api/v1/settings/backup/restore (every head on the restore upload).
"""
import argparse
import os
import re
import select
import signal
import socket
import subprocess
import tempfile
import time

PORT_LINE = re.compile(rb"Listening port chosen by the system: ([0-9]+)")
POST_TARGETS = ["/api/v1/bank/parse", "/api/v1/settings/backup/restore", "/api/v1/documents"]
# Every path where a route takes a body past the default cap (all of them by POST only).
UPLOAD_PATHS = ["/api/v1/bank/parse", "/api/v1/settings/backup/restore", "/api/v1/documents",
                "/api/v1/mobile-capture", "/api/v1/ocr/extract", "/api/v1/xaf/peek", "/api/v1/xaf/import",
                "/api/v1/client/upload", "/api/v1/bulk-edit/preview", "/api/v1/bulk-edit/apply"]
DEFAULT_CAP = 2 * 1024 * 1024


def resident(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def files_below(folder):
    found = set()
    for root, _, names in os.walk(folder):
        for name in names:
            found.add(os.path.relpath(os.path.join(root, name), folder))
    return found


def start(executable, folder, extra_env=None):
    log = os.path.join(folder, "data", "quorvane.log")
    env = {"PATH": "/usr/bin:/bin", "PORT": "0", "DATABASE_URL": "sqlite:./data/quorvane.db"}
    env.update(extra_env or {})
    process = subprocess.Popen([executable], cwd=folder, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if os.path.exists(log):
            with open(log, "rb") as text:
                match = PORT_LINE.search(text.read())
            if match:
                return process, int(match.group(1))
        time.sleep(0.05)
    process.kill()
    raise RuntimeError("quorvane did not report its port")


def open_upload(port, method, target, announced, sent, source="127.0.0.1"):
    # A document may be at most 25 MiB: a larger announcement is refused as too large at once.
    if method == "POST" and target == "/api/v1/documents":
        announced = min(announced, 24 * 1024 * 1024)
    connection = socket.create_connection(("127.0.0.1", port), source_address=(source, 0))
    head = (f"{method} {target} HTTP/1.1\r\nhost: 127.0.0.1\r\n"
            "content-type: multipart/form-data; boundary=b\r\n"
            f"content-length: {announced}\r\n\r\n").encode()
    body = b""
    if sent > 0:
        body = b"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.pdf\"\r\n\r\n%PDF-1.4\n"
        body += b"x" * max(0, sent - len(body))
    connection.setblocking(False)
    data = memoryview(head + body)
    deadline = time.monotonic() + 2
    while data and time.monotonic() < deadline:
        _, writable, _ = select.select([], [connection], [], 0.1)
        if not writable:
            continue
        try:
            data = data[connection.send(data):]
        except (BlockingIOError, ConnectionError):
            break
    return connection


def status_of(connection):
    connection.setblocking(True)
    connection.settimeout(5)
    reply = b""
    try:
        while b"\r\n" not in reply:
            piece = connection.recv(4096)
            if not piece:
                break
            reply += piece
    except (OSError, socket.timeout):
        pass
    return reply[9:12].decode() if reply.startswith(b"HTTP/1.1 ") else "none"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("executable")
    parser.add_argument("connections", nargs="?", type=int, default=100)
    parser.add_argument("announced_mib", nargs="?", type=int, default=64)
    parser.add_argument("--methods", default="POST")
    parser.add_argument("--paths", default="")
    parser.add_argument("--sent-kib", type=int, default=1024)
    parser.add_argument("--addresses", type=int, default=1)
    arguments = parser.parse_args()
    connections = arguments.connections
    announced = arguments.announced_mib * 1024 * 1024
    sent = arguments.sent_kib * 1024
    methods = arguments.methods.split(",")
    sources = [f"127.0.0.{i + 1}" for i in range(max(1, arguments.addresses))]
    plan = []
    for i in range(connections):
        method = methods[i % len(methods)]
        targets = POST_TARGETS if method == "POST" else UPLOAD_PATHS
        if arguments.paths:
            targets = arguments.paths.split(",")
        plan.append((method, targets[(i // len(methods)) % len(targets)], sources[i % len(sources)]))
    with tempfile.TemporaryDirectory() as folder:
        process, port = start(os.path.abspath(arguments.executable), folder)
        try:
            for target in POST_TARGETS:
                open_upload(port, "POST", target, announced, 64 * 1024).close()
            time.sleep(0.5)
            idle = resident(process.pid)
            before = files_below(os.path.join(folder, "data"))
            sockets = [open_upload(port, method, target, announced, sent, source)
                       for method, target, source in plan]
            peak = idle
            for _ in range(20):
                peak = max(peak, resident(process.pid))
                time.sleep(0.05)
            statuses = {}
            for connection in sockets:
                status = status_of(connection)
                statuses[status] = statuses.get(status, 0) + 1
                connection.close()
            peak = max(peak, resident(process.pid))
            gained = files_below(os.path.join(folder, "data")) - before
        finally:
            process.send_signal(signal.SIGTERM)
            process.wait(timeout=30)
    mib = 1024 * 1024
    print(f"connections {connections} ({','.join(methods)}) from {len(sources)} address(es), "
          f"each announcing {announced // mib} MiB and sending {sent // 1024} KiB")
    print(f"idle resident {idle / mib:.1f} MiB, peak {peak / mib:.1f} MiB (+{(peak - idle) / mib:.1f}), "
          f"bound {(idle + connections * DEFAULT_CAP) / mib:.1f} MiB")
    print(f"replies by status: {statuses}")
    print(f"files the data folder gained: {sorted(gained)}")


if __name__ == "__main__":
    main()
