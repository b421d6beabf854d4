#!/usr/bin/python3
"""A real SMTP server on loopback for the tests: aiosmtpd without TLS and without AUTH.

Usage: smtp_sink.py <folder>
Writes each message it accepts to <folder>/message-NNNN.eml (the bytes as received) with the
envelope in message-NNNN.env (first line the sender, then one recipient a line); the .eml file
appears last, by rename, so a reader that sees it sees both files whole. Prints "READY <port>"
once it listens and stops when its standard input closes (the test process ended).
"""
import os
import socket
import sys
import threading

from aiosmtpd.controller import Controller


class SaveToFolder:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            base = os.path.join(self.folder, "message-%04d" % self.count)
        with open(base + ".env.tmp", "w", encoding="utf-8") as f:
            f.write(envelope.mail_from + "\n")
            for rcpt in envelope.rcpt_tos:
                f.write(rcpt + "\n")
        os.rename(base + ".env.tmp", base + ".env")
        content = envelope.original_content or envelope.content
        if isinstance(content, str):
            content = content.encode("utf-8")
        with open(base + ".eml.tmp", "wb") as f:
            f.write(content)
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 Message accepted for delivery"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    folder = sys.argv[1]
    last_error = None
    for _ in range(20):
        port = free_port()
        controller = Controller(SaveToFolder(folder), hostname="127.0.0.1", port=port)
        try:
            controller.start()
            break
        except Exception as error:  # the port was taken in between; try another
            last_error = error
    else:
        print("FAILED %s" % last_error, flush=True)
        return 1
    print("READY %d" % port, flush=True)
    try:
        sys.stdin.read()
    finally:
        controller.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
