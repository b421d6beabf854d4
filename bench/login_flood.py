#!/usr/bin/python3
"""Memory and audit rows of the server under floods of anonymous sign-ins.

Usage: bench/login_flood.py <path to quorvane> [--long-logins N] [--addresses N] [--name-mib X]
                            [--refused N] [--threads N]

Starts the executable in a fresh temporary folder and runs two floods against POST
/api/v1/auth/login, neither with credentials:

1. --long-logins (default 384) sign-ins whose user name is --name-mib (default 1.9) MiB long, from
   --addresses (default 64) loopback source addresses (127.0.0.1, 127.0.0.2, ...), one connection
   per address sending its share in turn. It prints the resident memory when idle, its peak while
   the flood runs and what is left two seconds after the last reply, with the replies by status.
2. --refused (default 40 000) sign-ins with short unknown names from one address, over --threads
   (default 8) connections: the address's allowance is used up by the first five, and every
   further one is refused. It prints the audit rows and the warning lines the flood added, the
   replies by status and the growth of the database and its log.

Run it on the Release build: bench/login_flood.py build/bench/src/app/quorvane
"""
import argparse
import http.client
import json
import os
import sqlite3
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from upload_burst import resident, start  # noqa: E402

LOGIN = "/api/v1/auth/login"


def login(connection, username, password="x"):
    body = json.dumps({"username": username, "password": password})
    connection.request("POST", LOGIN, body=body, headers={"content-type": "application/json"})
    reply = connection.getresponse()
    reply.read()
    return reply.status


def count_statuses(statuses, lock, status):
    with lock:
        statuses[status] = statuses.get(status, 0) + 1


def long_names(port, pid, logins, addresses, name_bytes):
    name = "n" * name_bytes
    sources = [f"127.0.0.{i + 1}" for i in range(addresses)]
    statuses = {}
    lock = threading.Lock()
    done = threading.Event()
    peak = [resident(pid)]

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], resident(pid))
            time.sleep(0.02)

    def client(index):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=(sources[index], 0))
        for _ in range(index, logins, addresses):
            try:
                status = login(connection, name)
            except (OSError, http.client.HTTPException):
                connection.close()
                status = "failed"
            count_statuses(statuses, lock, status)
        connection.close()

    sampler = threading.Thread(target=sample)
    sampler.start()
    clients = [threading.Thread(target=client, args=(i,)) for i in range(addresses)]
    for thread in clients:
        thread.start()
    for thread in clients:
        thread.join()
    done.set()
    sampler.join()
    time.sleep(2)
    return peak[0], resident(pid), statuses


def audit_rows(database):
    with sqlite3.connect(f"file:{database}?mode=ro", uri=True, timeout=30) as db:
        return db.execute("SELECT COUNT(*) FROM audit_log").fetchone()[0]


def blocked_rows(database):
    with sqlite3.connect(f"file:{database}?mode=ro", uri=True, timeout=30) as db:
        return db.execute("SELECT entity_type, entity_id, details FROM audit_log WHERE action = 'login_blocked' "
                          "ORDER BY id").fetchall()


def warnings(log):
    with open(log, "rb") as text:
        return text.read().count(b"Login rate-limited")


def file_bytes(database):
    return sum(os.path.getsize(database + suffix) for suffix in ("", "-wal") if os.path.exists(database + suffix))


def refused_flood(port, database, log, refused, threads):
    statuses = {}
    lock = threading.Lock()
    rows_before, warnings_before, bytes_before = audit_rows(database), warnings(log), file_bytes(database)

    def client(index):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=("127.0.0.200", 0))
        for n in range(index, refused, threads):
            try:
                status = login(connection, f"guess-{n}")
            except (OSError, http.client.HTTPException):
                connection.close()
                status = "failed"
            count_statuses(statuses, lock, status)
        connection.close()

    started = time.monotonic()
    clients = [threading.Thread(target=client, args=(i,)) for i in range(threads)]
    for thread in clients:
        thread.start()
    for thread in clients:
        thread.join()
    seconds = time.monotonic() - started
    time.sleep(1)  # refused attempts' rows gather for a moment before they are written
    return (audit_rows(database) - rows_before, warnings(log) - warnings_before,
            file_bytes(database) - bytes_before, statuses, seconds)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("executable")
    parser.add_argument("--long-logins", type=int, default=384)
    parser.add_argument("--addresses", type=int, default=64)
    parser.add_argument("--name-mib", type=float, default=1.9)
    parser.add_argument("--refused", type=int, default=40_000)
    parser.add_argument("--threads", type=int, default=8)
    arguments = parser.parse_args()
    mib = 1024 * 1024
    with tempfile.TemporaryDirectory() as folder:
        process, port = start(os.path.abspath(arguments.executable), folder)
        database = os.path.join(folder, "data", "quorvane.db")
        log = os.path.join(folder, "data", "quorvane.log")
        try:
            # One login of each kind first, so that what a first login sets up counts as idle.
            warm = http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=("127.0.0.250", 0))
            login(warm, "warm-up")
            login(warm, "n" * 1000)
            warm.close()
            time.sleep(0.5)
            idle = resident(process.pid)
            peak, after, statuses = long_names(port, process.pid, arguments.long_logins, arguments.addresses,
                                               int(arguments.name_mib * mib))
            print(f"{arguments.long_logins} logins with {arguments.name_mib} MiB names from "
                  f"{arguments.addresses} addresses: idle resident {idle / mib:.1f} MiB, peak {peak / mib:.1f} MiB "
                  f"(+{(peak - idle) / mib:.1f}), after {after / mib:.1f} MiB (+{(after - idle) / mib:.1f})")
            print(f"  replies by status: {statuses}")
            rows, lines, grown, refused, seconds = refused_flood(port, database, log, arguments.refused,
                                                                 arguments.threads)
            print(f"{arguments.refused} logins from one address in {seconds:.1f} s: {rows} audit rows, "
                  f"{lines} rate-limit warnings, database and log grew by {grown / 1024:.0f} KiB")
            print(f"  replies by status: {refused}")
            print(f"  login_blocked rows: {blocked_rows(database)}")
        finally:
            process.terminate()
            process.wait(timeout=30)


if __name__ == "__main__":
    main()
