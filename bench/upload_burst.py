#!/usr/bin/python3
"""Resident memory of the server while anonymous clients announce large uploads.

Usage: bench/upload_burst.py <path to quorvane> [connections] [announced MiB]

Starts the executable in a fresh temporary folder, measures its resident memory when idle, then
opens <connections> (default 100) connections that each send the head of an upload route
(POST /api/v1/bank/parse, the restore upload and the document upload in turn) announcing
<announced MiB> (default 64; at most 24 for a document, whose cap is 25) of body without
credentials, followed by 1 MiB of that body. While the connections are open the script samples
the server's resident memory; then it reads the replies.
It prints the idle and peak resident memory, the bound idle + connections x 2 MiB (the default
body cap), the replies by status and the files the data folder gained.
"""
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

PORT_LINE = re.compile(rb"Listening port chosen by the system: ([0-9]+)")
TARGETS = ["/api/v1/bank/parse", "/api/v1/settings/backup/restore", "/api/v1/documents"]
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


def start(executable, folder):
    log = os.path.join(folder, "data", "quorvane.log")
    env = {"PATH": "/usr/bin:/bin", "PORT": "0", "DATABASE_URL": "sqlite:./data/quorvane.db"}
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


def open_upload(port, target, announced, sent):
    # A document may be at most 25 MiB: a larger announcement is refused as too large at once.
    if target == "/api/v1/documents":
        announced = min(announced, 24 * 1024 * 1024)
    connection = socket.create_connection(("127.0.0.1", port))
    head = (f"POST {target} HTTP/1.1\r\nhost: 127.0.0.1\r\n"
            "content-type: multipart/form-data; boundary=b\r\n"
            f"content-length: {announced}\r\n\r\n").encode()
    body = b"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.pdf\"\r\n\r\n%PDF-1.4\n"
    body += b"x" * (sent - len(body))
    connection.setblocking(False)
    data = head + body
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
    executable = sys.argv[1]
    connections = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    announced = (int(sys.argv[3]) if len(sys.argv) > 3 else 64) * 1024 * 1024
    with tempfile.TemporaryDirectory() as folder:
        process, port = start(executable, folder)
        try:
            for target in TARGETS:
                open_upload(port, target, announced, 64 * 1024).close()
            time.sleep(0.5)
            idle = resident(process.pid)
            before = files_below(os.path.join(folder, "data"))
            sockets = [open_upload(port, TARGETS[i % len(TARGETS)], announced, 1024 * 1024)
                       for i in range(connections)]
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
    print(f"connections {connections}, each announcing {announced // mib} MiB and sending 1 MiB")
    print(f"idle resident {idle / mib:.1f} MiB, peak {peak / mib:.1f} MiB, "
          f"bound {(idle + connections * DEFAULT_CAP) / mib:.1f} MiB")
    print(f"replies by status: {statuses}")
    print(f"files the data folder gained: {sorted(gained)}")


if __name__ == "__main__":
    main()
