#!/usr/bin/python3
"""Start-up time of the quorvane executable to its first served request.

Usage: bench/startup_time.py <path to quorvane> [lines]

Measures, each in a fresh temporary folder:
  1. the first start in an empty folder (schema, fixed data, key file);
  2. a second start on that small database;
  3. a start on a database holding <lines> transaction lines (default 1,000,000), four lines per
     booking, all in company "default";
and then times ANALYZE, the one start-up statement whose cost follows the data (it runs twice),
beside one step of the company check, which does not.
"""
import os
import re
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

PORT_LINE = re.compile(rb"Listening port chosen by the system: ([0-9]+)")


def start_and_time(executable, folder):
    """Seconds from the spawn to the first answered request; the server is stopped again."""
    log = os.path.join(folder, "data", "quorvane.log")
    env = {"PATH": "/usr/bin:/bin", "PORT": "0", "DATABASE_URL": "sqlite:./data/quorvane.db"}
    # Earlier starts wrote to the same log: only what this start adds counts.
    offset = os.path.getsize(log) if os.path.exists(log) else 0
    started = time.monotonic()
    process = subprocess.Popen([executable], cwd=folder, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    port = None
    while port is None:
        if process.poll() is not None:
            raise RuntimeError("quorvane stopped: " + process.stderr.read().decode())
        if os.path.exists(log):
            with open(log, "rb") as f:
                f.seek(offset)
                found = PORT_LINE.findall(f.read())
            if found:
                port = int(found[-1])
        if time.monotonic() - started > 600:
            raise RuntimeError("no start within 600 s")
        time.sleep(0.002)
    while True:
        try:
            urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=5).read()
            break
        except urllib.error.HTTPError:
            break  # an answer all the same (404 without a front end)
        except OSError:
            time.sleep(0.002)
    elapsed = time.monotonic() - started
    process.send_signal(signal.SIGINT)
    process.wait(timeout=60)
    return elapsed


def fill(database, lines):
    db = sqlite3.connect(database)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=OFF")
    db.execute("INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) "
               "VALUES ('default', 'MEMO', 'Memoriaal', 'Memorial')")
    accounts = ["1000", "1300", "1600", "4000", "8000", "1500", "4500", "8100"]
    for account in accounts:
        db.execute("INSERT OR IGNORE INTO ledger_accounts (company_id, id, description, account_type) "
                   "VALUES ('default', ?, ?, 'Balance')", (account, "Rekening " + account))
    bookings = lines // 4
    batch = 10000
    for first in range(1, bookings + 1, batch):
        ids = range(first, min(first + batch, bookings + 1))
        db.executemany(
            "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
            "VALUES ('default', ?, 'MEMO', 'Boeking', ?, 2024, ?)",
            [(i, (i % 12) + 1, "2024-%02d-%02d" % ((i % 12) + 1, (i % 28) + 1)) for i in ids])
        rows = []
        for i in ids:
            for n in range(4):
                rows.append((i, n + 1, accounts[(i + n) % len(accounts)], "2024-%02d-%02d" % ((i % 12) + 1, (i % 28) + 1),
                             "Regel", "%d.%02d" % (i % 1000, n), "Debit" if n % 2 == 0 else "Credit",
                             "R%d" % (i % 500), "F%d" % i if n == 0 else None))
        db.executemany(
            "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
            "description, amount, debit_credit, relation_id, invoice_ref) VALUES ('default', ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            rows)
        db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def time_statement(database, sql):
    db = sqlite3.connect(database)
    started = time.monotonic()
    db.execute(sql).fetchall()
    elapsed = time.monotonic() - started
    db.close()
    return elapsed


def main():
    executable = os.path.abspath(sys.argv[1])
    lines = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    with tempfile.TemporaryDirectory() as folder:
        print("first start, empty folder:       %7.3f s" % start_and_time(executable, folder))
        print("second start, small database:    %7.3f s" % start_and_time(executable, folder))
        database = os.path.join(folder, "data", "quorvane.db")
        started = time.monotonic()
        fill(database, lines)
        print("(filled %d transaction lines in %.1f s, database %.0f MB)"
              % (lines, time.monotonic() - started, os.path.getsize(database) / 1e6))
        start_and_time(executable, folder)  # the first start after the fill builds the statistics
        print("start with %d lines:        %7.3f s" % (lines, start_and_time(executable, folder)))
        print("start with %d lines, again: %7.3f s" % (lines, start_and_time(executable, folder)))
        print("statements of the start-up that read the data:")
        print("  ANALYZE:                                  %7.3f s" % time_statement(database, "ANALYZE"))
        # The orphan check walks the distinct company ids by index seeks; this is one of its steps.
        print("  next company id of transaction_lines:     %7.3f s" % time_statement(
            database, "SELECT MIN(company_id) FROM transaction_lines WHERE company_id > 'default'"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
