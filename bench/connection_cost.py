#!/usr/bin/python3
"""What one connection costs the server: resident memory and open files, idle and reading.

Usage: bench/connection_cost.py <path to quorvane> [--connections N] [--addresses A]

Starts the executable in a fresh temporary folder with a table of 65 536 connections (its share of
one address raised to match), so that the steps below stay under half of it and no rule of a full
table closes any of them, and from A loopback source addresses (default 32, 127.0.90.1 ...):

idle     N connections (default 4 000) that have been answered one GET /api/v1/auth/mode each and
         wait for their next request;
head     N more that were answered once and have then sent 8 000 bytes of a next head (an x-pad
         header still being read), as a client sending heads at the least pace holds them;
body     N more that were answered once and have then sent the head of a sign-in announcing 4 KiB
         and 2 KiB of its body, a body being read into memory.

After each step it prints the server's resident memory (VmRSS), its open files (/proc/<pid>/fd)
and the kernel's memory for TCP buffers (/proc/net/sockstat, pages of 4 KiB), each as a total and
per connection of that step. The figures are those the default of QUORVANE_CONNECTIONS_MAX rests
on. The client and the server each need an open file per connection: the hard limit of open files
(ulimit -Hn) must be above 3 x N.

Run it on the Release build: bench/connection_cost.py build/release/src/app/quorvane
"""
import argparse
import os
import resource
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from upload_burst import resident, start  # noqa: E402

GET = b"GET /api/v1/auth/mode HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n"


def open_files(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def tcp_pages():
    with open("/proc/net/sockstat") as stat:
        for line in stat:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("mem") + 1])
    return 0


def served(port, source):
    """A keep-alive connection from `source` that has been answered once."""
    sock = socket.create_connection(("127.0.0.1", port), source_address=(source, 0))
    sock.sendall(GET)
    got = b""
    while b"\r\n\r\n" not in got or not got.rstrip().endswith(b"}"):
        piece = sock.recv(4096)
        if not piece:
            raise RuntimeError("the server closed a connection it should keep")
        got += piece
    return sock


def settle(pid):
    """The resident memory once it has stopped moving (the io thread has caught up)."""
    last = resident(pid)
    for _ in range(20):
        time.sleep(0.25)
        now = resident(pid)
        if abs(now - last) < 64 * 1024:
            return now
        last = now
    return last


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("executable")
    parser.add_argument("--connections", type=int, default=4000)
    parser.add_argument("--addresses", type=int, default=32)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < 3 * args.connections + 64:
        parser.error(f"the hard limit of open files ({hard}) is below the {3 * args.connections + 64} the client needs")
    sources = [f"127.0.90.{1 + n % args.addresses}" for n in range(args.connections)]
    with tempfile.TemporaryDirectory() as folder:
        process, port = start(executable=os.path.abspath(args.executable), folder=folder,
                              extra_env={"QUORVANE_CONNECTIONS_MAX": "65536",
                                         "QUORVANE_CONNECTIONS_PER_ADDRESS": "65536"})
        held = []
        try:
            time.sleep(1)
            before = (settle(process.pid), open_files(process.pid), tcp_pages())
            print(f"server alone: resident {before[0] / 2**20:.1f} MiB, {before[1]} open files, "
                  f"TCP buffers {before[2] * 4} KiB")
            steps = [
                ("idle", lambda sock: None),
                ("head", lambda sock: sock.sendall(b"GET /api/v1/auth/mode HTTP/1.1\r\nhost: x\r\nx-pad: " +
                                                   b"p" * (8000 - 48))),
                ("body", lambda sock: sock.sendall(b"POST /api/v1/auth/login HTTP/1.1\r\nhost: x\r\n"
                                                   b"content-type: application/json\r\ncontent-length: 4096\r\n\r\n{" +
                                                   b" " * 2047)),
            ]
            last = before
            for name, then in steps:
                for source in sources:
                    sock = served(port, source)
                    then(sock)
                    held.append(sock)
                now = (settle(process.pid), open_files(process.pid), tcp_pages())
                n = args.connections
                print(f"{name}: +{n} connections: resident +{(now[0] - last[0]) / 2**20:.1f} MiB "
                      f"({(now[0] - last[0]) / n / 1024:.1f} KiB each), open files +{now[1] - last[1]} "
                      f"({(now[1] - last[1]) / n:.2f} each), TCP buffers +{(now[2] - last[2]) * 4 / 1024:.1f} MiB "
                      f"({(now[2] - last[2]) * 4 / n:.1f} KiB each)")
                last = now
            print(f"all {len(held)}: resident {last[0] / 2**20:.1f} MiB, {last[1]} open files")
        finally:
            for sock in held:
                sock.close()
            process.terminate()
            process.wait(30)


if __name__ == "__main__":
    main()
