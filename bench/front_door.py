#!/usr/bin/python3
"""What the front door does for honest clients beside callers it does not know, against the real executable.

Usage: bench/front_door.py <path to quorvane> [anonymous] [slow] [crowd] [holders] [--seconds N] [--clients N]

Each case starts the executable in a fresh temporary folder and takes the README's first steps (the
administrator, company acme with the demo chart; office_crowds.py). Loopback source addresses stand in
for other machines.

anonymous  Forty connections from 127.0.80.1 to .5 (eight each) send POST /api/v1/journals/book without
           a session, announcing a body of 2 MiB, and send it at 4.5 KiB/s (1.1 times the least pace),
           each opened again as the server answers or closes it, for --seconds (default 30). Beside it,
           from 127.0.80.6, a sign-in and then a signed-in booking on a connection of their own every
           second. It prints the fill's answers by status and the slowest sign-in and booking.
slow       A bookkeeper uploads a 25 MB document at 300 KB/s (about 83 s), and beside it another
           upload sends half of 1 MB and then nothing. It prints each one's answer and when it came.
crowd      --clients (default 300) keep-alive clients of one company, from 127.0.81.1 to .20, each
           booking and reading its journals in turn as fast as it is answered, for --seconds
           (default 20). It prints the answers by status, the clients refused at least once and the
           requests a second.
holders    Bookkeepers of acme hold the readers' memory with eight bodies each on
           POST /api/v1/journals/book announcing 2 MiB, all but 10 bytes sent at once and then a
           byte every 25 s (above the least pace for more than eight minutes), each opened again
           as the server answers it: four users from 127.0.85.1 to .4, then one user from
           127.0.86.1 to .4, for --seconds (default 95) each. At 5, 30 and 90 s a bookkeeper of a
           second company books two lines and signs in from a fifth address. It prints those
           answers and their times, the fill's answers by status, and the least margin of a 503's
           Retry-After over the time the other bodies may still be held at the least pace.

Run it on the Release build: bench/front_door.py build/release/src/app/quorvane crowd
"""
import argparse
import http.client
import json
import os
import select
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from office_crowds import (Api, Renewed, add_user, booking, first_steps, join_group, read_status,  # noqa: E402
                           request_bytes, sign_in, stop)
from upload_burst import start  # noqa: E402

BOOK = "/api/v1/journals/book?company_id=acme&force=true"


def anonymous(executable, seconds):
    with tempfile.TemporaryDirectory() as folder:
        process, port = start(executable, folder)
        try:
            first_steps(port)
            sources = [f"127.0.80.{a}" for a in range(1, 6) for _ in range(8)]

            def announce(sock):
                sock.sendall(f"POST {BOOK} HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                             f"content-length: {2 * 1024 * 1024}\r\n\r\n{{".encode())

            piece = b" " * 460  # 4.5 KiB/s at ten ticks a second
            times = []
            with Renewed(port, sources, announce, lambda sock: sock.send(piece)) as fill:
                start_time = time.monotonic()
                for second in range(1, seconds + 1):
                    time.sleep(max(0.0, start_time + second - time.monotonic()))
                    started = time.monotonic()
                    try:
                        api = Api(port, "127.0.80.6", sign_in(port, "admin", "127.0.80.6"))
                        signed_in = time.monotonic() - started
                        status, _ = api.call("POST", BOOK, json.loads(booking(f"{second}.25")))
                        times.append((second, signed_in, status, time.monotonic() - started - signed_in))
                    except (RuntimeError, OSError, http.client.HTTPException) as error:
                        times.append((second, time.monotonic() - started, str(error)[:40], 0.0))
            not_booked = [t for t in times if t[2] != 200]
            print(f"anonymous: {seconds} s beside 40 bodies without a session at 4.5 KiB/s: the fill's answers "
                  f"{fill.statuses}, renewed {fill.renewed} times; sign-ins slowest "
                  f"{max(t[1] for t in times) * 1000:.0f} ms, bookings slowest {max(t[3] for t in times) * 1000:.0f} ms"
                  f", not 200: {len(not_booked)} {not_booked[:3]}")
        finally:
            stop(process)


def slow(executable):
    with tempfile.TemporaryDirectory() as folder:
        process, port = start(executable, folder)
        try:
            first_steps(port)
            session = sign_in(port, "admin", "127.0.82.1")

            def form(size):
                return (b"--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"jaarstukken.pdf\"\r\n"
                        b"Content-Type: application/pdf\r\n\r\n%PDF-1.4\n" + b"x" * size + b"\r\n--B--\r\n")

            answers = {}

            def upload(name, source, size, rate, stop_at=None):
                data = request_bytes("POST", "/api/v1/documents?company_id=acme", form(size), session,
                                     "multipart/form-data; boundary=B")
                sock = socket.create_connection(("127.0.0.1", port), source_address=(source, 0))
                started = time.monotonic()
                end = len(data) if stop_at is None else stop_at
                piece = rate // 10
                for at in range(0, end, piece):
                    time.sleep(max(0.0, started + at / rate - time.monotonic()))
                    sock.sendall(data[at:min(at + piece, end)])
                sent_at = time.monotonic() - started
                status = read_status(sock, 200)
                answers[name] = (status, sent_at, time.monotonic() - started)
                sock.close()

            threads = [threading.Thread(target=upload, args=("25 MB at 300 KB/s", "127.0.82.1", 25_000_000, 300_000)),
                       threading.Thread(target=upload, args=("stopped after 500 KB", "127.0.82.2", 1_000_000,
                                                             300_000, 500_000))]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            for name, (status, sent_at, answered_at) in answers.items():
                print(f"slow: {name}: sent in {sent_at:.1f} s, answered {status} at {answered_at:.1f} s")
        finally:
            stop(process)


def crowd(executable, seconds, clients):
    with tempfile.TemporaryDirectory() as folder:
        process, port = start(executable, folder)
        try:
            first_steps(port)
            session = sign_in(port, "admin", "127.0.81.1")
            statuses, refused_clients, lost = {}, set(), [0]
            lock = threading.Lock()
            ready = threading.Barrier(clients + 1)
            until = [0.0]

            def client(n):
                api = Api(port, f"127.0.81.{1 + n % 20}", session)
                ready.wait()
                k = 0
                while time.monotonic() < until[0]:
                    k += 1
                    try:
                        if k % 2:
                            amount = f"{1 + (n * 7919 + k) % 900}.{k % 90 + 10}"
                            status, _ = api.call("POST", BOOK, json.loads(booking(amount)))
                        else:
                            status, _ = api.call("GET", "/api/v1/journals?company_id=acme")
                    except (http.client.HTTPException, OSError):
                        with lock:
                            lost[0] += 1
                        api = Api(port, f"127.0.81.{1 + n % 20}", session)
                        continue
                    with lock:
                        statuses[status] = statuses.get(status, 0) + 1
                        if status == 503:
                            refused_clients.add(n)

            threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
            for thread in threads:
                thread.start()
            until[0] = time.monotonic() + seconds
            ready.wait()
            for thread in threads:
                thread.join()
            total = sum(statuses.values())
            print(f"crowd: {clients} keep-alive clients booking and reading for {seconds} s: answers {statuses}, "
                  f"{total / seconds:.0f} a second; clients refused with 503 at least once: {len(refused_clients)}; "
                  f"requests that lost their connection: {lost[0]}")
        finally:
            stop(process)


LEAST_PACE = 4096  # bytes a second
HELD = 2 * 1024 * 1024


class HeldBodies(Renewed):
    """Connections that each hold a 2 MiB body on /journals/book at the least pace, opened again as
    the server answers them; their answers by status, and each 503's Retry-After against the time
    the other bodies may still be held."""

    def __init__(self, port, holders):
        super().__init__(port, [], None)
        self.holders = holders  # (source, session) a connection
        self.retry_margin = None  # the least Retry-After less the soonest other holder's time left

    def open(self, source, session):
        head = (f"POST {BOOK} HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                f"x-session-id: {session}\r\ncontent-length: {HELD}\r\n\r\n").encode()
        try:
            sock = socket.create_connection(("127.0.0.1", self.port), source_address=(source, 0))
            started = time.monotonic()
            sock.sendall(head + b"{" + b" " * (HELD - 11))
            sock.setblocking(False)
            return {"sock": sock, "started": started, "whole": len(head) + HELD, "next": started + 25,
                    "source": source, "session": session}
        except OSError:
            return None

    def answer(self, held, now, others):
        got = b""
        try:
            while b"\r\n\r\n" not in got:
                piece = held["sock"].recv(4096)
                if not piece:
                    break
                got += piece
        except OSError:
            pass
        status = int(got[9:12]) if got.startswith(b"HTTP/1.1 ") else 0
        self.statuses[status] = self.statuses.get(status, 0) + 1
        if status == 503:
            retry = next((int(line.split(b":")[1]) for line in got.split(b"\r\n")
                          if line.lower().startswith(b"retry-after:")), -1)
            left = [o["whole"] / LEAST_PACE + 1 - (now - o["started"]) for o in others if o is not held]
            if left:
                margin = retry - min(min(left), 600)
                self.retry_margin = margin if self.retry_margin is None else min(self.retry_margin, margin)

    def run(self):
        held = [self.open(source, session) for source, session in self.holders]
        while not self.stop_event.is_set():
            started = time.monotonic()
            poller = select.poll()
            for h in held:
                if h is not None:
                    poller.register(h["sock"], select.POLLIN)
            ready = {fd for fd, _ in poller.poll(0)}
            now = time.monotonic()
            live = [h for h in held if h is not None]
            for i, h in enumerate(held):
                if h is None:
                    held[i] = self.open(*self.holders[i])
                    continue
                if h["sock"].fileno() in ready:
                    self.answer(h, now, live)
                    h["sock"].close()
                    self.renewed += 1
                    held[i] = self.open(*self.holders[i])
                elif now >= h["next"]:
                    try:
                        h["sock"].send(b" ")
                    except OSError:
                        pass
                    h["next"] = now + 25
            time.sleep(max(0.0, 0.1 - (time.monotonic() - started)))
        for h in held:
            if h is not None:
                h["sock"].close()


def holders(executable, seconds):
    for name, one_user in (("four users from four addresses", False), ("one user from four addresses", True)):
        with tempfile.TemporaryDirectory() as folder:
            process, port = start(executable, folder)
            try:
                admin = first_steps(port)
                admin.call("POST", "/api/v1/companies", {"id": "beta", "name": "Beta BV"})
                join_group(admin, admin.call("GET", "/api/v1/auth/me")[1]["user_id"], "beta", "Admin")
                status, reply = admin.call("POST", "/api/v1/demo/seed", {"company_id": "beta"})
                if status != 200:
                    raise RuntimeError(f"demo seed of beta: {status} {reply}")
                add_user(port, admin, "beta-boekhouder", "beta", "Boekhouder", "127.0.85.5")
                fill = []
                for a in range(1, 5):
                    source = f"127.0.{86 if one_user else 85}.{a}"
                    user = "boekhouder1" if one_user else f"boekhouder{a}"
                    if not one_user or a == 1:
                        session = add_user(port, admin, user, "acme", "Boekhouder", source)
                    fill += [(source, session)] * 8
                beta_booking = json.loads(booking("12.50").replace('"acme"', '"beta"'))
                probes = []
                with HeldBodies(port, fill) as held:
                    start_time = time.monotonic()
                    for at in (5, 30, 90):
                        if at > seconds:
                            break
                        time.sleep(max(0.0, start_time + at - time.monotonic()))
                        started = time.monotonic()
                        try:
                            api = Api(port, "127.0.85.5", sign_in(port, "beta-boekhouder", "127.0.85.5"))
                            signed_in = time.monotonic() - started
                            status, _ = api.call("POST", "/api/v1/journals/book?company_id=beta&force=true",
                                                 beta_booking)
                            probes.append(f"{at} s: sign-in 200 in {signed_in * 1000:.0f} ms, booking {status} in "
                                          f"{(time.monotonic() - started - signed_in) * 1000:.0f} ms")
                        except (RuntimeError, OSError, http.client.HTTPException) as error:
                            probes.append(f"{at} s: {str(error)[:60]}")
                    time.sleep(max(0.0, start_time + seconds - time.monotonic()))
                margin = "no 503" if held.retry_margin is None else f"{held.retry_margin:.1f} s"
                print(f"holders: {name}, 8 bodies of 2 MiB each at the least pace for {seconds} s: "
                      f"{'; '.join(probes)}; the fill's answers {held.statuses}, renewed {held.renewed} times; "
                      f"least margin of a Retry-After over the other holders' time left: {margin}")
            finally:
                stop(process)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("executable")
    parser.add_argument("cases", nargs="*", default=["anonymous", "slow", "crowd"])
    parser.add_argument("--seconds", type=int, default=0)
    parser.add_argument("--clients", type=int, default=300)
    args = parser.parse_args()
    for case in args.cases:
        if case == "anonymous":
            anonymous(args.executable, args.seconds or 30)
        elif case == "slow":
            slow(args.executable)
        elif case == "crowd":
            crowd(args.executable, args.seconds or 20, args.clients)
        elif case == "holders":
            holders(args.executable, args.seconds or 95)
        else:
            parser.error(f"unknown case {case}")


if __name__ == "__main__":
    main()
