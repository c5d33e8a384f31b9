/*
 * Keeps the service's account, device codes, devices, clips, monthly usage and page tokens in one
 * SQLite file. The constructor opens the file and brings its tables up to the current version;
 * after that each public method locks mutex_, runs its statements through Stmt and returns plain
 * values. Changes that must happen together go through a Transaction, which also holds off writers
 * in other processes. State changes that may happen only once are written as conditional updates
 * or deletes, and the number of changed rows tells whether this call was the one that made them.
 */
#include "vextrel_service/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>
#include <utility>

#include "vextrel_platform/path_text.h"

namespace vextrel::service {
namespace {

// Raising this needs one more entry in MIGRATIONS, which the static_assert below enforces.
constexpr int SCHEMA_VERSION = 2;
// How long one statement waits for another connection: SQLite's busy handler for a plain
// lock, then tries again every BUSY_PAUSE for the busy states that handler does not wait on.
constexpr int BUSY_TIMEOUT_MS = 10000;
// This is checked between tries, and one try may itself wait for BUSY_TIMEOUT_MS, so a step can
// take somewhat longer than 30 seconds.
constexpr std::chrono::seconds BUSY_WAIT{30};
constexpr std::chrono::milliseconds BUSY_PAUSE{20};

// These are the tables of version 1 and must stay so: a new database gets them first and then
// every migration. A column added here as well as in MIGRATIONS would make the ALTER TABLE fail on
// a new file. The CHECK on account allows a single row, and a NULL in devices.revoked marks a
// device still linked.
const char* const SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS account (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  login TEXT NOT NULL,
  layout TEXT NOT NULL,
  style TEXT NOT NULL,
  font TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS device_codes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  device_code_hash TEXT NOT NULL UNIQUE,
  user_code TEXT NOT NULL,
  name TEXT NOT NULL,
  state TEXT NOT NULL,
  created REAL NOT NULL,
  expires REAL NOT NULL,
  last_poll REAL NOT NULL,
  interval INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS device_codes_user_code ON device_codes (user_code);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  token_hash TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  created REAL NOT NULL,
  last_seen REAL NOT NULL,
  revoked REAL
);
CREATE TABLE IF NOT EXISTS clips (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  device_id TEXT NOT NULL,
  status TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  layout TEXT NOT NULL,
  style TEXT NOT NULL,
  font TEXT NOT NULL,
  source TEXT NOT NULL,
  keep_last INTEGER NOT NULL,
  bytes INTEGER NOT NULL,
  created REAL NOT NULL,
  updated REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS clips_status ON clips (status);
CREATE TABLE IF NOT EXISTS clip_outputs (
  clip_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  title TEXT NOT NULL,
  duration REAL NOT NULL,
  token TEXT NOT NULL UNIQUE,
  file TEXT NOT NULL,
  PRIMARY KEY (clip_id, position)
);
CREATE TABLE IF NOT EXISTS usage (
  month TEXT PRIMARY KEY,
  clips INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS page_tokens (
  token_hash TEXT PRIMARY KEY,
  expires REAL NOT NULL
);
)sql";

// Each version's changes to the one before it, applied in turn to an older database:
// version 2 keeps where the facecam sits on a clip's frame.
const char* const MIGRATIONS[] = {
    "ALTER TABLE clips ADD COLUMN facecam TEXT NOT NULL DEFAULT '';",
};
// Version 1 has no entry, so entry 0 leads from version 1 to 2.
static_assert(std::size(MIGRATIONS) == SCHEMA_VERSION - 1);

// One prepared statement; parameters are bound by position, never pasted into SQL.
class Stmt {
 public:
  // Only the first statement of `sql` is compiled; scripts of several statements go through
  // Store::exec.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
      throw StoreError(std::string("database: ") + sqlite3_errmsg(db));
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so a temporary string, such as the one the
    // const char* overload makes, may be gone before step(). Positions start at 1.
    check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Stmt& bind(int i, const char* v) { return bind(i, std::string(v)); }
  Stmt& bind(int i, double v) {
    check(sqlite3_bind_double(stmt_, i, v));
    return *this;
  }
  Stmt& bind(int i, std::int64_t v) {
    check(sqlite3_bind_int64(stmt_, i, v));
    return *this;
  }
  Stmt& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
  // SQLite integers are signed 64-bit, so the value is stored as such and read_clip casts it back.
  Stmt& bind(int i, std::uint64_t v) { return bind(i, static_cast<std::int64_t>(v)); }

  // True while a row is available. Outside a transaction, a statement that another
  // connection keeps from starting is tried again until BUSY_WAIT has passed: SQLite's busy
  // handler waits through a plain lock, but not through another process's recovery of the
  // log or a read snapshot that went stale before a write.
  bool step() {
    const auto give_up = std::chrono::steady_clock::now() + BUSY_WAIT;
    for (;;) {
      const int rc = sqlite3_step(stmt_);
      if (rc == SQLITE_ROW) {
        rows_ = true;
        return true;
      }
      if (rc == SQLITE_DONE) return false;
      // With extended codes on, the low byte is the basic code: a busy recovery is 261, and 261 &
      // 0xff is 5, SQLITE_BUSY. After a row was read, a retry would start over and return rows
      // twice. Inside a transaction a retry could not refresh a stale snapshot, so the error goes
      // up and the whole transaction is rolled back.
      if ((rc & 0xff) == SQLITE_BUSY && !rows_ && sqlite3_get_autocommit(db_) &&
          std::chrono::steady_clock::now() < give_up) {
        // Resetting lets the statement start again and keeps its bound values.
        sqlite3_reset(stmt_);
        std::this_thread::sleep_for(BUSY_PAUSE);
        continue;
      }
      throw StoreError(std::string("database: ") + sqlite3_errmsg(db_));
    }
  }
  void run() {
    while (step()) {
    }
  }

  std::string text(int col) const {
    // The text is asked for before its length, because sqlite3_column_bytes then counts the bytes
    // of that UTF-8 form. NULL reads as an empty string.
    auto p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  double real(int col) const { return sqlite3_column_double(stmt_, col); }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) throw StoreError(std::string("database: ") + sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool rows_ = false;  // a row was read: the statement holds its snapshot
};

// BEGIN IMMEDIATE … COMMIT, rolled back when left by an exception.
class Transaction {
 public:
  // IMMEDIATE takes the write lock at once, so what is read inside cannot be changed by another
  // connection before the writes. BEGIN runs while autocommit is still on, so step() may retry it.
  explicit Transaction(sqlite3* db) : db_(db) { Stmt(db, "BEGIN IMMEDIATE").run(); }
  ~Transaction() {
    // The result is ignored, since a destructor running during an exception must not throw
    // another. Leaving a method early with a plain return rolls back too.
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    Stmt(db_, "COMMIT").run();
    // Set only after COMMIT succeeded; if it throws, the destructor still rolls back.
    done_ = true;
  }

 private:
  sqlite3* db_;
  bool done_ = false;
};

// read_code reads these by position, so the order here and the indexes there must change together.
const char* const CODE_COLUMNS =
    "id, user_code, name, state, created, expires, last_poll, interval";

DeviceCode read_code(const Stmt& s) {
  DeviceCode c;
  c.id = s.integer(0);
  c.user_code = s.text(1);
  c.name = s.text(2);
  c.state = s.text(3);
  c.created = s.real(4);
  c.expires = s.real(5);
  c.last_poll = s.real(6);
  c.interval = static_cast<int>(s.integer(7));
  return c;
}

// The same holds for read_clip. The column facecam stands last here, at index 12.
const char* const CLIP_COLUMNS =
    "id, device_id, status, error, layout, style, font, source, keep_last, bytes, created, "
    "updated, facecam";

Clip read_clip(const Stmt& s) {
  Clip c;
  c.id = s.text(0);
  c.device_id = s.text(1);
  c.status = s.text(2);
  c.error = s.text(3);
  c.layout = s.text(4);
  c.style = s.text(5);
  c.font = s.text(6);
  c.source = s.text(7);
  c.keep_last = static_cast<int>(s.integer(8));
  c.bytes = static_cast<std::uint64_t>(s.integer(9));
  c.created = s.real(10);
  c.updated = s.real(11);
  c.facecam = s.text(12);
  return c;
}

}  // namespace

Store::Store(const std::filesystem::path& db_file) {
  int rc =
      sqlite3_open_v2(path_utf8(db_file).c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    // SQLite usually hands back a handle even when opening fails, and it must be closed; closing
    // null does nothing.
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreError("cannot open the database " + path_utf8(db_file) + ": " + message);
  }
  // A constructor that throws gets no destructor call, so the catch below closes the handle
  // itself. By then the Stmt and Transaction objects inside the try are gone, so no statement is
  // left open on it.
  try {
    sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
    sqlite3_extended_result_codes(db_, 1);
    // Settings of this connection alone.
    Stmt(db_, "PRAGMA synchronous = NORMAL").run();
    Stmt(db_, "PRAGMA foreign_keys = ON").run();
    // Other processes may have the file open, be writing, or be recovering its log: read
    // first, and write only what really changes. Each statement is done (and lets go of its
    // snapshot) before the next one starts.
    const auto schema_version = [this] {
      Stmt version(db_, "PRAGMA user_version");
      return version.step() ? static_cast<int>(version.integer(0)) : 0;
    };
    const auto check_version = [](int found) {
      if (found > SCHEMA_VERSION)
        throw StoreError("the database was written by a newer version of this service");
    };
    int found = schema_version();
    // This comes before the journal mode is touched, so a database from a newer version is refused
    // without being changed.
    check_version(found);
    const std::string mode = [this] {
      Stmt journal(db_, "PRAGMA journal_mode");
      return journal.step() ? journal.text(0) : std::string();
    }();
    // The journal mode is kept in the file and cannot be switched to WAL inside a transaction, so
    // this is done before the migration begins.
    if (mode != "wal") Stmt(db_, "PRAGMA journal_mode = WAL").run();
    if (found < SCHEMA_VERSION) {
      Transaction tx(db_);
      found = schema_version();  // another process may have brought it up to date meanwhile
      check_version(found);
      if (found < SCHEMA_VERSION) {
        // The tables of version 1, then every change since the version found.
        if (found < 1) exec(SCHEMA);
        // A new file has version 0: it gets SCHEMA, then v = 1 applies MIGRATIONS[0]. A file of
        // version 1 gets only that entry, and one of version 2 never comes here.
        for (int v = std::max(found, 1); v < SCHEMA_VERSION; ++v)
          exec(MIGRATIONS[static_cast<std::size_t>(v - 1)]);
        exec(("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION)).c_str());
      }
      tx.commit();
    }
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

Store::~Store() {
  sqlite3_close(db_);
}

// Runs a whole script, and takes no lock: the constructor calls it before other threads can reach
// the Store.
void Store::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "unknown error";
    // The message belongs to SQLite's allocator, so it is copied before it is freed here.
    sqlite3_free(error);
    throw StoreError("database: " + message);
  }
}

void Store::init_account(const Account& defaults, const std::string& login_override) {
  std::lock_guard lock(mutex_);
  // Once the row exists the insert is ignored, so choices saved by set_preferences survive a
  // restart.
  Stmt(db_, "INSERT OR IGNORE INTO account (id, login, layout, style, font) VALUES (1, ?, ?, ?, ?)")
      .bind(1, defaults.login)
      .bind(2, defaults.layout)
      .bind(3, defaults.style)
      .bind(4, defaults.font)
      .run();
  if (!login_override.empty())
    Stmt(db_, "UPDATE account SET login = ? WHERE id = 1").bind(1, login_override).run();
}

Account Store::account() {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "SELECT login, layout, style, font FROM account WHERE id = 1");
  if (!s.step()) throw StoreError("database: the account is missing");
  return Account{s.text(0), s.text(1), s.text(2), s.text(3)};
}

void Store::set_preferences(const std::string& layout, const std::string& style,
                            const std::string& font) {
  std::lock_guard lock(mutex_);
  Stmt(db_, "UPDATE account SET layout = ?, style = ?, font = ? WHERE id = 1")
      .bind(1, layout)
      .bind(2, style)
      .bind(3, font)
      .run();
}

void Store::add_device_code(const std::string& device_code_hash, const DeviceCode& code) {
  std::lock_guard lock(mutex_);
  Stmt(db_,
       "INSERT INTO device_codes (device_code_hash, user_code, name, state, created, expires, "
       "last_poll, interval) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
      .bind(1, device_code_hash)
      .bind(2, code.user_code)
      .bind(3, code.name)
      .bind(4, code.state)
      .bind(5, code.created)
      .bind(6, code.expires)
      .bind(7, code.last_poll)
      .bind(8, code.interval)
      .run();
}

std::optional<DeviceCode> Store::code_by_hash(const std::string& device_code_hash) {
  std::lock_guard lock(mutex_);
  Stmt s(db_,
         (std::string("SELECT ") + CODE_COLUMNS + " FROM device_codes WHERE device_code_hash = ?")
             .c_str());
  // The statement is declared after the lock, so it is finalized before the mutex is released; the
  // other readers rely on the same order.
  s.bind(1, device_code_hash);
  if (!s.step()) return std::nullopt;
  return read_code(s);
}

std::optional<DeviceCode> Store::code_by_user_code(const std::string& user_code) {
  std::lock_guard lock(mutex_);
  // The same user code may stand in several rows over time; the highest id is the newest.
  Stmt s(db_, (std::string("SELECT ") + CODE_COLUMNS +
               " FROM device_codes WHERE user_code = ? ORDER BY id DESC LIMIT 1")
                  .c_str());
  s.bind(1, user_code);
  if (!s.step()) return std::nullopt;
  return read_code(s);
}

// Tells whether a user code is still in use: not expired, and either waiting for an answer or
// approved but not yet redeemed. A code that expires exactly at `now` no longer counts.
bool Store::user_code_live(const std::string& user_code, double now) {
  std::lock_guard lock(mutex_);
  Stmt s(db_,
         "SELECT 1 FROM device_codes WHERE user_code = ? AND expires > ? AND state IN "
         "('pending', 'approved')");
  s.bind(1, user_code).bind(2, now);
  return s.step();
}

void Store::set_code_poll_time(std::int64_t id, double now) {
  std::lock_guard lock(mutex_);
  Stmt(db_, "UPDATE device_codes SET last_poll = ? WHERE id = ?").bind(1, now).bind(2, id).run();
}

bool Store::change_code_state(std::int64_t id, const std::string& from, const std::string& to) {
  std::lock_guard lock(mutex_);
  // The old state is part of the condition, so of two callers that both try to move a code out of
  // `from`, only one sees a changed row and gets true. An unknown id gives false as well.
  Stmt(db_, "UPDATE device_codes SET state = ? WHERE id = ? AND state = ?")
      .bind(1, to)
      .bind(2, id)
      .bind(3, from)
      .run();
  // The count belongs to the connection's last change, so it must be read before the mutex is
  // released.
  return sqlite3_changes(db_) == 1;
}

// Turns an approved code into a device exactly once. Marking the code used and inserting the
// device are one transaction: if the insert fails, the code is approved again and can still be
// redeemed.
bool Store::redeem_code(std::int64_t id, const Device& device, const std::string& token_hash) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  Stmt(db_, "UPDATE device_codes SET state = 'used' WHERE id = ? AND state = 'approved'")
      .bind(1, id)
      .run();
  if (sqlite3_changes(db_) != 1) return false;
  Stmt(db_, "INSERT INTO devices (id, token_hash, name, created, last_seen) VALUES (?, ?, ?, ?, ?)")
      .bind(1, device.id)
      .bind(2, token_hash)
      .bind(3, device.name)
      .bind(4, device.created)
      .bind(5, device.last_seen)
      .run();
  tx.commit();
  return true;
}

void Store::purge_codes(double expired_before) {
  std::lock_guard lock(mutex_);
  Stmt(db_, "DELETE FROM device_codes WHERE expires < ?").bind(1, expired_before).run();
}

// Returns the device with its token hash, so that the caller can compare the token. A revoked
// device looks the same as an unknown one.
std::optional<std::pair<Device, std::string>> Store::active_device(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  Stmt s(db_,
         "SELECT id, name, created, last_seen, token_hash FROM devices WHERE id = ? AND revoked "
         "IS NULL");
  s.bind(1, device_id);
  if (!s.step()) return std::nullopt;
  return std::make_pair(Device{s.text(0), s.text(1), s.real(2), s.real(3)}, s.text(4));
}

std::vector<Device> Store::devices() {
  std::lock_guard lock(mutex_);
  Stmt s(db_,
         "SELECT id, name, created, last_seen FROM devices WHERE revoked IS NULL ORDER BY "
         "created, id");
  std::vector<Device> out;
  while (s.step()) out.push_back(Device{s.text(0), s.text(1), s.real(2), s.real(3)});
  return out;
}

bool Store::revoke_device(const std::string& device_id, double now) {
  std::lock_guard lock(mutex_);
  // Only a device not yet revoked is changed, so the first revocation time stays and a second call
  // returns false.
  Stmt(db_, "UPDATE devices SET revoked = ? WHERE id = ? AND revoked IS NULL")
      .bind(1, now)
      .bind(2, device_id)
      .run();
  return sqlite3_changes(db_) == 1;
}

void Store::touch_device(const std::string& device_id, double now) {
  std::lock_guard lock(mutex_);
  Stmt(db_, "UPDATE devices SET last_seen = ? WHERE id = ?").bind(1, now).bind(2, device_id).run();
}

int Store::month_usage(const std::string& month) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "SELECT clips FROM usage WHERE month = ?");
  s.bind(1, month);
  // A month without a row has had no clips.
  return s.step() ? static_cast<int>(s.integer(0)) : 0;
}

// Counts a clip against its month and stores it, or does neither. The limit is checked under the
// write lock, so two processes cannot both take the last place. With a limit of 1000 and 999 used,
// the clip is stored and used_after becomes 1000; the next call finds 1000 >= 1000, stores nothing
// and returns false with used_after still 1000.
bool Store::add_clip(const Clip& clip, const std::string& month, int limit, int& used_after) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  int used = 0;
  {
    // The inner block ends this reading statement before the writes and the commit.
    Stmt s(db_, "SELECT clips FROM usage WHERE month = ?");
    s.bind(1, month);
    if (s.step()) used = static_cast<int>(s.integer(0));
  }
  if (used >= limit) {
    used_after = used;
    return false;
  }
  // The month's first clip creates the row with 1; later ones add to it.
  Stmt(db_,
       "INSERT INTO usage (month, clips) VALUES (?, 1) ON CONFLICT (month) DO UPDATE SET clips = "
       "clips + 1")
      .bind(1, month)
      .run();
  Stmt(db_,
       "INSERT INTO clips (id, device_id, status, error, layout, style, font, source, keep_last, "
       "bytes, created, updated, facecam) VALUES (?, ?, ?, '', ?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .bind(1, clip.id)
      .bind(2, clip.device_id)
      .bind(3, clip.status)
      .bind(4, clip.layout)
      .bind(5, clip.style)
      .bind(6, clip.font)
      .bind(7, clip.source)
      .bind(8, clip.keep_last)
      .bind(9, clip.bytes)
      .bind(10, clip.created)
      .bind(11, clip.updated)
      .bind(12, clip.facecam)
      .run();
  tx.commit();
  // Set only after the commit, so an exception leaves the caller's value as it was.
  used_after = used + 1;
  return true;
}

std::optional<Clip> Store::clip(const std::string& clip_id) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, (std::string("SELECT ") + CLIP_COLUMNS + " FROM clips WHERE id = ?").c_str());
  s.bind(1, clip_id);
  if (!s.step()) return std::nullopt;
  return read_clip(s);
}

std::vector<ClipOutput> Store::clip_outputs(const std::string& clip_id) {
  std::lock_guard lock(mutex_);
  Stmt s(db_,
         "SELECT position, title, duration, token, file FROM clip_outputs WHERE clip_id = ? "
         "ORDER BY position");
  s.bind(1, clip_id);
  std::vector<ClipOutput> out;
  while (s.step())
    out.push_back(
        ClipOutput{static_cast<int>(s.integer(0)), s.text(1), s.real(2), s.text(3), s.text(4)});
  return out;
}

// Gives the clip that was added first, by seq rather than by its clock time. Clips in 'processing'
// are included, so one whose work was cut short is picked up again. The status is not changed
// here; until set_clip_status or finish_clip moves it on, the same clip comes back.
std::optional<Clip> Store::next_clip_to_process() {
  std::lock_guard lock(mutex_);
  Stmt s(db_, (std::string("SELECT ") + CLIP_COLUMNS +
               " FROM clips WHERE status IN ('queued', 'processing') ORDER BY seq LIMIT 1")
                  .c_str());
  if (!s.step()) return std::nullopt;
  return read_clip(s);
}

std::vector<Clip> Store::clips_to_process() {
  std::lock_guard lock(mutex_);
  Stmt s(db_, (std::string("SELECT ") + CLIP_COLUMNS +
               " FROM clips WHERE status IN ('queued', 'processing') ORDER BY seq")
                  .c_str());
  std::vector<Clip> out;
  while (s.step()) out.push_back(read_clip(s));
  return out;
}

// Removes a clip's outputs and marks it failed in one step, so its download tokens stop matching
// at once. The clip's row stays and carries the error; files on disk are not touched here.
void Store::expire_clip(const std::string& clip_id, const std::string& error, double now) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  Stmt(db_, "DELETE FROM clip_outputs WHERE clip_id = ?").bind(1, clip_id).run();
  Stmt(db_, "UPDATE clips SET status = 'failed', error = ?, updated = ? WHERE id = ?")
      .bind(1, error)
      .bind(2, now)
      .bind(3, clip_id)
      .run();
  tx.commit();
}

void Store::set_clip_status(const std::string& clip_id, const std::string& status, double now) {
  std::lock_guard lock(mutex_);
  Stmt(db_, "UPDATE clips SET status = ?, updated = ? WHERE id = ?")
      .bind(1, status)
      .bind(2, now)
      .bind(3, clip_id)
      .run();
}

// Replaces the clip's outputs and sets its final status together, so a reader never sees 'done'
// with only some of the outputs.
void Store::finish_clip(const std::string& clip_id, const std::string& status,
                        const std::string& error, const std::vector<ClipOutput>& outputs,
                        double now) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  // Outputs of an earlier run are cleared first; their rows would clash with the new ones on
  // (clip_id, position).
  Stmt(db_, "DELETE FROM clip_outputs WHERE clip_id = ?").bind(1, clip_id).run();
  for (const auto& o : outputs)
    Stmt(db_,
         "INSERT INTO clip_outputs (clip_id, position, title, duration, token, file) VALUES (?, "
         "?, ?, ?, ?, ?)")
        .bind(1, clip_id)
        .bind(2, o.position)
        .bind(3, o.title)
        .bind(4, o.duration)
        .bind(5, o.token)
        .bind(6, o.file)
        .run();
  Stmt(db_, "UPDATE clips SET status = ?, error = ?, updated = ? WHERE id = ?")
      .bind(1, status)
      .bind(2, error)
      .bind(3, now)
      .bind(4, clip_id)
      .run();
  tx.commit();
}

std::optional<std::pair<std::string, ClipOutput>> Store::output_by_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  // The join leaves out clips in any state but 'done', so a token alone is not enough when its
  // clip has another status.
  Stmt s(db_,
         "SELECT o.clip_id, o.position, o.title, o.duration, o.token, o.file FROM clip_outputs o "
         "JOIN clips c ON c.id = o.clip_id WHERE o.token = ? AND c.status = 'done'");
  s.bind(1, token);
  if (!s.step()) return std::nullopt;
  return std::make_pair(s.text(0), ClipOutput{static_cast<int>(s.integer(1)), s.text(2), s.real(3),
                                              s.text(4), s.text(5)});
}

void Store::add_page_token(const std::string& token_hash, double now, double expires) {
  std::lock_guard lock(mutex_);
  // Each new token clears the expired ones, which keeps the table small without a separate
  // clean-up.
  Stmt(db_, "DELETE FROM page_tokens WHERE expires <= ?").bind(1, now).run();
  Stmt(db_, "INSERT INTO page_tokens (token_hash, expires) VALUES (?, ?)")
      .bind(1, token_hash)
      .bind(2, expires)
      .run();
}

bool Store::take_page_token(const std::string& token_hash, double now) {
  std::lock_guard lock(mutex_);
  // Looking the token up and using it up are one DELETE, so it works once even with two requests
  // at the same time. A token expiring at 100 is taken at 99.9 but not at 100, matching the `<=`
  // in add_page_token.
  Stmt(db_, "DELETE FROM page_tokens WHERE token_hash = ? AND expires > ?")
      .bind(1, token_hash)
      .bind(2, now)
      .run();
  return sqlite3_changes(db_) == 1;
}

}  // namespace vextrel::service
