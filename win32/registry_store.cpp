#include "win32/registry_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>
#include <new>

#include "win32/error.h"
#include "win32/registry.h"

namespace Win32Registry {

namespace {

// A writer waits this long for another process's transaction before the
// call answers ERROR_BUSY. Transactions are single calls, so a wait this
// long only happens when a process hangs inside SQLite.
constexpr int kBusyTimeoutMs = 10000;
// Marks a database as this store's ("KREG"); any other SQLite file at the
// path is reported as a damaged store rather than written into.
constexpr int kApplicationId = 0x4B524547;
constexpr int kSchemaVersion = 1;

constexpr const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER,"
    " name BLOB NOT NULL,"    // UTF-16 as created
    " folded BLOB NOT NULL,"  // case-folded UTF-16, big-endian: bytes sort as code units
    " depth INTEGER NOT NULL,"
    " written INTEGER NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keys_by_name ON keys(parent, folded);"
    "CREATE TABLE IF NOT EXISTS vals("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " key INTEGER NOT NULL,"
    " name BLOB NOT NULL,"
    " folded BLOB NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE(key, folded));"
    "CREATE INDEX IF NOT EXISTS vals_in_order ON vals(key, id);";

// Values enumerate by creation, which the unique index by name cannot
// serve: without this index every step would scan or sort all of a key's
// values. Stores made before it get it when first opened; its absence
// changes no answer, so a store that cannot be written goes on without it.
constexpr const char kValueOrderIndex[] =
    "CREATE INDEX IF NOT EXISTS vals_in_order ON vals(key, id)";

DWORD ErrorFromSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_CANTOPEN:
      return ERROR_CANTOPEN;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_IOERR:
      return ERROR_REGISTRY_IO_FAILED;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_ERROR:
    case SQLITE_SCHEMA:
    case SQLITE_FORMAT:
    case SQLITE_MISMATCH:
    case SQLITE_CONSTRAINT:
    case SQLITE_RANGE:
      return ERROR_BADDB;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

ULONGLONG Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  constexpr ULONGLONG kEpochDifference = 11644473600ull;  // 1601-01-01 to 1970-01-01, seconds
  return (static_cast<ULONGLONG>(ts.tv_sec) + kEpochDifference) * 10000000ull +
         static_cast<ULONGLONG>(ts.tv_nsec) / 100;
}

std::string FoldedBytes(const std::u16string& name) {
  std::u16string folded = FoldCase(name);
  std::string bytes;
  bytes.reserve(folded.size() * 2);
  for (char16_t c : folded) {
    bytes += static_cast<char>(c >> 8);
    bytes += static_cast<char>(c & 0xFF);
  }
  return bytes;
}

// A name's folded bytes as FoldedBytes gives them, for binding to one
// statement run: declared before the statement, it outlives the run. A short
// ASCII name, the common one, is folded in place: full case folding maps
// A-Z to a-z and leaves every other ASCII unit as it is.
class FoldedName {
 public:
  explicit FoldedName(std::u16string_view name) {
    char16_t any = 0;
    for (char16_t c : name) any |= c;
    if (any >= 0x80 || name.size() * 2 > sizeof inline_) {
      heap_ = FoldedBytes(std::u16string(name));
      data_ = heap_.data();
      size_ = heap_.size();
      return;
    }
    char* out = inline_;
    for (char16_t c : name) {
      *out++ = 0;
      *out++ = static_cast<char>(c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c);
    }
    data_ = inline_;
    size_ = name.size() * 2;
  }
  FoldedName(const FoldedName&) = delete;
  FoldedName& operator=(const FoldedName&) = delete;

  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  char inline_[128];
  std::string heap_;
  const char* data_ = nullptr;
  size_t size_ = 0;
};

// getpid() is a system call each time, and every operation asks whether the
// connection is still this process's. The answer is kept, and set afresh in
// the child of a fork before fork() returns there.
pid_t g_processId = 0;
void NoteForkedChild() { g_processId = getpid(); }
bool WatchForks() {
  g_processId = getpid();
  return pthread_atfork(nullptr, nullptr, NoteForkedChild) == 0;
}
pid_t ProcessId() {
  static const bool watching = WatchForks();
  return watching ? g_processId : getpid();
}

// The statements every call runs, prepared once per connection and kept.
enum Query {
  kCheckKey,
  kFindChild,
  kFindChildOf,
  kTouch,
  kDepth,
  kInsertKey,
  kHasChildren,
  kParent,
  kDeleteValues,
  kDeleteKey,
  kQueryValue,
  kSetValue,
  kDeleteValue,
  kEnumKeyAt,
  kEnumKeyAfter,
  kEnumValueAt,
  kEnumValueAfter,
  kQueryInfo,
  kTreeChildrenFrom,
  kTreeValuesFrom,
  kTreeValues,
  kTreeChildren,
  kQueries
};

// Statements that also answer whether their key exists read it in the same
// snapshot, so that a read through an open handle is one statement and
// needs no transaction.
constexpr const char* kQueryText[kQueries] = {
    "SELECT 1 FROM keys WHERE id = ?1",
    "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2",
    "SELECT k.id, c.id FROM keys k LEFT JOIN keys c ON c.parent = k.id AND c.folded = ?2"
    " WHERE k.id = ?1",
    "UPDATE keys SET written = ?2 WHERE id = ?1",
    "SELECT depth FROM keys WHERE id = ?1",
    "INSERT INTO keys(parent, name, folded, depth, written) VALUES(?1, ?2, ?3, ?4, ?5)",
    "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1",
    "SELECT parent FROM keys WHERE id = ?1",
    "DELETE FROM vals WHERE key = ?1",
    "DELETE FROM keys WHERE id = ?1",
    // The value when there is one; else a row of NULLs while the key exists,
    // and no row once it is gone. A value is deleted with its key, so a
    // value found answers for the key too, without a look at it.
    "SELECT name, type, data FROM vals WHERE key = ?1 AND folded = ?2"
    " UNION ALL SELECT NULL, NULL, NULL FROM keys WHERE id = ?1 LIMIT 1",
    // An existing value keeps the case of its name and its place in the
    // enumeration.
    "INSERT INTO vals(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data",
    "DELETE FROM vals WHERE key = ?1 AND folded = ?2",
    "SELECT k.id, c.name, c.written, c.folded FROM keys k"
    " LEFT JOIN (SELECT name, written, folded FROM keys WHERE parent = ?1"
    " ORDER BY folded LIMIT 1 OFFSET ?2) c WHERE k.id = ?1",
    "SELECT k.id, c.name, c.written, c.folded FROM keys k"
    " LEFT JOIN (SELECT name, written, folded FROM keys WHERE parent = ?1"
    " AND folded > ?2 ORDER BY folded LIMIT 1) c WHERE k.id = ?1",
    "SELECT k.id, v.name, v.type, v.data, v.id FROM keys k LEFT JOIN"
    " (SELECT id, name, type, data FROM vals WHERE key = ?1"
    " ORDER BY id LIMIT 1 OFFSET ?2) v WHERE k.id = ?1",
    "SELECT k.id, v.name, v.type, v.data, v.id FROM keys k LEFT JOIN"
    " (SELECT id, name, type, data FROM vals WHERE key = ?1"
    " AND id > ?2 ORDER BY id LIMIT 1) v WHERE k.id = ?1",
    // Names are UTF-16 blobs, so length() counts bytes: half of it is the
    // length in characters as callers size their buffers.
    "SELECT k.written,"
    " (SELECT count(*) FROM keys WHERE parent = k.id),"
    " (SELECT coalesce(max(length(name)), 0) FROM keys WHERE parent = k.id),"
    " (SELECT count(*) FROM vals WHERE key = k.id),"
    " (SELECT coalesce(max(length(name)), 0) FROM vals WHERE key = k.id),"
    " (SELECT coalesce(max(length(data)), 0) FROM vals WHERE key = k.id)"
    " FROM keys k WHERE k.id = ?1",
    // A tree walk reads a whole level at once: from one owner on, rows come
    // in the order of the indexes, owner by owner, sub-keys in enumeration
    // order and values in creation order, so that one pass serves every key
    // of the level and leaves cost nothing of their own.
    "SELECT parent, id, name FROM keys WHERE parent >= ?1 ORDER BY parent, folded",
    "SELECT key, name, type, data FROM vals WHERE key >= ?1 ORDER BY key, id",
    "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id",
    "SELECT id, name FROM keys WHERE parent = ?1 ORDER BY folded",
};

// One statement run: either prepared for this run only, or one of the
// connection's kept statements, which is reset and unbound afterwards. The
// first failure of prepare, bind or step is kept and answered by every later
// call.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : owned_(true) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  Statement(sqlite3* db, sqlite3_stmt** kept, Query query) {
    if (*kept == nullptr)
      rc_ = sqlite3_prepare_v3(db, kQueryText[query], -1, SQLITE_PREPARE_PERSISTENT, kept, nullptr);
    stmt_ = *kept;
  }
  ~Statement() {
    if (owned_) {
      sqlite3_finalize(stmt_);
    } else if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void Bind(int index, int64_t value) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, index, value);
  }
  void BindBlob(int index, const void* data, size_t size) {
    // A zero-length blob still needs a non-null pointer, or it binds NULL.
    // Copied: callers bind temporaries.
    static const char kEmpty = 0;
    if (rc_ == SQLITE_OK)
      rc_ = sqlite3_bind_blob64(stmt_, index, size ? data : &kEmpty, size, SQLITE_TRANSIENT);
  }
  void BindName(int index, const std::u16string& name) {
    BindBlob(index, name.data(), name.size() * sizeof(char16_t));
  }
  void BindBytes(int index, const std::string& bytes) {
    BindBlob(index, bytes.data(), bytes.size());
  }
  // Not copied: the name outlives the run (see FoldedName).
  void BindFolded(int index, const FoldedName& name) {
    static const char kEmpty = 0;
    if (rc_ == SQLITE_OK)
      rc_ = sqlite3_bind_blob64(stmt_, index, name.size() ? name.data() : &kEmpty, name.size(),
                                SQLITE_STATIC);
  }
  // SQLITE_ROW, SQLITE_DONE or the error.
  int Step() {
    if (rc_ != SQLITE_OK) return rc_;
    int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) rc_ = rc;
    return rc;
  }
  // ERROR_SUCCESS when the statement ran to its end.
  DWORD Run() {
    int rc = Step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? ERROR_SUCCESS : ErrorFromSqlite(rc);
  }
  DWORD Error() const { return ErrorFromSqlite(rc_); }

  int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }
  bool Null(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  // A stored name; false when the bytes cannot be UTF-16 or break the limit.
  bool NameFits(int column, size_t limit) {
    const int bytes = sqlite3_column_bytes(stmt_, column);
    return bytes >= 0 && bytes % 2 == 0 && static_cast<size_t>(bytes) / 2 <= limit;
  }
  bool Name(int column, size_t limit, std::u16string* out) {
    const void* p = sqlite3_column_blob(stmt_, column);
    int bytes = sqlite3_column_bytes(stmt_, column);
    if (bytes < 0 || bytes % 2 != 0 || static_cast<size_t>(bytes) / 2 > limit) return false;
    out->assign(static_cast<const char16_t*>(p) == nullptr ? u"" : static_cast<const char16_t*>(p),
                static_cast<size_t>(bytes) / 2);
    return true;
  }
  // A stored name as SQLite holds it, valid until the next step or reset.
  bool NameView(int column, size_t limit, const char16_t** name, size_t* length) {
    const void* p = sqlite3_column_blob(stmt_, column);
    const int bytes = sqlite3_column_bytes(stmt_, column);
    if (bytes < 0 || bytes % 2 != 0 || static_cast<size_t>(bytes) / 2 > limit) return false;
    *name = p == nullptr ? u"" : static_cast<const char16_t*>(p);
    *length = static_cast<size_t>(bytes) / 2;
    return true;
  }
  bool Data(int column, std::vector<BYTE>* out) {
    const BYTE* b = nullptr;
    size_t size = 0;
    if (!DataView(column, &b, &size)) return false;
    out->assign(b, b + size);
    return true;
  }
  // The bytes as SQLite holds them, valid until the next step or reset.
  bool DataView(int column, const BYTE** data, size_t* size) {
    const void* p = sqlite3_column_blob(stmt_, column);
    int bytes = sqlite3_column_bytes(stmt_, column);
    if (bytes < 0 || static_cast<size_t>(bytes) > REG_MAX_VALUE_DATA) return false;
    *data = static_cast<const BYTE*>(p);
    *size = *data == nullptr ? 0 : static_cast<size_t>(bytes);
    return true;
  }
  void Bytes(int column, std::string* out) {
    const char* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    const int bytes = sqlite3_column_bytes(stmt_, column);
    out->assign(p == nullptr ? "" : p, p == nullptr || bytes < 0 ? 0 : static_cast<size_t>(bytes));
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
  bool owned_ = false;
};

DWORD Exec(sqlite3* db, const char* sql) {
  return ErrorFromSqlite(sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

// Where an enumeration of one key stopped, so that the next index is found
// by seeking past that entry rather than by counting from the first. It
// holds while the store is as it was: its data version unchanged (any
// commit, by any connection, changes it) and nothing written through this
// connection.
struct EnumCursor {
  KeyId key = 0;
  DWORD index = 0;
  int64_t version = 0;
  uint64_t writes = 0;
  std::string folded;  // sub-keys: the entry's folded name
  int64_t id = 0;      // values: the entry's row
};

// Enumerations a thread may interleave (a tree walk keeps one per level it
// is in) before the oldest is forgotten.
constexpr size_t kCursors = 8;

// One thread's connection with its kept statements. A connection per thread
// lets readers run side by side, as WAL allows. Owned by the thread (closed
// when it ends) and listed for the exit handler, which closes those not in
// a call.
struct Connection {
  std::mutex inUse;  // held by the owning thread during a call; by the exit handler
  sqlite3* db = nullptr;
  std::string path;
  pid_t pid = 0;
  ino_t inode = 0;
  dev_t device = 0;
  bool schema = false;  // the tables exist
  uint64_t writes = 0;  // commits through this connection
  sqlite3_stmt* kept[kQueries] = {};
  EnumCursor keyCursors[kCursors];
  EnumCursor valueCursors[kCursors];
  size_t nextKeyCursor = 0;
  size_t nextValueCursor = 0;
};

// Every connection of the process, for the exit handler. Never destroyed:
// threads may still end while the process exits.
struct ConnectionList {
  std::mutex mutex;
  std::vector<Connection*> all;
};

ConnectionList* MakeConnectionList();

ConnectionList* g_connections = nullptr;  // made once; freed only at an unload
ConnectionList& Connections() {
  static ConnectionList* list = g_connections = MakeConnectionList();
  return *list;
}

// A fork while another thread registers its connection must not leave the
// child with the list locked by a thread it does not have.
ConnectionList* MakeConnectionList() {
  auto* list = new ConnectionList;
  pthread_atfork([] { Connections().mutex.lock(); }, [] { Connections().mutex.unlock(); },
                 [] { Connections().mutex.unlock(); });
  return list;
}

void ForgetCursors(Connection& c) {
  for (auto& cursor : c.keyCursors) cursor = EnumCursor{};
  for (auto& cursor : c.valueCursors) cursor = EnumCursor{};
}

// Closes the connection's database. A connection inherited across fork
// belongs to the parent: it is let go without touching SQLite.
void Drop(Connection& c) {
  if (c.db != nullptr && c.pid == ProcessId()) {
    for (auto*& stmt : c.kept) sqlite3_finalize(stmt);
    sqlite3_close_v2(c.db);
  }
  for (auto*& stmt : c.kept) stmt = nullptr;
  c.db = nullptr;
  c.schema = false;
  ForgetCursors(c);
}

// The thread's connection is found through a thread key whose destructor
// closes it when the thread ends: the last one of the last process folds the
// write-ahead log back into the database file. A key rather than a
// thread_local object, which would keep the library from being unloaded
// while any thread that once read the registry lives.
void ThreadEnded(void* connection) {
  auto* c = static_cast<Connection*>(connection);
  {
    ConnectionList& list = Connections();
    std::lock_guard<std::mutex> lock(list.mutex);
    std::erase(list.all, c);
  }
  Drop(*c);
  delete c;
}

pthread_key_t g_threadKey;
std::atomic<bool> g_haveThreadKey{pthread_key_create(&g_threadKey, ThreadEnded) == 0};

Connection& TheConnection() {
  if (!g_haveThreadKey) throw std::bad_alloc();
  if (void* mine = pthread_getspecific(g_threadKey)) return *static_cast<Connection*>(mine);
  auto made = std::make_unique<Connection>();
  ConnectionList& list = Connections();
  std::lock_guard<std::mutex> lock(list.mutex);
  if (pthread_setspecific(g_threadKey, made.get()) != 0) throw std::bad_alloc();
  list.all.push_back(made.get());
  return *made.release();
}

// At exit, and when the library is unloaded, the connections of threads
// still running are closed too, unless they are inside a call; those are
// left to the next process. Threads that end later find no key, so nothing
// calls into an unloaded library.
void CloseConnections(bool free) {
  ConnectionList& list = Connections();
  std::lock_guard<std::mutex> lock(list.mutex);
  std::erase_if(list.all, [free](Connection* c) {
    if (!c->inUse.try_lock()) return false;
    Drop(*c);
    c->inUse.unlock();
    if (free) delete c;
    return free;
  });
  if (g_haveThreadKey.exchange(false)) pthread_key_delete(g_threadKey);
}

// Also the library's own handler at an unload, after the destructor below
// has freed everything: then there is nothing left to close.
void CloseAtExit() {
  if (g_connections != nullptr) CloseConnections(false);
}

// At an unload no thread is inside the library any more (its code goes), so
// the connections are freed as well as closed: an unloaded library would
// leave them in the heap. At exit other threads may still hold theirs, so
// they are only closed. The exit is told apart as the library's start-up
// does: a handler registered at load sees exit() begin before this
// library's destructors run, and at an unload runs only after them.
bool g_processExiting = false;
void NoteProcessExit() { __atomic_store_n(&g_processExiting, true, __ATOMIC_RELEASE); }
__attribute__((constructor)) void WatchProcessExit() { std::atexit(&NoteProcessExit); }
void FreeDefaultPathAtUnload();
__attribute__((destructor)) void FreeConnectionsAtUnload() {
  if (__atomic_load_n(&g_processExiting, __ATOMIC_ACQUIRE)) return;
  if (g_connections == nullptr) return;
  CloseConnections(true);
  // A connection inside a call (none, at an unload) would keep the list.
  if (g_connections->all.empty()) {
    delete g_connections;
    g_connections = nullptr;
  }
  FreeDefaultPathAtUnload();
}

// How an operation needs the store: one statement read through an open
// handle (no transaction; the store the connection has is the one the
// handle was opened in), one statement read of a path (a store replaced
// meanwhile is followed), reading (a transaction; a missing store is
// empty), changing what exists (a missing store is empty too), or writing
// (the store is created).
enum class Need { kLook, kFind, kRead, kChange, kWrite };

DWORD MakeParentFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return ERROR_CANTOPEN;
  }
  return ERROR_SUCCESS;
}

// Holds an exclusive lock on the store's folder for as long as it lives, so
// that processes making or checking a store do it one at a time: the switch
// to the write-ahead log answers SQLITE_BUSY at once, without waiting, to a
// process that meets it halfway. The folder is locked, not the file: closing
// any descriptor of the database file would drop the locks SQLite holds on
// it for this process.
class SetupLock {
 public:
  explicit SetupLock(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0                ? std::string("/")
                                                           : path.substr(0, slash);
    fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = errno == ENOENT ? ERROR_SUCCESS : ERROR_CANTOPEN;
      return;
    }
    // Bounded like every other wait for another process.
    for (int waited = 0; flock(fd_, LOCK_EX | LOCK_NB) != 0; waited += kPollMs) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= kBusyTimeoutMs) {
        error_ = errno == EWOULDBLOCK ? ERROR_BUSY : ERROR_CANTOPEN;
        close(fd_);
        fd_ = -1;
        return;
      }
      usleep(kPollMs * 1000);
    }
  }
  ~SetupLock() {
    if (fd_ >= 0) close(fd_);  // also releases the lock
  }
  SetupLock(const SetupLock&) = delete;
  SetupLock& operator=(const SetupLock&) = delete;

  // A missing folder is no error: there is no store to make or check yet.
  DWORD Error() const { return error_; }

 private:
  static constexpr int kPollMs = 2;
  int fd_ = -1;
  DWORD error_ = ERROR_SUCCESS;
};

// Whether the file holds this store's tables; an empty file has none yet.
DWORD ReadSchemaState(sqlite3* db, bool* ready) {
  *ready = false;
  Statement app(db, "PRAGMA application_id");
  if (app.Step() != SQLITE_ROW) return app.Error() ? app.Error() : ERROR_BADDB;
  const int64_t id = app.Int(0);
  if (id == kApplicationId) {
    Statement version(db, "PRAGMA user_version");
    if (version.Step() != SQLITE_ROW) return version.Error() ? version.Error() : ERROR_BADDB;
    if (version.Int(0) != kSchemaVersion) return ERROR_BADDB;
    *ready = true;
    return ERROR_SUCCESS;
  }
  Statement tables(db, "SELECT count(*) FROM sqlite_master");
  if (tables.Step() != SQLITE_ROW) return tables.Error() ? tables.Error() : ERROR_BADDB;
  if (id != 0 || tables.Int(0) != 0) return ERROR_BADDB;
  return ERROR_SUCCESS;
}

bool HasValueOrderIndex(sqlite3* db) {
  Statement index(db, "SELECT 1 FROM sqlite_master WHERE name = 'vals_in_order'");
  return index.Step() != SQLITE_DONE;
}

DWORD InsertRoot(sqlite3* db, KeyId id, const std::u16string& name) {
  Statement s(db,
              "INSERT OR IGNORE INTO keys(id, parent, name, folded, depth, written)"
              " VALUES(?, NULL, ?, ?, 0, ?)");
  s.Bind(1, id);
  s.BindName(2, name);
  s.BindBytes(3, FoldedBytes(name));
  s.Bind(4, static_cast<int64_t>(Now()));
  return s.Run();
}

DWORD CreateSchema(sqlite3* db) {
  // Outside a transaction: the journal mode is kept in the file for every
  // later connection.
  DWORD e = Exec(db, "PRAGMA journal_mode=WAL");
  if (e != ERROR_SUCCESS) return e;
  if ((e = Exec(db, "BEGIN IMMEDIATE")) != ERROR_SUCCESS) return e;
  bool ready = false;
  // Another process may have made the tables while this one waited.
  e = ReadSchemaState(db, &ready);
  if (e == ERROR_SUCCESS && !ready) {
    e = Exec(db, kSchema);
    if (e == ERROR_SUCCESS) e = InsertRoot(db, kLocalMachine, u"HKEY_LOCAL_MACHINE");
    if (e == ERROR_SUCCESS) e = InsertRoot(db, kCurrentUser, u"HKEY_CURRENT_USER");
    if (e == ERROR_SUCCESS) {
      e = Exec(db, ("PRAGMA application_id=" + std::to_string(kApplicationId) +
                    "; PRAGMA user_version=" + std::to_string(kSchemaVersion))
                       .c_str());
    }
  }
  if (e != ERROR_SUCCESS) {
    Exec(db, "ROLLBACK");
    return e;
  }
  return Exec(db, "COMMIT");
}

const std::string& DefaultStorePath();

// SQLite's memory statistics take one process-wide mutex on every
// allocation, which serialises readers on separate connections; nothing
// here reads them. Only possible before SQLite starts: when another module
// of the process started it first, it stays as that module left it.
bool ConfigureSqlite() {
  if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK) return false;
  return sqlite3_initialize() == SQLITE_OK;
}

// The store's path as the connection should have it: $KESTHUB_REGISTRY is
// asked on every call (a cheap scan, and tests point it at a fresh file
// between cases); the default path is worked out once.
const char* WantedPath() {
  const char* own = std::getenv("KESTHUB_REGISTRY");
  if (own != nullptr && *own != 0) return own;
  return DefaultStorePath().c_str();
}

// Opens the connection as `need` asks. `db` stays null when there is no
// store (or no tables yet) and the operation does not create one.
DWORD Open(Connection& c, Need need) {
  const char* path = WantedPath();
  // A forked child must not touch the parent's connection, not even to close
  // it: it is left as it is and a fresh one is opened.
  if (c.db != nullptr && c.pid != ProcessId()) Drop(c);
  if (c.db != nullptr && c.path != path) Drop(c);
  if (*path == 0) return need == Need::kWrite ? ERROR_CANTOPEN : ERROR_SUCCESS;
  if (c.db != nullptr && need != Need::kLook) {
    // A store removed or replaced behind the connection (a user starting
    // afresh) is followed rather than written into unseen. Reads through an
    // open handle skip this check, which costs a system call: they keep
    // reading the store the handle was opened in.
    struct stat now {};
    if (stat(path, &now) != 0 || now.st_ino != c.inode || now.st_dev != c.device) Drop(c);
  }
  if (c.db == nullptr) {
    struct stat st {};
    const bool exists = stat(path, &st) == 0;
    if (!exists) {
      if (errno != ENOENT) return ERROR_CANTOPEN;
      if (need != Need::kWrite) return ERROR_SUCCESS;
      DWORD e = MakeParentFolders(path);
      if (e != ERROR_SUCCESS) return e;
      // The store holds account digests: only its user may read it. SQLite
      // gives its journal files the same mode.
      const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) return ERROR_CANTOPEN;
      if (fd >= 0) close(fd);
    }
    static const bool configured = ConfigureSqlite();
    (void)configured;
    // Each connection is used by its own thread only.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path, &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_close_v2(db);
      return rc == SQLITE_NOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_CANTOPEN;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    static const bool closesAtExit = std::atexit(CloseAtExit) == 0;
    (void)closesAtExit;
    struct stat opened {};
    if (stat(path, &opened) != 0) {
      sqlite3_close_v2(db);
      return ERROR_CANTOPEN;
    }
    c.db = db;
    c.path = path;
    c.pid = ProcessId();
    c.inode = opened.st_ino;
    c.device = opened.st_dev;
    c.schema = false;
    ForgetCursors(c);
    // WAL keeps every commit atomic with NORMAL; FULL would only add
    // durability of the last commits across a power loss.
    Exec(db, "PRAGMA synchronous=NORMAL");
  }
  if (!c.schema) {
    SetupLock setup(c.path);
    DWORD e = setup.Error();
    if (e != ERROR_SUCCESS) {
      Drop(c);
      return e;
    }
    bool ready = false;
    e = ReadSchemaState(c.db, &ready);
    if (e != ERROR_SUCCESS) {
      Drop(c);
      return e;
    }
    if (!ready) {
      if (need != Need::kWrite) {
        // Kept open: the tables may come with a later write.
        return ERROR_SUCCESS;
      }
      if ((e = CreateSchema(c.db)) != ERROR_SUCCESS) {
        Drop(c);
        return e;
      }
    }
    if (ready && !HasValueOrderIndex(c.db)) Exec(c.db, kValueOrderIndex);
    c.schema = true;
  }
  return ERROR_SUCCESS;
}

class Transaction {
 public:
  Transaction(sqlite3* db, bool write) : db_(db) {
    error_ = Exec(db, write ? "BEGIN IMMEDIATE" : "BEGIN");
    open_ = error_ == ERROR_SUCCESS;
  }
  ~Transaction() {
    if (open_) Exec(db_, "ROLLBACK");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  DWORD Error() const { return error_; }
  DWORD Commit() {
    DWORD e = Exec(db_, "COMMIT");
    if (e == ERROR_SUCCESS) open_ = false;
    return e;
  }

 private:
  sqlite3* db_;
  DWORD error_;
  bool open_;
};

// Runs `body(c)` on the thread's connection, as one transaction unless it is
// one statement, which SQLite runs as a transaction of its own.
// `c` is null when there is no store and the body answers as for an empty
// one.
template <typename Body>
DWORD Run(Need need, Body body) {
  try {
    Connection& c = TheConnection();
    std::lock_guard<std::mutex> lock(c.inUse);
    DWORD e = Open(c, need);
    if (e != ERROR_SUCCESS) return e;
    if (c.db == nullptr || !c.schema) return body(nullptr);
    if (need == Need::kLook || need == Need::kFind) return body(&c);
    Transaction t(c.db, need != Need::kRead);
    if (t.Error() != ERROR_SUCCESS) return t.Error();
    e = body(&c);
    if (e != ERROR_SUCCESS) return e;
    if ((e = t.Commit()) != ERROR_SUCCESS) return e;
    if (need != Need::kRead) ++c.writes;
    return ERROR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_REGISTRY_IO_FAILED;
  }
}

Statement Kept(Connection& c, Query query) { return Statement(c.db, &c.kept[query], query); }

bool IsRoot(KeyId id) { return id == kLocalMachine || id == kCurrentUser; }

DWORD CheckKey(Connection* c, KeyId id) {
  if (c == nullptr) return IsRoot(id) ? ERROR_SUCCESS : ERROR_KEY_DELETED;
  Statement s = Kept(*c, kCheckKey);
  s.Bind(1, id);
  int rc = s.Step();
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  return s.Error();
}

DWORD FindChild(Connection& c, KeyId parent, const std::u16string& name, KeyId* child) {
  const FoldedName folded(name);
  Statement s = Kept(c, kFindChild);
  s.Bind(1, parent);
  s.BindFolded(2, folded);
  int rc = s.Step();
  if (rc == SQLITE_ROW) {
    *child = s.Int(0);
    return ERROR_SUCCESS;
  }
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  return s.Error();
}

DWORD Touch(Connection& c, KeyId id) {
  Statement s = Kept(c, kTouch);
  s.Bind(1, id);
  s.Bind(2, static_cast<int64_t>(Now()));
  return s.Run();
}

DWORD FindPath(Connection* c, KeyId base, const KeyPath& path, KeyId* found) {
  DWORD e = CheckKey(c, base);
  if (e != ERROR_SUCCESS) return e;
  KeyId at = base;
  for (const auto& name : path) {
    if (c == nullptr) return ERROR_FILE_NOT_FOUND;
    if ((e = FindChild(*c, at, name, &at)) != ERROR_SUCCESS) return e;
  }
  *found = at;
  return ERROR_SUCCESS;
}

// A key id in the first column of a look: no row means the key is gone.
DWORD KeyRow(Statement& s, int rc) {
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  return s.Error();
}

// The cursor of `key` that ends just before `index`, when the store has not
// changed since it was left there; else a cursor to fill.
EnumCursor* FindCursor(EnumCursor (&cursors)[kCursors], size_t* next, KeyId key, DWORD index,
                       bool* resumes) {
  *resumes = false;
  for (auto& cursor : cursors) {
    if (cursor.key == key && cursor.index + 1 == index) {
      *resumes = true;
      return &cursor;
    }
  }
  EnumCursor* fresh = &cursors[*next];
  *next = (*next + 1) % kCursors;
  return fresh;
}

// The data version of the snapshot the connection reads in, asked while a
// statement of it is still open; -1 when SQLite cannot tell, which no
// cursor matches.
int64_t DataVersion(Connection& c) {
  unsigned int version = 0;
  if (sqlite3_file_control(c.db, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK)
    return -1;
  return version;
}

bool StoredType(int64_t type, DWORD* out) {
  if (type < 0 || type > 0xFFFFFFFFll) return false;
  *out = static_cast<DWORD>(type);
  return true;
}

}  // namespace

std::u16string FoldCase(const std::u16string& name) {
  if (name.empty()) return name;
  // Full folding may lengthen a name (U+00DF folds to "ss"); three units per
  // unit covers every expansion.
  std::u16string folded(name.size() * 3, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), name.data(),
                            static_cast<int32_t>(name.size()), U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status) || n < 0 || static_cast<size_t>(n) > folded.size()) return name;
  folded.resize(static_cast<size_t>(n));
  return folded;
}

namespace {

std::string WorkOutDefaultPath() {
  std::string base;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
      base = home;
    } else {
      passwd entry{};
      passwd* found = nullptr;
      char buffer[4096];
      if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr ||
          found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return std::string();
      base = found->pw_dir;
    }
    base += "/.config";
  }
  return base + "/kesthub/registry.db";
}

const std::string* g_defaultPath = nullptr;  // made once; freed only at an unload
const std::string& DefaultStorePath() {
  static const std::string* path = g_defaultPath = new std::string(WorkOutDefaultPath());
  return *path;
}

void FreeDefaultPathAtUnload() { delete g_defaultPath; }

}  // namespace

std::string StorePath() { return WantedPath(); }

namespace Store {

DWORD Find(KeyId base, const KeyPath& path, KeyId* found) {
  if (path.size() != 1)
    return Run(Need::kRead, [&](Connection* c) { return FindPath(c, base, path, found); });
  // One level, the common open: one statement answers for the key and its
  // child.
  return Run(Need::kFind, [&](Connection* c) -> DWORD {
    if (c == nullptr) return FindPath(c, base, path, found);
    const FoldedName folded(path[0]);
    Statement s = Kept(*c, kFindChildOf);
    s.Bind(1, base);
    s.BindFolded(2, folded);
    DWORD e = KeyRow(s, s.Step());
    if (e != ERROR_SUCCESS) return e;
    if (s.Null(1)) return ERROR_FILE_NOT_FOUND;
    *found = s.Int(1);
    return ERROR_SUCCESS;
  });
}

DWORD Create(KeyId base, const KeyPath& path, KeyId* found, bool* created) {
  *created = false;
  return Run(Need::kWrite, [&](Connection* c) -> DWORD {
    if (c == nullptr) return ERROR_CANTOPEN;
    DWORD e = CheckKey(c, base);
    if (e != ERROR_SUCCESS) return e;
    KeyId at = base;
    bool made = false;
    for (const auto& name : path) {
      KeyId child = 0;
      e = FindChild(*c, at, name, &child);
      if (e == ERROR_FILE_NOT_FOUND) {
        Statement depth = Kept(*c, kDepth);
        depth.Bind(1, at);
        if (depth.Step() != SQLITE_ROW) return depth.Error() ? depth.Error() : ERROR_BADDB;
        const int64_t level = depth.Int(0) + 1;
        if (level > static_cast<int64_t>(REG_MAX_KEY_DEPTH)) return ERROR_INVALID_PARAMETER;
        Statement insert = Kept(*c, kInsertKey);
        insert.Bind(1, at);
        insert.BindName(2, name);
        insert.BindBytes(3, FoldedBytes(name));
        insert.Bind(4, level);
        insert.Bind(5, static_cast<int64_t>(Now()));
        if ((e = insert.Run()) != ERROR_SUCCESS) return e;
        child = sqlite3_last_insert_rowid(c->db);
        if ((e = Touch(*c, at)) != ERROR_SUCCESS) return e;
        made = true;
      } else if (e != ERROR_SUCCESS) {
        return e;
      } else {
        made = false;
      }
      at = child;
    }
    *found = at;
    *created = made;
    return ERROR_SUCCESS;
  });
}

DWORD Delete(KeyId base, const KeyPath& path) {
  return Run(Need::kChange, [&](Connection* c) -> DWORD {
    KeyId target = 0;
    DWORD e = FindPath(c, base, path, &target);
    if (e != ERROR_SUCCESS) return e;
    // A root stays, whoever asks: deleting it would empty the whole hive.
    if (IsRoot(target)) return ERROR_ACCESS_DENIED;
    if (c == nullptr) return ERROR_FILE_NOT_FOUND;
    Statement children = Kept(*c, kHasChildren);
    children.Bind(1, target);
    int rc = children.Step();
    if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
    if (rc != SQLITE_DONE) return children.Error();
    Statement parent = Kept(*c, kParent);
    parent.Bind(1, target);
    if (parent.Step() != SQLITE_ROW) return parent.Error() ? parent.Error() : ERROR_BADDB;
    const KeyId above = parent.Int(0);
    Statement values = Kept(*c, kDeleteValues);
    values.Bind(1, target);
    if ((e = values.Run()) != ERROR_SUCCESS) return e;
    Statement key = Kept(*c, kDeleteKey);
    key.Bind(1, target);
    if ((e = key.Run()) != ERROR_SUCCESS) return e;
    return Touch(*c, above);
  });
}

DWORD ReadValue(KeyId key, std::u16string_view name, ValueReader take, void* context) {
  return Run(Need::kLook, [&](Connection* c) -> DWORD {
    if (c == nullptr) return IsRoot(key) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    const FoldedName folded(name);
    Statement s = Kept(*c, kQueryValue);
    s.Bind(1, key);
    s.BindFolded(2, folded);
    DWORD e = KeyRow(s, s.Step());
    if (e != ERROR_SUCCESS) return e;
    if (s.Null(1)) return ERROR_FILE_NOT_FOUND;
    DWORD type = 0;
    const BYTE* data = nullptr;
    size_t size = 0;
    if (!StoredType(s.Int(1), &type) || !s.NameFits(0, REG_MAX_VALUE_NAME) ||
        !s.DataView(2, &data, &size))
      return ERROR_BADDB;
    return take(context, type, data, size);
  });
}


DWORD SetValue(KeyId key, const std::u16string& name, DWORD type, const BYTE* data, size_t size) {
  return Run(Need::kWrite, [&](Connection* c) -> DWORD {
    if (c == nullptr) return ERROR_CANTOPEN;
    DWORD e = CheckKey(c, key);
    if (e != ERROR_SUCCESS) return e;
    const FoldedName folded(name);
    Statement s = Kept(*c, kSetValue);
    s.Bind(1, key);
    s.BindName(2, name);
    s.BindFolded(3, folded);
    s.Bind(4, type);
    s.BindBlob(5, data, size);
    if ((e = s.Run()) != ERROR_SUCCESS) return e;
    return Touch(*c, key);
  });
}

DWORD DeleteValue(KeyId key, const std::u16string& name) {
  return Run(Need::kChange, [&](Connection* c) -> DWORD {
    DWORD e = CheckKey(c, key);
    if (e != ERROR_SUCCESS) return e;
    if (c == nullptr) return ERROR_FILE_NOT_FOUND;
    const FoldedName folded(name);
    Statement s = Kept(*c, kDeleteValue);
    s.Bind(1, key);
    s.BindFolded(2, folded);
    if ((e = s.Run()) != ERROR_SUCCESS) return e;
    if (sqlite3_changes(c->db) == 0) return ERROR_FILE_NOT_FOUND;
    return Touch(*c, key);
  });
}

// An enumeration that goes on from where it stopped seeks past the last
// entry it gave (keyset paging), so walking n entries costs n seeks rather
// than n^2/2 steps. The seek is believed only when the data version of its
// snapshot shows that nothing was committed meanwhile: otherwise the index
// is counted afresh, so that an entry deleted or added before it moves the
// later ones as callers expect.
DWORD EnumKey(KeyId key, DWORD index, std::u16string* name, ULONGLONG* lastWrite) {
  return Run(Need::kLook, [&](Connection* c) -> DWORD {
    if (c == nullptr) return IsRoot(key) ? ERROR_NO_MORE_ITEMS : ERROR_KEY_DELETED;
    bool resumes = false;
    EnumCursor* cursor =
        FindCursor(c->keyCursors, &c->nextKeyCursor, key, index, &resumes);
    if (resumes && cursor->writes == c->writes) {
      Statement s = Kept(*c, kEnumKeyAfter);
      s.Bind(1, key);
      s.BindBytes(2, cursor->folded);
      DWORD e = KeyRow(s, s.Step());
      if (e != ERROR_SUCCESS) return e;
      if (DataVersion(*c) == cursor->version) {
        if (s.Null(1)) return ERROR_NO_MORE_ITEMS;
        if (!s.Name(1, REG_MAX_KEY_NAME, name)) return ERROR_BADDB;
        *lastWrite = static_cast<ULONGLONG>(s.Int(2));
        s.Bytes(3, &cursor->folded);
        cursor->index = index;
        return ERROR_SUCCESS;
      }
    }
    Statement s = Kept(*c, kEnumKeyAt);
    s.Bind(1, key);
    s.Bind(2, index);
    DWORD e = KeyRow(s, s.Step());
    if (e != ERROR_SUCCESS) return e;
    if (s.Null(1)) return ERROR_NO_MORE_ITEMS;
    if (!s.Name(1, REG_MAX_KEY_NAME, name)) return ERROR_BADDB;
    *lastWrite = static_cast<ULONGLONG>(s.Int(2));
    *cursor = EnumCursor{key, index, DataVersion(*c), c->writes, std::string(), 0};
    s.Bytes(3, &cursor->folded);
    return ERROR_SUCCESS;
  });
}

DWORD EnumValue(KeyId key, DWORD index, StoredValue* value) {
  return Run(Need::kLook, [&](Connection* c) -> DWORD {
    if (c == nullptr) return IsRoot(key) ? ERROR_NO_MORE_ITEMS : ERROR_KEY_DELETED;
    bool resumes = false;
    EnumCursor* cursor =
        FindCursor(c->valueCursors, &c->nextValueCursor, key, index, &resumes);
    const bool seeks = resumes && cursor->writes == c->writes;
    Statement after = Kept(*c, kEnumValueAfter);
    Statement at = Kept(*c, kEnumValueAt);
    Statement* s = &after;
    if (seeks) {
      after.Bind(1, key);
      after.Bind(2, cursor->id);
      DWORD e = KeyRow(after, after.Step());
      if (e != ERROR_SUCCESS) return e;
    }
    if (!seeks || DataVersion(*c) != cursor->version) {
      s = &at;
      at.Bind(1, key);
      at.Bind(2, index);
      DWORD e = KeyRow(at, at.Step());
      if (e != ERROR_SUCCESS) return e;
    }
    if (s->Null(1)) return ERROR_NO_MORE_ITEMS;
    if (!StoredType(s->Int(2), &value->type) || !s->Name(1, REG_MAX_VALUE_NAME, &value->name) ||
        !s->Data(3, &value->data))
      return ERROR_BADDB;
    *cursor = EnumCursor{key, index, DataVersion(*c), c->writes, std::string(), s->Int(4)};
    return ERROR_SUCCESS;
  });
}

DWORD QueryInfo(KeyId key, KeyInfo* info) {
  *info = KeyInfo{};
  return Run(Need::kLook, [&](Connection* c) -> DWORD {
    DWORD e = CheckKey(c, key);
    if (e != ERROR_SUCCESS || c == nullptr) return e;
    Statement s = Kept(*c, kQueryInfo);
    s.Bind(1, key);
    if ((e = KeyRow(s, s.Step())) != ERROR_SUCCESS) return e;
    const int64_t counts[] = {s.Int(1), s.Int(2) / 2, s.Int(3), s.Int(4) / 2, s.Int(5)};
    for (int64_t n : counts) {
      if (n < 0 || n > 0xFFFFFFFFll) return ERROR_BADDB;
    }
    info->subKeys = static_cast<DWORD>(counts[0]);
    info->maxSubKeyLength = static_cast<DWORD>(counts[1]);
    info->values = static_cast<DWORD>(counts[2]);
    info->maxValueNameLength = static_cast<DWORD>(counts[3]);
    info->maxValueLength = static_cast<DWORD>(counts[4]);
    info->lastWrite = static_cast<ULONGLONG>(s.Int(0));
    return ERROR_SUCCESS;
  });
}

namespace {

// Rows of a level read that belong to no key of the level are stepped over
// while they are few; past this many in a row, the next key of the level is
// sought in the index instead, so that a level scattered among unrelated
// keys costs one seek per key at worst.
constexpr int kStraysBeforeSeek = 8;

// Steps the kept statement `query`, whose first column is the owning key and
// which answers from ?1 on in that column's order, over the rows owned by the
// keys in `ids` (ascending, distinct), handing each to `take` with the index
// of its owner in `ids`.
template <typename Take>
DWORD ReadOwnedRows(Connection& c, Query query, const std::vector<KeyId>& ids, Take take) {
  size_t i = 0;
  while (i < ids.size()) {
    Statement s = Kept(c, query);
    s.Bind(1, ids[i]);
    int rc;
    int strays = 0;
    bool seek = false;
    while ((rc = s.Step()) == SQLITE_ROW) {
      const KeyId owner = s.Int(0);
      while (i < ids.size() && ids[i] < owner) ++i;
      if (i == ids.size()) break;
      if (ids[i] == owner) {
        strays = 0;
        const DWORD e = take(s, i);
        if (e != ERROR_SUCCESS) return e;
      } else if (++strays > kStraysBeforeSeek) {
        seek = true;
        break;
      }
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return s.Error();
    if (!seek) break;
  }
  return ERROR_SUCCESS;
}

bool ReadTreeValue(Statement& v, int first, std::vector<StoredValue>* values) {
  StoredValue value;
  if (!StoredType(v.Int(first + 1), &value.type) ||
      !v.Name(first, REG_MAX_VALUE_NAME, &value.name) || !v.Data(first + 2, &value.data))
    return false;
  values->push_back(std::move(value));
  return true;
}

}  // namespace

// The tree is read level by level, each level in one pass down the index of
// (parent, folded name) and one down the values' index, all in one read
// transaction; the keys are then put in order in memory: a parent before its
// children, siblings in enumeration order. The depth bound also ends the
// walk in a damaged store whose parents make a cycle.
DWORD ReadTree(KeyId key, Tree* tree) {
  tree->paths.clear();
  tree->keys.clear();
  return Run(Need::kRead, [&](Connection* c) -> DWORD {
    DWORD e = CheckKey(c, key);
    if (e != ERROR_SUCCESS) return e;
    if (c == nullptr) {
      tree->paths.push_back(u'\0');
      tree->keys.push_back(TreeKey{});
      return ERROR_SUCCESS;
    }
    // Kept small, as a large tree has many: names back to back in one
    // buffer, ids beside the nodes, and a key's children as a range, since a
    // level's rows come owner by owner.
    struct Node {
      size_t name;  // into `names`
      size_t nameLength;
      size_t firstChild;  // into `nodes`, the children in enumeration order
      size_t children;
      std::vector<StoredValue> values;
    };
    // Without the values' order index a pass over the values would sort the
    // rest of the table; such a store is read a key at a time.
    const bool valuesInOrder = HasValueOrderIndex(c->db);
    std::u16string names;
    std::vector<Node> nodes;
    std::vector<KeyId> nodeIds;
    nodes.push_back(Node{0, 0, 0, 0, {}});
    nodeIds.push_back(key);
    std::vector<std::pair<KeyId, size_t>> level;
    std::vector<KeyId> ids;
    size_t begin = 0;
    for (size_t depth = 0; begin < nodes.size(); ++depth) {
      const size_t end = nodes.size();
      level.clear();
      for (size_t n = begin; n < end; ++n) level.emplace_back(nodeIds[n], n);
      // Keys made in name order, the common case, come out sorted already.
      if (!std::is_sorted(level.begin(), level.end())) std::sort(level.begin(), level.end());
      ids.clear();
      for (const auto& entry : level) ids.push_back(entry.first);
      // A level of one key, such as the top, is read by the key itself:
      // no owner column to read and no rows of other keys to step over.
      const bool single = ids.size() == 1;
      if (valuesInOrder && !single) {
        e = ReadOwnedRows(*c, kTreeValuesFrom, ids, [&](Statement& v, size_t i) -> DWORD {
          return ReadTreeValue(v, 1, &nodes[level[i].second].values) ? ERROR_SUCCESS
                                                                     : ERROR_BADDB;
        });
      } else {
        for (size_t i = 0; i < ids.size() && e == ERROR_SUCCESS; ++i) {
          Statement v = Kept(*c, kTreeValues);
          v.Bind(1, ids[i]);
          int rc;
          while ((rc = v.Step()) == SQLITE_ROW)
            if (!ReadTreeValue(v, 0, &nodes[level[i].second].values)) return ERROR_BADDB;
          if (rc != SQLITE_DONE) e = v.Error();
        }
      }
      if (e != ERROR_SUCCESS) return e;
      // A child's id and name in columns `first` and `first` + 1.
      const auto addChild = [&](Statement& k, int first, size_t i) -> DWORD {
        const char16_t* name = nullptr;
        size_t length = 0;
        if (!k.NameView(first + 1, REG_MAX_KEY_NAME, &name, &length)) return ERROR_BADDB;
        Node& parent = nodes[level[i].second];
        if (parent.children == 0) {
          parent.firstChild = nodes.size();
        } else if (parent.firstChild + parent.children != nodes.size()) {
          return ERROR_BADDB;  // rows of one owner apart: not as the index gives them
        }
        ++parent.children;
        const size_t at = names.size();
        names.append(name, length);
        nodeIds.push_back(k.Int(first));
        nodes.push_back(Node{at, length, 0, 0, {}});
        return ERROR_SUCCESS;
      };
      if (depth < REG_MAX_KEY_DEPTH && single) {
        Statement k = Kept(*c, kTreeChildren);
        k.Bind(1, ids[0]);
        int rc;
        while ((rc = k.Step()) == SQLITE_ROW) {
          if ((e = addChild(k, 0, 0)) != ERROR_SUCCESS) return e;
        }
        if (rc != SQLITE_DONE) return k.Error();
      } else if (depth < REG_MAX_KEY_DEPTH) {
        e = ReadOwnedRows(*c, kTreeChildrenFrom, ids,
                          [&](Statement& k, size_t i) { return addChild(k, 1, i); });
        if (e != ERROR_SUCCESS) return e;
      }
      begin = end;
    }
    // Depth first; each key's path is built from its parent's, already out.
    // The paths' total length is known first, so the buffer is made once.
    struct Out {
      size_t node;
      size_t parent;  // index into `tree->keys`, or npos for the top
    };
    constexpr size_t kTop = static_cast<size_t>(-1);
    std::vector<size_t> pathLength(nodes.size(), 0);
    size_t total = 1;
    for (size_t n = 0; n < nodes.size(); ++n) {
      for (size_t child = nodes[n].firstChild; child < nodes[n].firstChild + nodes[n].children;
           ++child) {
        pathLength[child] = (n == 0 ? 0 : pathLength[n] + 1) + nodes[child].nameLength;
        total += pathLength[child] + 1;
      }
    }
    tree->paths.resize(total);
    tree->keys.reserve(nodes.size());
    char16_t* const paths = tree->paths.data();
    size_t end = 0;
    std::vector<Out> stack{Out{0, kTop}};
    while (!stack.empty()) {
      const Out next = stack.back();
      stack.pop_back();
      Node& node = nodes[next.node];
      const size_t at = tree->keys.size();
      tree->keys.push_back(TreeKey{end, std::move(node.values)});
      if (next.parent != kTop) {
        if (next.parent != 0) {
          const size_t above = tree->keys[next.parent].path;
          const size_t length = pathLength[next.node] - 1 - node.nameLength;
          std::memcpy(paths + end, paths + above, length * sizeof(char16_t));
          end += length;
          paths[end++] = u'\\';
        }
        // Names are short: copied here rather than by a call.
        const char16_t* name = names.data() + node.name;
        for (size_t i = 0; i < node.nameLength; ++i) paths[end++] = name[i];
      }
      paths[end++] = u'\0';
      for (size_t child = node.firstChild + node.children; child-- > node.firstChild;)
        stack.push_back(Out{child, at});
    }
    return ERROR_SUCCESS;
  });
}

}  // namespace Store

}  // namespace Win32Registry
