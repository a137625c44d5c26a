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

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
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
    " UNIQUE(key, folded));";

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

// One prepared statement; the first failure of prepare, bind or step is kept
// and answered by every later call.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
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
  bool Name(int column, size_t limit, std::u16string* out) {
    const void* p = sqlite3_column_blob(stmt_, column);
    int bytes = sqlite3_column_bytes(stmt_, column);
    if (bytes < 0 || bytes % 2 != 0 || static_cast<size_t>(bytes) / 2 > limit) return false;
    out->assign(static_cast<const char16_t*>(p) == nullptr ? u"" : static_cast<const char16_t*>(p),
                static_cast<size_t>(bytes) / 2);
    return true;
  }
  bool Data(int column, std::vector<BYTE>* out) {
    const void* p = sqlite3_column_blob(stmt_, column);
    int bytes = sqlite3_column_bytes(stmt_, column);
    if (bytes < 0 || static_cast<size_t>(bytes) > REG_MAX_VALUE_DATA) return false;
    const BYTE* b = static_cast<const BYTE*>(p);
    out->assign(b, b + (b == nullptr ? 0 : bytes));
    return true;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

DWORD Exec(sqlite3* db, const char* sql) {
  return ErrorFromSqlite(sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

// The process's connection. Never destroyed: callers may still reach the
// registry from other threads and exit handlers while the process ends.
struct Connection {
  std::mutex mutex;
  sqlite3* db = nullptr;
  std::string path;
  pid_t pid = 0;
  ino_t inode = 0;
  dev_t device = 0;
  bool schema = false;  // the tables exist
};

Connection* MakeConnection();

Connection& TheConnection() {
  static Connection* connection = MakeConnection();
  return *connection;
}

// A fork while another thread is inside a call must not leave the child
// with the lock held by a thread it does not have.
Connection* MakeConnection() {
  auto* c = new Connection;
  pthread_atfork([] { TheConnection().mutex.lock(); }, [] { TheConnection().mutex.unlock(); },
                 [] { TheConnection().mutex.unlock(); });
  return c;
}

// At exit the connection is closed, so that the last process to leave folds
// the write-ahead log back into the database file. A call still running on
// another thread keeps it open; it is then left to the next process.
void CloseAtExit() {
  Connection& c = TheConnection();
  if (!c.mutex.try_lock()) return;
  if (c.db != nullptr && c.pid == getpid()) sqlite3_close_v2(c.db);
  c.db = nullptr;
  c.schema = false;
  c.mutex.unlock();
}

void Drop(Connection& c) {
  if (c.db != nullptr) sqlite3_close_v2(c.db);
  c.db = nullptr;
  c.schema = false;
}

// How an operation needs the store: reading (a missing store is empty),
// changing what exists (a missing store is empty too), or writing (the
// store is created).
enum class Need { kRead, kChange, kWrite };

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

// Answers ERROR_SUCCESS with `*out` null when there is no store (or no
// tables yet) and the operation does not create one.
DWORD Open(Connection& c, Need need, sqlite3** out) {
  *out = nullptr;
  const std::string path = StorePath();
  if (path.empty()) return need == Need::kWrite ? ERROR_CANTOPEN : ERROR_SUCCESS;
  // A forked child must not touch the parent's connection, not even to close
  // it: it is left as it is and a fresh one is opened.
  if (c.db != nullptr && c.pid != getpid()) {
    c.db = nullptr;
    c.schema = false;
  }
  if (c.db != nullptr && c.path != path) Drop(c);
  if (c.db != nullptr) {
    // A store removed or replaced behind the connection (a user starting
    // afresh) is followed rather than written into unseen.
    struct stat now {};
    if (stat(path.c_str(), &now) != 0 || now.st_ino != c.inode || now.st_dev != c.device) Drop(c);
  }
  if (c.db == nullptr) {
    struct stat st {};
    const bool exists = stat(path.c_str(), &st) == 0;
    if (!exists) {
      if (errno != ENOENT) return ERROR_CANTOPEN;
      if (need != Need::kWrite) return ERROR_SUCCESS;
      DWORD e = MakeParentFolders(path);
      if (e != ERROR_SUCCESS) return e;
      // The store holds account digests: only its user may read it. SQLite
      // gives its journal files the same mode.
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) return ERROR_CANTOPEN;
      if (fd >= 0) close(fd);
    }
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_close_v2(db);
      return rc == SQLITE_NOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_CANTOPEN;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    static const bool closesAtExit = std::atexit(CloseAtExit) == 0;
    (void)closesAtExit;
    struct stat opened {};
    if (stat(path.c_str(), &opened) != 0) {
      sqlite3_close_v2(db);
      return ERROR_CANTOPEN;
    }
    c.db = db;
    c.path = path;
    c.pid = getpid();
    c.inode = opened.st_ino;
    c.device = opened.st_dev;
    c.schema = false;
    // WAL keeps every commit atomic with NORMAL; FULL would only add
    // durability of the last commits across a power loss.
    Exec(db, "PRAGMA synchronous=NORMAL");
  }
  if (!c.schema) {
    SetupLock setup(path);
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
      if (need != Need::kWrite) return ERROR_SUCCESS;
      if ((e = CreateSchema(c.db)) != ERROR_SUCCESS) {
        Drop(c);
        return e;
      }
    }
    c.schema = true;
  }
  *out = c.db;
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

// Runs `body(db)` as one transaction; db is null when there is no store and
// the body answers as for an empty one.
template <typename Body>
DWORD Run(Need need, Body body) {
  try {
    Connection& c = TheConnection();
    std::lock_guard<std::mutex> lock(c.mutex);
    sqlite3* db = nullptr;
    DWORD e = Open(c, need, &db);
    if (e != ERROR_SUCCESS) return e;
    if (db == nullptr) return body(nullptr);
    Transaction t(db, need != Need::kRead);
    if (t.Error() != ERROR_SUCCESS) return t.Error();
    e = body(db);
    if (e != ERROR_SUCCESS) return e;
    return t.Commit();
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_REGISTRY_IO_FAILED;
  }
}

bool IsRoot(KeyId id) { return id == kLocalMachine || id == kCurrentUser; }

DWORD CheckKey(sqlite3* db, KeyId id) {
  if (db == nullptr) return IsRoot(id) ? ERROR_SUCCESS : ERROR_KEY_DELETED;
  Statement s(db, "SELECT 1 FROM keys WHERE id = ?");
  s.Bind(1, id);
  int rc = s.Step();
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  return s.Error();
}

DWORD FindChild(sqlite3* db, KeyId parent, const std::u16string& name, KeyId* child) {
  Statement s(db, "SELECT id FROM keys WHERE parent = ? AND folded = ?");
  s.Bind(1, parent);
  s.BindBytes(2, FoldedBytes(name));
  int rc = s.Step();
  if (rc == SQLITE_ROW) {
    *child = s.Int(0);
    return ERROR_SUCCESS;
  }
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  return s.Error();
}

DWORD Touch(sqlite3* db, KeyId id) {
  Statement s(db, "UPDATE keys SET written = ? WHERE id = ?");
  s.Bind(1, static_cast<int64_t>(Now()));
  s.Bind(2, id);
  return s.Run();
}

DWORD FindPath(sqlite3* db, KeyId base, const KeyPath& path, KeyId* found) {
  DWORD e = CheckKey(db, base);
  if (e != ERROR_SUCCESS) return e;
  KeyId at = base;
  for (const auto& name : path) {
    if (db == nullptr) return ERROR_FILE_NOT_FOUND;
    if ((e = FindChild(db, at, name, &at)) != ERROR_SUCCESS) return e;
  }
  *found = at;
  return ERROR_SUCCESS;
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

std::string StorePath() {
  const char* own = std::getenv("KESTHUB_REGISTRY");
  if (own != nullptr && *own != 0) return own;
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

namespace Store {

DWORD Find(KeyId base, const KeyPath& path, KeyId* found) {
  return Run(Need::kRead, [&](sqlite3* db) { return FindPath(db, base, path, found); });
}

DWORD Create(KeyId base, const KeyPath& path, KeyId* found, bool* created) {
  *created = false;
  return Run(Need::kWrite, [&](sqlite3* db) -> DWORD {
    DWORD e = CheckKey(db, base);
    if (e != ERROR_SUCCESS) return e;
    KeyId at = base;
    bool made = false;
    for (const auto& name : path) {
      KeyId child = 0;
      e = FindChild(db, at, name, &child);
      if (e == ERROR_FILE_NOT_FOUND) {
        Statement depth(db, "SELECT depth FROM keys WHERE id = ?");
        depth.Bind(1, at);
        if (depth.Step() != SQLITE_ROW) return depth.Error() ? depth.Error() : ERROR_BADDB;
        const int64_t level = depth.Int(0) + 1;
        if (level > static_cast<int64_t>(REG_MAX_KEY_DEPTH)) return ERROR_INVALID_PARAMETER;
        Statement insert(db,
                         "INSERT INTO keys(parent, name, folded, depth, written)"
                         " VALUES(?, ?, ?, ?, ?)");
        insert.Bind(1, at);
        insert.BindName(2, name);
        insert.BindBytes(3, FoldedBytes(name));
        insert.Bind(4, level);
        insert.Bind(5, static_cast<int64_t>(Now()));
        if ((e = insert.Run()) != ERROR_SUCCESS) return e;
        child = sqlite3_last_insert_rowid(db);
        if ((e = Touch(db, at)) != ERROR_SUCCESS) return e;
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
  return Run(Need::kChange, [&](sqlite3* db) -> DWORD {
    KeyId target = 0;
    DWORD e = FindPath(db, base, path, &target);
    if (e != ERROR_SUCCESS) return e;
    // A root stays, whoever asks: deleting it would empty the whole hive.
    if (IsRoot(target)) return ERROR_ACCESS_DENIED;
    Statement children(db, "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
    children.Bind(1, target);
    int rc = children.Step();
    if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
    if (rc != SQLITE_DONE) return children.Error();
    Statement parent(db, "SELECT parent FROM keys WHERE id = ?");
    parent.Bind(1, target);
    if (parent.Step() != SQLITE_ROW) return parent.Error() ? parent.Error() : ERROR_BADDB;
    const KeyId above = parent.Int(0);
    Statement values(db, "DELETE FROM vals WHERE key = ?");
    values.Bind(1, target);
    if ((e = values.Run()) != ERROR_SUCCESS) return e;
    Statement key(db, "DELETE FROM keys WHERE id = ?");
    key.Bind(1, target);
    if ((e = key.Run()) != ERROR_SUCCESS) return e;
    return Touch(db, above);
  });
}

DWORD QueryValue(KeyId key, const std::u16string& name, StoredValue* value) {
  return Run(Need::kRead, [&](sqlite3* db) -> DWORD {
    DWORD e = CheckKey(db, key);
    if (e != ERROR_SUCCESS) return e;
    if (db == nullptr) return ERROR_FILE_NOT_FOUND;
    Statement s(db, "SELECT name, type, data FROM vals WHERE key = ? AND folded = ?");
    s.Bind(1, key);
    s.BindBytes(2, FoldedBytes(name));
    int rc = s.Step();
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return s.Error();
    const int64_t type = s.Int(1);
    if (type < 0 || type > 0xFFFFFFFFll || !s.Name(0, REG_MAX_VALUE_NAME, &value->name) ||
        !s.Data(2, &value->data))
      return ERROR_BADDB;
    value->type = static_cast<DWORD>(type);
    return ERROR_SUCCESS;
  });
}

DWORD SetValue(KeyId key, const std::u16string& name, DWORD type, const BYTE* data, size_t size) {
  return Run(Need::kWrite, [&](sqlite3* db) -> DWORD {
    DWORD e = CheckKey(db, key);
    if (e != ERROR_SUCCESS) return e;
    // An existing value keeps the case of its name and its place in the
    // enumeration.
    Statement s(db,
                "INSERT INTO vals(key, name, folded, type, data) VALUES(?, ?, ?, ?, ?)"
                " ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type,"
                " data = excluded.data");
    s.Bind(1, key);
    s.BindName(2, name);
    s.BindBytes(3, FoldedBytes(name));
    s.Bind(4, type);
    s.BindBlob(5, data, size);
    if ((e = s.Run()) != ERROR_SUCCESS) return e;
    return Touch(db, key);
  });
}

DWORD DeleteValue(KeyId key, const std::u16string& name) {
  return Run(Need::kChange, [&](sqlite3* db) -> DWORD {
    DWORD e = CheckKey(db, key);
    if (e != ERROR_SUCCESS) return e;
    if (db == nullptr) return ERROR_FILE_NOT_FOUND;
    Statement s(db, "DELETE FROM vals WHERE key = ? AND folded = ?");
    s.Bind(1, key);
    s.BindBytes(2, FoldedBytes(name));
    if ((e = s.Run()) != ERROR_SUCCESS) return e;
    if (sqlite3_changes(db) == 0) return ERROR_FILE_NOT_FOUND;
    return Touch(db, key);
  });
}

DWORD EnumKey(KeyId key, DWORD index, std::u16string* name, ULONGLONG* lastWrite) {
  return Run(Need::kRead, [&](sqlite3* db) -> DWORD {
    DWORD e = CheckKey(db, key);
    if (e != ERROR_SUCCESS) return e;
    if (db == nullptr) return ERROR_NO_MORE_ITEMS;
    Statement s(db,
                "SELECT name, written FROM keys WHERE parent = ? ORDER BY folded"
                " LIMIT 1 OFFSET ?");
    s.Bind(1, key);
    s.Bind(2, index);
    int rc = s.Step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return s.Error();
    if (!s.Name(0, REG_MAX_KEY_NAME, name)) return ERROR_BADDB;
    *lastWrite = static_cast<ULONGLONG>(s.Int(1));
    return ERROR_SUCCESS;
  });
}

DWORD EnumValue(KeyId key, DWORD index, StoredValue* value) {
  return Run(Need::kRead, [&](sqlite3* db) -> DWORD {
    DWORD e = CheckKey(db, key);
    if (e != ERROR_SUCCESS) return e;
    if (db == nullptr) return ERROR_NO_MORE_ITEMS;
    Statement s(db, "SELECT name, type, data FROM vals WHERE key = ? ORDER BY id LIMIT 1 OFFSET ?");
    s.Bind(1, key);
    s.Bind(2, index);
    int rc = s.Step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return s.Error();
    const int64_t type = s.Int(1);
    if (type < 0 || type > 0xFFFFFFFFll || !s.Name(0, REG_MAX_VALUE_NAME, &value->name) ||
        !s.Data(2, &value->data))
      return ERROR_BADDB;
    value->type = static_cast<DWORD>(type);
    return ERROR_SUCCESS;
  });
}

DWORD QueryInfo(KeyId key, KeyInfo* info) {
  *info = KeyInfo{};
  return Run(Need::kRead, [&](sqlite3* db) -> DWORD {
    DWORD e = CheckKey(db, key);
    if (e != ERROR_SUCCESS) return e;
    if (db == nullptr) return ERROR_SUCCESS;
    // Names are UTF-16 blobs, so length() counts bytes: half of it is the
    // length in characters as callers size their buffers.
    Statement keys(db,
                   "SELECT count(*), coalesce(max(length(name)), 0) FROM keys WHERE parent = ?");
    keys.Bind(1, key);
    if (keys.Step() != SQLITE_ROW) return keys.Error() ? keys.Error() : ERROR_BADDB;
    Statement values(db,
                     "SELECT count(*), coalesce(max(length(name)), 0),"
                     " coalesce(max(length(data)), 0) FROM vals WHERE key = ?");
    values.Bind(1, key);
    if (values.Step() != SQLITE_ROW) return values.Error() ? values.Error() : ERROR_BADDB;
    Statement written(db, "SELECT written FROM keys WHERE id = ?");
    written.Bind(1, key);
    if (written.Step() != SQLITE_ROW) return written.Error() ? written.Error() : ERROR_BADDB;
    const int64_t counts[] = {keys.Int(0), keys.Int(1) / 2, values.Int(0), values.Int(1) / 2,
                              values.Int(2)};
    for (int64_t n : counts) {
      if (n < 0 || n > 0xFFFFFFFFll) return ERROR_BADDB;
    }
    info->subKeys = static_cast<DWORD>(counts[0]);
    info->maxSubKeyLength = static_cast<DWORD>(counts[1]);
    info->values = static_cast<DWORD>(counts[2]);
    info->maxValueNameLength = static_cast<DWORD>(counts[3]);
    info->maxValueLength = static_cast<DWORD>(counts[4]);
    info->lastWrite = static_cast<ULONGLONG>(written.Int(0));
    return ERROR_SUCCESS;
  });
}

}  // namespace Store

}  // namespace Win32Registry
