#!/usr/bin/env python3
"""The baseline of bench_mailbox: Python's imaplib over the same TLS dovecot (trusted through
SSL_CERT_FILE, as the server's own client is) fetches every unread message of a folder with
BODY.PEEK[], in UID batches of the same size as the server's poll, and keeps nothing.

Usage: mailbox_imaplib.py HOST PORT USER PASSWORD FOLDER BATCH
Prints one line: "<messages> <bytes> <seconds>", the time from connecting to logging out.
"""
import imaplib
import ssl
import sys
import time


def main() -> int:
    host, port, user, password, folder, batch = sys.argv[1:7]
    batch = int(batch)
    start = time.perf_counter()
    context = ssl.create_default_context()
    with imaplib.IMAP4_SSL(host, int(port), ssl_context=context) as imap:
        imap.login(user, password)
        status, _ = imap.select(folder, readonly=False)
        if status != "OK":
            raise SystemExit("select failed")
        status, data = imap.uid("SEARCH", "UNSEEN")
        if status != "OK":
            raise SystemExit("search failed")
        uids = [int(u) for u in data[0].split()]
        messages = 0
        total = 0
        for at in range(0, len(uids), batch):
            chunk = ",".join(str(u) for u in uids[at:at + batch])
            status, data = imap.uid("FETCH", chunk, "(UID BODY.PEEK[])")
            if status != "OK":
                raise SystemExit("fetch failed")
            for item in data:
                if isinstance(item, tuple):
                    messages += 1
                    total += len(item[1])
        imap.logout()
    print(messages, total, f"{time.perf_counter() - start:.6f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
