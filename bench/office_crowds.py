#!/usr/bin/python3
"""Honest crowds beside fills of the connection table, against the real executable.

Usage: bench/office_crowds.py <path to quorvane> [crowd] [uploads] [peeks] [signins] [office] [pipelined] [shares]
                              [--seconds N] [--table N] [--share N]

Each case starts the executable in a fresh temporary folder, takes the README's first steps
(the administrator, company acme with the demo chart) and then runs, from loopback source
addresses that stand in for other machines:

crowd    128 keep-alive clients from 127.0.70.1 book flat out for --seconds (default 30) beside
         600 idle connections from 127.0.71.1 to .6 that hold the table past half, each opened
         again as the server closes it (after the short idle time-out). It prints the bookings by
         status and the connections of the 128 that the server closed.
uploads  Eight client users of company klantco each hold two uploads of a document announced at
         25 MB and sent a byte a second, each opened again as the server answers it. A bookkeeper
         of acme uploads a 3 MB document at 5 s and at 60 s. It prints those two answers and the
         fill's answers by status.
peeks    The same with seven client users each holding two audit-file peeks announced at 30 MB and
         sent at 1.1 times an upload's own pace (72 KB/s), once with no company in the query and
         once naming klantco.
signins  1 024 connections from 127.0.20.1 to .64 each send a sign-in announcing a body of 2 MB
         and then send it at 40 KiB/s, each opened again as the server answers or closes it, for
         --seconds (default 60). Beside it a new sign-in from 127.0.13.1 every second, and from
         10 s on one booking of 298 KB sent at 16 KiB/s from 127.0.14.1. It prints the server's
         resident memory (idle and peak), the sign-ins' times and the booking's answer.
office   With QUORVANE_CONNECTIONS_PER_ADDRESS=512, 256 keep-alive clients of 127.0.72.1 ask
         GET /api/v1/auth/me for 8 s, each with its own session; then the same with the default
         share. It prints the answers and the connections the server closed in each.
pipelined With a table of --table connections (default 1024) and a share of --share (default 128),
         table / share addresses (127.0.74.1 ...) fill it with keep-alive connections that each send
         one unbroken stream of pipelined GET /api/v1/auth/mode heads with a 7 000-byte padding
         header at 1.1 times the least pace (4 506 B/s), never ending a send on a request's last
         byte, each opened again as the server closes it. Beside it a sign-in from 127.0.75.1 every
         second for --seconds (default 20). It prints the sign-ins' times, and the fill's replies
         and the connections of it the server asked to close.
shares   A table of 256 (QUORVANE_CONNECTIONS_MAX) held by connections that pipeline those heads at
         1.1 times the least pace, each opened again as the server closes it, beside an office of
         keep-alive bookers of one address booking flat out and, from 2 s on, a new client every
         20 ms, each from an address of its own (127.0.90.1 to 127.0.97.250 in turn), booking once
         on a new connection, for --seconds (default 60) each: (A) 240 addresses of one connection
         (127.0.80.1 ...) and an office of 64 from 127.0.77.1; (B) 63 addresses of four
         (127.0.82.1 ...) and an office of four from 127.0.76.1, which comes first by name, exactly
         at the even share of the 64 addresses. It prints the office's bookings by status, those
         answered with `Connection: close` and those lost (sent, and the connection closed without
         their reply), the new clients' bookings the same way with the slowest, and the fill's
         replies and the connections of it the server asked to close.

Run it on the Release build: bench/office_crowds.py build/release/src/app/quorvane crowd
"""
import argparse
import datetime
import http.client
import json
import multiprocessing
import os
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from upload_burst import resident, start  # noqa: E402

PASSWORD = "a long passphrase"


def stop(process):
    process.terminate()
    try:
        process.wait(30)
    except subprocess.TimeoutExpired:
        process.kill()


class Api:
    """Plain JSON calls on one keep-alive connection."""

    def __init__(self, port, source="127.0.0.1", session=None):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=(source, 0))
        self.session = session

    def call(self, method, target, body=None):
        headers = {"content-type": "application/json"}
        if self.session:
            headers["x-session-id"] = self.session
        self.connection.request(method, target, body=None if body is None else json.dumps(body), headers=headers)
        reply = self.connection.getresponse()
        data = reply.read()
        return reply.status, (json.loads(data) if data.startswith(b"{") else data)


def sign_in(port, username, source="127.0.0.1"):
    status, reply = Api(port, source).call("POST", "/api/v1/auth/login", {"username": username, "password": PASSWORD})
    if status != 200:
        raise RuntimeError(f"sign-in of {username}: {status} {reply}")
    return reply["session_id"]


def first_steps(port):
    """The administrator and company acme with the demo chart, as the README's first steps make them."""
    Api(port).call("POST", "/api/v1/auth/setup", {"username": "admin", "password": PASSWORD})
    admin = Api(port, session=sign_in(port, "admin"))
    admin.call("POST", "/api/v1/companies", {"id": "acme", "name": "Acme BV"})
    join_group(admin, admin.call("GET", "/api/v1/auth/me")[1]["user_id"], "acme", "Admin")
    status, reply = admin.call("POST", "/api/v1/demo/seed", {"company_id": "acme"})
    if status != 200:
        raise RuntimeError(f"demo seed: {status} {reply}")
    return admin


def group_id(admin, company, group_name):
    groups = admin.call("GET", f"/api/v1/groups/list?company_id={company}")[1]["items"]
    return next(g["id"] for g in groups if g["name"] == group_name)


def join_group(admin, user_id, company, group_name):
    status, reply = admin.call("PUT", "/api/v1/auth/users/groups",
                               {"user_id": user_id, "company_id": company, "groups": [group_id(admin, company, group_name)]})
    if status != 200:
        raise RuntimeError(f"groups of {user_id}: {status} {reply}")


def add_user(port, admin, username, company, group_name, source):
    status, reply = admin.call("POST", "/api/v1/auth/users",
                               {"username": username, "password": PASSWORD, "display_name": username,
                                "companies": [company], "groups": [group_id(admin, company, group_name)]})
    if status != 200:
        raise RuntimeError(f"user {username}: {status} {reply}")
    return sign_in(port, username, source)


def booking(amount, padding=0):
    today = datetime.date.today()
    line = lambda nr, account, side: {"line_nr": nr, "account_id": account, "effective_date": today.isoformat(),
                                      "description": "Printer paper", "amount": amount, "debit_credit": side}
    text = json.dumps({"company_id": "acme", "id": 0, "journal_id": "MEMO", "description": "Printer paper",
                       "period_number": today.month, "fiscal_year": today.year, "date": today.isoformat(),
                       "lines": [line(1, "40100", "Debit"), line(2, "11001", "Credit")]})
    return text[:-1] + " " * padding + "}"


def request_bytes(method, target, body, session=None, content_type="application/json"):
    head = f"{method} {target} HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: {content_type}\r\n"
    if session:
        head += f"x-session-id: {session}\r\n"
    return (head + f"content-length: {len(body)}\r\n\r\n").encode() + body


def read_status(sock, within=30.0):
    """The status of the reply on a blocking socket (0: none came before it closed)."""
    sock.settimeout(within)
    got = b""
    try:
        while b"\r\n" not in got:
            piece = sock.recv(4096)
            if not piece:
                break
            got += piece
    except OSError:
        pass
    return int(got[9:12]) if got.startswith(b"HTTP/1.1 ") else 0


def keep_asking(port, source, sessions, seconds, ask):
    """One keep-alive client from `source` per session, each calling `ask(api, n, k)` in turn for
    `seconds`; the answers by status, and how many requests lost their connection (a new one is
    opened for the next)."""
    statuses, closed = {}, [0]
    lock = threading.Lock()
    until = time.monotonic() + seconds

    def client(n):
        api = Api(port, source, sessions[n])
        k = 0
        while time.monotonic() < until:
            k += 1
            try:
                status, _ = ask(api, n, k)
            except (http.client.HTTPException, OSError):
                with lock:
                    closed[0] += 1
                api = Api(port, source, sessions[n])
                continue
            with lock:
                statuses[status] = statuses.get(status, 0) + 1

    threads = [threading.Thread(target=client, args=(n,)) for n in range(len(sessions))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return statuses, closed[0]


class Background:
    """A fill that runs on a thread of its own (its `run`) from `with` until the end of the block."""

    def __init__(self):
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop_event.set()
        self.thread.join()


class Renewed(Background):
    """Connections of a fill, each opened again as the server answers or closes it. `begin(sock)`
    sends what a new one sends first; `tick(sock, state)` what it sends at each tick."""

    def __init__(self, port, sources, begin, tick=None, period=0.1):
        super().__init__()
        self.port, self.sources, self.begin, self.tick, self.period = port, sources, begin, tick, period
        self.statuses, self.renewed = {}, 0

    def open(self, source):
        try:
            sock = socket.create_connection(("127.0.0.1", self.port), source_address=(source, 0))
            self.begin(sock)
            sock.setblocking(False)
            return sock
        except OSError:
            return None

    def run(self):
        open_ones = [(self.open(source), source) for source in self.sources]
        while not self.stop_event.is_set():
            started = time.monotonic()
            poller = select.poll()
            for sock, _ in open_ones:
                if sock is not None:
                    poller.register(sock, select.POLLIN)
            ready = {fd for fd, _ in poller.poll(0)}
            for i, (sock, source) in enumerate(open_ones):
                if sock is None:
                    open_ones[i] = (self.open(source), source)
                    continue
                if sock.fileno() in ready:
                    try:
                        got = sock.recv(64)
                    except OSError:
                        got = b""
                    status = int(got[9:12]) if got.startswith(b"HTTP/1.1 ") else 0
                    self.statuses[status] = self.statuses.get(status, 0) + 1
                    sock.close()
                    self.renewed += 1
                    open_ones[i] = (self.open(source), source)
                elif self.tick:
                    try:
                        self.tick(sock)
                    except (BlockingIOError, OSError):
                        pass
            time.sleep(max(0.0, self.period - (time.monotonic() - started)))
        for sock, _ in open_ones:
            if sock is not None:
                sock.close()


def crowd(executable, seconds):
    with tempfile.TemporaryDirectory() as folder:
        process, port = start(executable, folder)
        try:
            first_steps(port)
            session = sign_in(port, "admin", "127.0.70.1")
            idle_sources = [f"127.0.71.{a}" for a in range(1, 7) for _ in range(100)]

            def served_once(sock):
                sock.sendall(b"GET /api/v1/auth/mode HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n")
                sock.settimeout(10)
                sock.recv(4096)

            def book(api, n, k):
                amount = f"{1 + (n * 7919 + k) % 900}.{k % 90 + 10}"
                return api.call("POST", "/api/v1/journals/book?company_id=acme&force=true", json.loads(booking(amount)))

            with Renewed(port, idle_sources, served_once) as idle:
                time.sleep(2)
                statuses, closed = keep_asking(port, "127.0.70.1", [session] * 128, seconds, book)
            print(f"crowd: {seconds} s, 128 clients of one address: bookings by status {statuses}, "
                  f"{sum(statuses.values()) / seconds:.0f} a second; connections of the 128 closed by the server: "
                  f"{closed}; beside 600 idle connections renewed {idle.renewed} times {idle.statuses}")
        finally:
            stop(process)


def uploads(executable, target="/api/v1/documents?company_id=klantco", length=25_000_000, users=8,
            bytes_a_second=1, case="uploads"):
    """Two uploads of each of `users` client users of klantco to `target`, announced at `length` and
    sent at `bytes_a_second`, each opened again as the server answers it, beside a bookkeeper of
    acme who uploads a 3 MB document at 5 s and at 60 s."""
    with tempfile.TemporaryDirectory() as folder:
        process, port = start(executable, folder)
        try:
            admin = first_steps(port)
            admin.call("POST", "/api/v1/companies", {"id": "klantco", "name": "Klant BV"})
            bookkeeper = add_user(port, admin, "boekhouder", "acme", "Boekhouder", "127.0.52.1")
            clients = [add_user(port, admin, f"klant{u}", "klantco", "Klant", f"127.0.51.{u}")
                       for u in range(1, users + 1)]
            fill_sources = [f"127.0.51.{u}" for u in range(1, users + 1) for _ in range(2)]
            sessions = {source: clients[int(source.split(".")[-1]) - 1] for source in fill_sources}
            period = 1.0 if bytes_a_second < 10 else 0.1
            piece = b"x" * max(1, round(bytes_a_second * period))

            def announce(sock):
                source = sock.getsockname()[0]
                head = (f"POST {target} HTTP/1.1\r\nhost: 127.0.0.1\r\n"
                        f"x-session-id: {sessions[source]}\r\ncontent-type: multipart/form-data; boundary=B\r\n"
                        f"content-length: {length}\r\n\r\n--B\r\n").encode()
                sock.sendall(head)

            form = (b"--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"jaarstukken.pdf\"\r\n"
                    b"Content-Type: application/pdf\r\n\r\n%PDF-1.4\n" + b"x" * 3_000_000 + b"\r\n--B--\r\n")

            def upload():
                started = time.monotonic()
                sock = socket.create_connection(("127.0.0.1", port), source_address=("127.0.52.1", 0))
                sock.sendall(request_bytes("POST", "/api/v1/documents?company_id=acme", form, bookkeeper,
                                           "multipart/form-data; boundary=B"))
                status = read_status(sock, 60)
                sock.close()
                return status, time.monotonic() - started

            with Renewed(port, fill_sources, announce, lambda sock: sock.send(piece), period=period) as fill:
                start_time = time.monotonic()
                answers = []
                for at in (5, 60):
                    time.sleep(max(0.0, start_time + at - time.monotonic()))
                    answers.append((at, *upload()))
            for at, status, took in answers:
                print(f"{case}: acme's 3 MB upload at {at} s: {status} in {took:.2f} s")
            print(f"{case}: the fill's answers {fill.statuses}, renewed {fill.renewed} times")
        finally:
            stop(process)


def signins(executable, seconds):
    with tempfile.TemporaryDirectory() as folder:
        process, port = start(executable, folder)
        try:
            first_steps(port)
            session = sign_in(port, "admin", "127.0.14.1")
            time.sleep(1)
            idle_rss = resident(process.pid)
            sources = [f"127.0.20.{a}" for a in range(1, 65) for _ in range(16)]

            def announce(sock):
                sock.sendall(b"POST /api/v1/auth/login HTTP/1.1\r\nhost: 127.0.0.1\r\n"
                             b"content-type: application/json\r\ncontent-length: 2000000\r\n\r\n{")

            piece = b" " * 4096  # 40 KiB/s at ten ticks a second
            peak = [idle_rss]
            done = threading.Event()

            def sample():
                while not done.is_set():
                    peak[0] = max(peak[0], resident(process.pid))
                    time.sleep(0.2)

            sampler = threading.Thread(target=sample)
            sampler.start()
            booked = {}

            def large_booking():
                body = booking("298.00", 298_000 - len(booking("298.00"))).encode()
                sock = socket.create_connection(("127.0.0.1", port), source_address=("127.0.14.1", 0))
                data = request_bytes("POST", "/api/v1/journals/book?company_id=acme&force=true", body, session)
                started = time.monotonic()
                for at in range(0, len(data), 16 * 1024):
                    time.sleep(max(0.0, started + at / (16 * 1024) - time.monotonic()))
                    sock.sendall(data[at:at + 16 * 1024])
                booked["status"] = read_status(sock, 60)
                booked["seconds"] = time.monotonic() - started
                sock.close()

            with Renewed(port, sources, announce, lambda sock: sock.send(piece)) as fill:
                start_time = time.monotonic()
                booker = threading.Timer(10, large_booking)
                booker.start()
                times = []
                for second in range(1, seconds + 1):
                    time.sleep(max(0.0, start_time + second - time.monotonic()))
                    started = time.monotonic()
                    try:
                        sign_in(port, "admin", "127.0.13.1")
                        times.append((second, 200, time.monotonic() - started))
                    except (RuntimeError, OSError, http.client.HTTPException) as error:
                        times.append((second, str(error)[:40], time.monotonic() - started))
                booker.join()
            done.set()
            sampler.join()
            slowest = max(t[2] for t in times)
            refused = [t for t in times if t[1] != 200]
            picked = "; ".join(f"{s} s: {st} in {t * 1000:.0f} ms" for s, st, t in times if s in (5, 30, seconds))
            print(f"signins: resident memory idle {idle_rss / 2**20:.0f} MiB, peak {peak[0] / 2**20:.0f} MiB; "
                  f"sign-ins {picked}; all {len(times)}: slowest {slowest * 1000:.0f} ms, not 200: {len(refused)}")
            print(f"signins: the 298 KB booking at 16 KiB/s: {booked.get('status')} in {booked.get('seconds', 0):.1f} s;"
                  f" the fill's answers {fill.statuses}, renewed {fill.renewed} times")
        finally:
            stop(process)


def office(executable):
    for share in ("512", None):
        with tempfile.TemporaryDirectory() as folder:
            process, port = start(executable, folder, {"QUORVANE_CONNECTIONS_PER_ADDRESS": share} if share else {})
            try:
                first_steps(port)
                sessions = [sign_in(port, "admin", f"127.0.73.{1 + n % 200}") for n in range(256)]
                statuses, closed = keep_asking(port, "127.0.72.1", sessions, 8,
                                               lambda api, n, k: api.call("GET", "/api/v1/auth/me"))
                print(f"office: share {share or 'default (128)'}: 256 clients of one address for 8 s: answers "
                      f"{statuses}, requests cut with their connection: {closed}")
            finally:
                stop(process)


class PipelinedFill(Background):
    """Keep-alive connections from `sources` that each send one unbroken stream of pipelined
    GET /api/v1/auth/mode heads with a 7 000-byte padding header at 1.1 times the least pace
    (4 506 B/s), never ending a send on a request's last byte, each opened again as the server
    closes it; on a thread of its own, ten times a second."""

    REQUEST = b"GET /api/v1/auth/mode HTTP/1.1\r\nhost: 127.0.0.1\r\nx-pad: " + b"p" * 7000 + b"\r\n\r\n"
    RATE = 4096 * 11 // 10

    def __init__(self, port, sources):
        super().__init__()
        self.port, self.sources = port, sources
        self.counts = {"200": 0, "other": 0, "close": 0, "renewed": 0}

    def open_one(self, source):
        sock = socket.create_connection(("127.0.0.1", self.port), source_address=(source, 0))
        sock.setblocking(False)
        return {"sock": sock, "source": source, "since": time.monotonic(), "sent": 0}

    def run(self):
        request, counts = self.REQUEST, self.counts
        connections = [self.open_one(source) for source in self.sources]
        while not self.stop_event.is_set():
            for i, c in enumerate(connections):
                try:
                    got = c["sock"].recv(65536)
                    if not got:
                        raise ConnectionResetError
                    counts["200"] += got.count(b"HTTP/1.1 200 ")
                    counts["other"] += got.count(b"HTTP/1.1 ") - got.count(b"HTTP/1.1 200 ")
                    counts["close"] += got.count(b"Connection: close")
                except BlockingIOError:
                    pass
                except OSError:
                    c["sock"].close()
                    connections[i] = c = self.open_one(c["source"])
                    counts["renewed"] += 1
                due = int(self.RATE * (time.monotonic() - c["since"]))
                if due > c["sent"]:
                    if due % len(request) == 0:
                        due += 1  # never end a send on a request's last byte
                    at = c["sent"] % len(request)
                    piece = (request[at:] + request * (1 + (due - c["sent"]) // len(request)))[:due - c["sent"]]
                    try:
                        c["sent"] += c["sock"].send(piece)
                    except OSError:
                        pass
            time.sleep(0.1)
        for c in connections:
            c["sock"].close()

    def text(self):
        c = self.counts
        return (f"{c['200']} of 200, {c['other']} other, {c['close']} asked to close, renewed {c['renewed']} times")


def pipelined(executable, seconds, table, share):
    env = {"QUORVANE_CONNECTIONS_MAX": str(table), "QUORVANE_CONNECTIONS_PER_ADDRESS": str(share)}
    sources = [f"127.0.74.{1 + n // share}" for n in range(table)]
    with tempfile.TemporaryDirectory() as folder:
        process, port = start(executable, folder, env)
        try:
            first_steps(port)
            with PipelinedFill(port, sources) as fill:
                time.sleep(3)  # every connection is past its first head and keeps the pace
                times = []
                for _ in range(seconds):
                    started = time.monotonic()
                    try:
                        sign_in(port, "admin", "127.0.75.1")
                        times.append((200, time.monotonic() - started))
                    except (RuntimeError, OSError, http.client.HTTPException) as error:
                        times.append((str(error)[:40], time.monotonic() - started))
                    time.sleep(max(0.0, started + 1 - time.monotonic()))
            slowest = max(t for _, t in times)
            refused = [s for s, _ in times if s != 200]
            print(f"pipelined: table {table}, {table // share} addresses of {share} at 4 506 B/s: {len(times)} sign-ins, "
                  f"slowest {slowest * 1000:.0f} ms, median {sorted(t for _, t in times)[len(times) // 2] * 1000:.0f} ms, "
                  f"not 200: {refused}; the fill's replies: {fill.text()}")
        finally:
            stop(process)


class Bookings:
    """Bookings counted by how they were answered: by status, with `Connection: close`, or lost (sent,
    and the connection closed without their reply), with the times of those answered."""

    def __init__(self):
        self.counts = {"statuses": {}, "told_close": 0, "lost": 0, "times": [], "in_flight": 0, "in_flight_max": 0}
        self.lock = threading.Lock()

    def book(self, api, amount):
        counts = self.counts
        started = time.monotonic()
        with self.lock:
            counts["in_flight"] += 1
            counts["in_flight_max"] = max(counts["in_flight_max"], counts["in_flight"])
        try:
            api.connection.request("POST", "/api/v1/journals/book?company_id=acme&force=true", body=booking(amount),
                                   headers={"content-type": "application/json", "x-session-id": api.session})
            reply = api.connection.getresponse()
            reply.read()
        except (http.client.HTTPException, OSError):
            api.connection.close()
            with self.lock:
                counts["lost"] += 1
                counts["in_flight"] -= 1
            return
        with self.lock:
            counts["in_flight"] -= 1
            counts["statuses"][reply.status] = counts["statuses"].get(reply.status, 0) + 1
            counts["told_close"] += (reply.getheader("connection") or "").lower() == "close"
            counts["times"].append(time.monotonic() - started)


def bookings_text(counts):
    times = sorted(counts["times"]) or [0.0]
    return (f"{len(counts['times'])} answered {counts['statuses']}, {counts['told_close']} of them with Connection: "
            f"close, {counts['lost']} lost; median {times[len(times) // 2] * 1000:.0f} ms, slowest "
            f"{times[-1] * 1000:.0f} ms, at most {counts['in_flight_max']} at once")


def office_process(port, source, session, size, seconds, results):
    """An office of `size` keep-alive bookers from `source` booking flat out for `seconds`, in a
    process of its own, so that the new clients' times are not those of this one's threads."""
    office = Bookings()
    until = time.monotonic() + seconds

    def booker(n):
        api = Api(port, source, session)
        k = 0
        while time.monotonic() < until:
            k += 1
            office.book(api, f"{1 + (n * 7919 + k) % 900}.{k % 90 + 10}")

    threads = [threading.Thread(target=booker, args=(n,)) for n in range(size)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    results.put(("office", office.counts))


def new_clients_process(port, session, seconds, results):
    """A new client every 20 ms for `seconds`, each from an address of its own (127.0.90.1 to
    127.0.97.250 in turn), booking once on a new connection, in a process of its own."""
    newcomers = Bookings()

    def new_client(n):
        api = Api(port, f"127.0.{90 + n // 250 % 8}.{1 + n % 250}", session)
        newcomers.book(api, f"{1 + n % 900}.00")
        api.connection.close()

    threads, n = [], 0
    started = time.monotonic()
    while time.monotonic() < started + seconds:
        threads.append(threading.Thread(target=new_client, args=(n,)))
        threads[-1].start()
        n += 1
        time.sleep(max(0.0, started + n * 0.02 - time.monotonic()))
    for thread in threads:
        thread.join()
    results.put(("new clients", newcomers.counts))


def shares(executable, seconds, case, fill_sources, office_source, office_size):
    """The `shares` case (see the top): the fill, the office and the new clients for `seconds`."""
    spawn = multiprocessing.get_context("spawn")
    with tempfile.TemporaryDirectory() as folder:
        process, port = start(executable, folder, {"QUORVANE_CONNECTIONS_MAX": "256"})
        try:
            first_steps(port)
            session = sign_in(port, "admin", office_source)
            results = spawn.Queue()
            with PipelinedFill(port, fill_sources) as fill:
                time.sleep(3)  # every connection of the fill holds its slot and keeps the pace
                office = spawn.Process(target=office_process,
                                       args=(port, office_source, session, office_size, seconds, results))
                office.start()
                time.sleep(2)
                new_clients = spawn.Process(target=new_clients_process, args=(port, session, seconds - 2, results))
                new_clients.start()
                counts = dict(results.get() for _ in range(2))
                office.join()
                new_clients.join()
            print(f"shares {case}: {seconds} s, {len(fill_sources)} connections of the fill from "
                  f"{len(set(fill_sources))} addresses (its replies: {fill.text()}); the office of {office_size} "
                  f"from {office_source}: {bookings_text(counts['office'])}")
            print(f"shares {case}: a new client every 20 ms, each from an address of its own: "
                  f"{bookings_text(counts['new clients'])}")
        finally:
            stop(process)
            with open(os.path.join(folder, "data", "quorvane.log"), errors="replace") as log:
                for line in log:
                    if office_source + " " in line or "crowded" in line or "workers behind" in line:
                        print(f"shares {case}: the log: {line.strip()[:300]}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("executable")
    parser.add_argument("cases", nargs="*", default=["crowd", "uploads", "signins", "office"])
    parser.add_argument("--seconds", type=int, default=0)
    parser.add_argument("--table", type=int, default=1024)
    parser.add_argument("--share", type=int, default=128)
    args = parser.parse_args()
    for case in args.cases:
        if case == "crowd":
            crowd(args.executable, args.seconds or 30)
        elif case == "uploads":
            uploads(args.executable)
        elif case == "peeks":
            # 1.1 times the pace a body with an upload's place keeps (64 KiB/s).
            uploads(args.executable, "/api/v1/xaf/peek", 30_000_000, 7, 72_090, "peeks")
            uploads(args.executable, "/api/v1/xaf/peek?company_id=klantco", 30_000_000, 7, 72_090, "peeks of klantco")
        elif case == "signins":
            signins(args.executable, args.seconds or 60)
        elif case == "office":
            office(args.executable)
        elif case == "pipelined":
            pipelined(args.executable, args.seconds or 20, args.table, args.share)
        elif case == "shares":
            one_slot = [f"127.0.{80 + n // 200}.{1 + n % 200}" for n in range(240)]
            shares(args.executable, args.seconds or 60, "A", one_slot, "127.0.77.1", 64)
            fours = [f"127.0.82.{1 + n // 4}" for n in range(252)]
            shares(args.executable, args.seconds or 60, "B", fours, "127.0.76.1", 4)
        else:
            parser.error(f"unknown case {case}")


if __name__ == "__main__":
    main()
