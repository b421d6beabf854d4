#include "storage/gathered_wal.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <string>

namespace storage {
namespace {

// Upper bound of the bytes a log file keeps before it writes them (a large import flushes as it goes).
constexpr std::size_t kGatheredWalBytesMax = 1 << 20;
constexpr int kFrameHeaderBytes = 24;  // page number, size after commit, salts, checksums
constexpr sqlite3_int64 kLogHeaderBytes = 32;

sqlite3_vfs g_vfs;
sqlite3_vfs* g_base = nullptr;

// Our file comes first; the default layer's own file follows it in the same allocation.
struct GatheredFile {
  sqlite3_file file;          // pMethods: our table
  sqlite3_file* real;         // the default layer's file
  std::string* pending;       // gathered bytes of a log file; nullptr for every other file
  sqlite3_int64 pending_at;   // file offset of pending[0]
  bool commit_frame_started;  // the last write was the header of a commit frame
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<GatheredFile*>(f)->real; }

bool is_power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

// The second field of a frame header: the database size in pages after a commit, 0 on other frames.
bool header_marks_commit(const void* data) {
  const auto* b = static_cast<const unsigned char*>(data);
  return (b[4] | b[5] | b[6] | b[7]) != 0;
}

// The default layer takes less than 128 KiB per write call (it masks larger lengths), so a long run
// goes out in pieces.
constexpr std::size_t kWriteBytesMax = 124 * 1024;

int flush(GatheredFile* g) {
  if (g->pending == nullptr || g->pending->empty()) return SQLITE_OK;
  int rc = SQLITE_OK;
  for (std::size_t done = 0; done < g->pending->size() && rc == SQLITE_OK; done += kWriteBytesMax) {
    const std::size_t piece = std::min(kWriteBytesMax, g->pending->size() - done);
    rc = g->real->pMethods->xWrite(g->real, g->pending->data() + done, static_cast<int>(piece),
                                   g->pending_at + static_cast<sqlite3_int64>(done));
  }
  g->pending->clear();
  return rc;
}

int flush(sqlite3_file* f) { return flush(reinterpret_cast<GatheredFile*>(f)); }

int x_close(sqlite3_file* f) {
  auto* g = reinterpret_cast<GatheredFile*>(f);
  int rc = flush(g);
  delete g->pending;
  g->pending = nullptr;
  const int closed = g->real->pMethods ? g->real->pMethods->xClose(g->real) : SQLITE_OK;
  return rc != SQLITE_OK ? rc : closed;
}

int x_read(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xRead(real_of(f), data, amount, offset);
}

int write_through(GatheredFile* g, const void* data, int amount, sqlite3_int64 offset) {
  if (int rc = flush(g); rc != SQLITE_OK) return rc;
  return g->real->pMethods->xWrite(g->real, data, amount, offset);
}

// SQLite appends a frame as its header and then its page. Appends that continue the gathered run are
// kept; the run is written once the commit frame's page is in, before SQLite publishes that commit.
// Anything else (a rewrite of an earlier frame, a write of another shape) flushes the run and goes
// straight to the file.
int x_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  auto* g = reinterpret_cast<GatheredFile*>(f);
  if (g->pending == nullptr) return g->real->pMethods->xWrite(g->real, data, amount, offset);
  const bool header = amount == kFrameHeaderBytes && offset >= kLogHeaderBytes;
  const bool commit_header = header && header_marks_commit(data);
  const bool page = is_power_of_two(amount);
  const bool continues = !g->pending->empty() && offset == g->pending_at + sqlite3_int64(g->pending->size());
  const bool completes_commit = g->commit_frame_started && page;
  g->commit_frame_started = commit_header;
  if (!header && !page) return write_through(g, data, amount, offset);
  if (!continues) {
    if (int rc = flush(g); rc != SQLITE_OK) return rc;
    // A commit frame's header that does not continue the run is either a checksum rewrite, after
    // which no page follows, or a commit of one frame: it goes out now, and so does its page.
    if (commit_header) return g->real->pMethods->xWrite(g->real, data, amount, offset);
    g->pending_at = offset;
  }
  try {
    g->pending->append(static_cast<const char*>(data), static_cast<std::size_t>(amount));
  } catch (const std::bad_alloc&) {
    return write_through(g, data, amount, offset);
  }
  if (completes_commit || g->pending->size() >= kGatheredWalBytesMax) return flush(g);
  return SQLITE_OK;
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}

int x_sync(sqlite3_file* f, int flags) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}

int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}

int x_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int x_check_reserved_lock(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}

int x_file_control(sqlite3_file* f, int op, void* arg) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}

int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device_characteristics(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }

// Shared memory and memory mapping belong to the database file, which is never gathered.
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file* f, int delete_flag) { return real_of(f)->pMethods->xShmUnmap(real_of(f), delete_flag); }
int x_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), offset, amount, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), offset, page);
}

// Version 1 stops before the shared-memory methods; SQLite reads iVersion before calling them.
constexpr sqlite3_io_methods make_methods(int version) {
  return sqlite3_io_methods{version,
                            x_close,
                            x_read,
                            x_write,
                            x_truncate,
                            x_sync,
                            x_file_size,
                            x_lock,
                            x_unlock,
                            x_check_reserved_lock,
                            x_file_control,
                            x_sector_size,
                            x_device_characteristics,
                            x_shm_map,
                            x_shm_lock,
                            x_shm_barrier,
                            x_shm_unmap,
                            x_fetch,
                            x_unfetch};
}
const sqlite3_io_methods kMethods[3] = {make_methods(1), make_methods(2), make_methods(3)};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* g = reinterpret_cast<GatheredFile*>(f);
  g->real = reinterpret_cast<sqlite3_file*>(g + 1);
  g->pending = nullptr;
  g->pending_at = 0;
  g->commit_frame_started = false;
  const int rc = g_base->xOpen(g_base, name, g->real, flags, out_flags);
  const sqlite3_io_methods* real_methods = g->real->pMethods;
  if (real_methods == nullptr) {
    g->file.pMethods = nullptr;
    return rc;
  }
  const int version = real_methods->iVersion < 1 ? 1 : real_methods->iVersion > 3 ? 3 : real_methods->iVersion;
  g->file.pMethods = &kMethods[version - 1];
  if (rc == SQLITE_OK && (flags & SQLITE_OPEN_WAL) != 0) g->pending = new (std::nothrow) std::string();
  return rc;
}

// The rest of the layer is the default one's.
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_base->xDelete(g_base, name, sync_dir); }
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_base->xAccess(g_base, name, flags, out); }
int x_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return g_base->xFullPathname(g_base, name, size, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void x_dl_error(sqlite3_vfs*, int size, char* out) { g_base->xDlError(g_base, size, out); }
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return g_base->xDlSym(g_base, handle, symbol);
}
void x_dl_close(sqlite3_vfs*, void* handle) { g_base->xDlClose(g_base, handle); }
int x_randomness(sqlite3_vfs*, int size, char* out) { return g_base->xRandomness(g_base, size, out); }
int x_sleep(sqlite3_vfs*, int micros) { return g_base->xSleep(g_base, micros); }
int x_current_time(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int x_get_last_error(sqlite3_vfs*, int size, char* out) {
  return g_base->xGetLastError ? g_base->xGetLastError(g_base, size, out) : 0;
}
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return g_base->xCurrentTimeInt64(g_base, out); }

}  // namespace

const char* gathered_wal_vfs() {
  static const char* name = []() -> const char* {
    g_base = sqlite3_vfs_find(nullptr);
    if (g_base == nullptr || g_base->iVersion < 2) return nullptr;
    g_vfs = sqlite3_vfs{};
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = static_cast<int>(sizeof(GatheredFile)) + g_base->szOsFile;
    g_vfs.mxPathname = g_base->mxPathname;
    g_vfs.zName = "quorvane-gathered-wal";
    g_vfs.xOpen = x_open;
    g_vfs.xDelete = x_delete;
    g_vfs.xAccess = x_access;
    g_vfs.xFullPathname = x_full_pathname;
    g_vfs.xDlOpen = x_dl_open;
    g_vfs.xDlError = x_dl_error;
    g_vfs.xDlSym = x_dl_sym;
    g_vfs.xDlClose = x_dl_close;
    g_vfs.xRandomness = x_randomness;
    g_vfs.xSleep = x_sleep;
    g_vfs.xCurrentTime = x_current_time;
    g_vfs.xGetLastError = x_get_last_error;
    g_vfs.xCurrentTimeInt64 = x_current_time_int64;
    if (sqlite3_vfs_register(&g_vfs, /*makeDflt=*/0) != SQLITE_OK) return nullptr;
    return g_vfs.zName;
  }();
  return name;
}

}  // namespace storage
