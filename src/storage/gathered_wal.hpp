// A file layer under SQLite that hands a commit's log frames to the kernel in one write.
//
// SQLite appends each frame of the write-ahead log with two writes (its 24-byte header, then the page),
// so a commit of 40 pages costs 80 system calls before the sync. This layer keeps the appended bytes
// of a log file in memory while they stay contiguous and writes them at once: when the commit frame is
// complete (before SQLite publishes the commit to other connections), before any sync, read, size,
// truncation, file control or close of that log, when a write does not continue the gathered run, and
// when the run grows past a bound. The database file and every other file pass straight through.
//
// Nothing is acknowledged to a caller that is not written: a commit returns only after its frames went
// out and were synced, and a failing gathered write fails the call that flushed it.
#pragma once

namespace storage {

// Registers the layer once (idempotent) and returns its name for sqlite3_open_v2; nullptr when SQLite
// refused to register it, in which case connections open on the default layer.
const char* gathered_wal_vfs();

}  // namespace storage
