/*
 * Keeps the update history in an SQLite database. Opening makes the files private first, then
 * connects, switches to WAL and migrates the layout, and refuses a layout newer than the program
 * knows. Rows are then added, completed by id and read back newest first, each time through a
 * short-lived Statement that turns SQLite errors into HistoryError. The connection is the state
 * they share; the store owns it and closes it.
 */
#include "history/history_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "config/unique_fd.hpp"
#include "config/user_folders.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* database_name = "history.sqlite";
// The files SQLite keeps beside the database in WAL mode; it makes them with the database's mode.
constexpr std::array<const char*, 2> companion_suffixes{"-wal", "-shm"};
constexpr const char* folder_subject = "The folder of the update history";
constexpr const char* file_subject = "The update history";
constexpr const char* not_file_text = "{} {} is not a file";
constexpr const char* cannot_open_text = "The update history {} cannot be opened: {}";
constexpr const char* cannot_write_text = "The update history cannot be written: {}";
constexpr const char* newer_schema_text =
    "The update history {} was written by a newer program (layout {}, this program knows {})";

// Each step takes the database from the version before it to its own (the first from an empty
// file). The steps only ever grow; a database is migrated by the steps past its version.
constexpr std::array<const char*, HistoryStore::schema_version> migration_steps{
    // 1: the first layout, a row per file written.
    "CREATE TABLE updates ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " time TEXT NOT NULL,"
    " program TEXT NOT NULL,"
    " model TEXT NOT NULL DEFAULT '',"
    " device TEXT NOT NULL DEFAULT '',"
    " component TEXT NOT NULL DEFAULT '',"
    " version_before TEXT NOT NULL DEFAULT '',"
    " version_chosen TEXT NOT NULL DEFAULT '',"
    " file TEXT NOT NULL DEFAULT '',"
    " md5 TEXT NOT NULL DEFAULT '',"
    " outcome TEXT NOT NULL,"
    " error TEXT NOT NULL DEFAULT '',"
    " duration_ms INTEGER NOT NULL DEFAULT 0);",
    // 2: the SHA-256 next to the MD5, and the rows by time.
    "ALTER TABLE updates ADD COLUMN sha256 TEXT NOT NULL DEFAULT '';"
    "CREATE INDEX updates_by_time ON updates (time);",
};

// The order is the one newest() reads by number, from id at 0 to duration_ms at 13. It need not
// follow the table: sha256 is read at 10 although its column was added last.
constexpr const char* columns =
    "id, time, program, model, device, component, version_before, version_chosen, file, md5, sha256, outcome, "
    "error, duration_ms";

// Owns one prepared statement for its lifetime. Parameters are numbered from 1, result columns
// from 0. When preparing fails the constructor throws and no destructor runs, but SQLite has then
// left the handle null, so nothing leaks.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : m_db(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr) != SQLITE_OK) fail();
  }
  ~Statement() { sqlite3_finalize(m_statement); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may go before step()
    // runs.
    if (sqlite3_bind_text(m_statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK) {
      fail();
    }
    return *this;
  }
  Statement& bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(m_statement, index, value) != SQLITE_OK) fail();
    return *this;
  }
  // True while a row is there to read.
  bool step() {
    const int result = sqlite3_step(m_statement);
    if (result == SQLITE_ROW) return true;
    if (result != SQLITE_DONE) fail();
    return false;
  }
  std::string text(int column) const {
    // The pointer is valid only until the next step, hence the copy. An SQL NULL reads as an empty
    // text.
    const auto* value = sqlite3_column_text(m_statement, column);
    return value == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(value));
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(m_statement, column); }

 private:
  [[noreturn]] void fail() const { throw HistoryError(fmt::format(cannot_write_text, sqlite3_errmsg(m_db))); }

  sqlite3* m_db;
  sqlite3_stmt* m_statement = nullptr;
};

// Unlike Statement, this runs several statements separated by semicolons, which a migration step
// may hold.
void execute(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // The message belongs to SQLite's allocator, so it is copied before it is freed.
    const std::string text = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw HistoryError(fmt::format(cannot_write_text, text));
  }
}

[[noreturn]] void refuse(const char* format, const fs::path& file) {
  throw HistoryError(fmt::format(fmt::runtime(format), file_subject, file.string()));
}

// Makes the database file with mode 0600 when it is missing, and narrows the database and its
// companions to 0600 when they are wider (made by a version that left them readable by all): they
// are the user's own files in the user's private folder. A link, a file of another user or
// something other than a file is refused.
void make_files_private(int folder, const fs::path& file) {
  const std::string name = file.filename().string();
  // One pass more than there are suffixes: 0 is the database itself, 1 its "-wal" and 2 its
  // "-shm".
  for (std::size_t i = 0; i <= companion_suffixes.size(); ++i) {
    const bool database = i == 0;
    const std::string entry = database ? name : name + companion_suffixes[i - 1];
    const int create = database ? O_CREAT : 0;
    // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps a FIFO of that name from
    // blocking the open. The checks below use the descriptor, so they concern the very file that
    // was opened, even if the name is changed meanwhile.
    const UniqueFd fd(::openat(folder, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | create, 0600));
    const fs::path path = file.parent_path() / entry;
    if (!fd) {
      // SQLite makes the companions when it needs them, so a missing one is normal.
      if (errno == ENOENT && !database) continue;
      if (errno == ELOOP) refuse(private_folder_text::is_link, path);
      throw HistoryError(fmt::format(cannot_open_text, path.string(), std::strerror(errno)));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) refuse(not_file_text, path);
    if (info.st_uid != ::geteuid()) refuse(private_folder_text::foreign_owner, path);
    // Any bit for group or others counts: 0644 & 0077 is 0044, so the mode is narrowed, while 0600
    // gives 0 and is left alone.
    if ((info.st_mode & 0077) != 0 && ::fchmod(fd.get(), 0600) != 0) refuse(private_folder_text::foreign_owner, path);
  }
}

}  // namespace

std::optional<fs::path> default_history_file() {
  auto folder = user_folder("XDG_DATA_HOME", fs::path(".local") / "share");
  if (!folder) return std::nullopt;
  return *folder / database_name;
}

std::string history_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 give "2024-03". The fixed width in
  // UTC makes the order of the texts the order of the times, which the index on time relies on.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

void HistoryStore::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

HistoryStore::HistoryStore(const fs::path& file) {
  try {
    const fs::path absolute = fs::absolute(file);
    // Has to come before SQLite opens the database: a new file then already exists, empty and with
    // mode 0600, and the companions take over that mode. The opened folder is a temporary that
    // lives until the end of this statement, so its descriptor stays valid during the call.
    make_files_private(open_private_folder(absolute.parent_path(), folder_subject).get(), absolute);
  } catch (const HistoryError&) {
    throw;
  } catch (const std::runtime_error& error) {
    // Failures of the folder or of fs::absolute become HistoryError too, so callers meet one type.
    throw HistoryError(error.what());
  }
  sqlite3* db = nullptr;
  // With SQLITE_OPEN_NOMUTEX the connection has no lock of its own, so two threads must not use
  // one store at the same time.
  const int opened = sqlite3_open_v2(
      file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  // SQLite usually gives a handle even when opening fails; it is taken over before the check so
  // that it gets closed. It is null only when memory ran out, and the message then comes from the
  // result code.
  m_db.reset(db);
  if (opened != SQLITE_OK) {
    throw HistoryError(fmt::format(cannot_open_text, file.string(), db ? sqlite3_errmsg(db) : sqlite3_errstr(opened)));
  }
  // Set before the first statement, so that WAL mode and the migration wait for another process's
  // lock instead of failing at once.
  sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
  try {
    execute(db, "PRAGMA journal_mode = WAL;");
    migrate();
  } catch (const HistoryError& e) {
    throw HistoryError(fmt::format(cannot_open_text, file.string(), e.what()));
  }
  // migrate() leaves a higher version untouched, so it is still there to be refused here.
  if (version() > schema_version) {
    throw HistoryError(fmt::format(newer_schema_text, file.string(), version(), schema_version));
  }
}

HistoryStore::~HistoryStore() = default;

// A new database reports 0, which is also the index of the first migration step.
int HistoryStore::version() const {
  Statement query(m_db.get(), "PRAGMA user_version;");
  query.step();
  return static_cast<int>(query.integer(0));
}

void HistoryStore::migrate() {
  // Checked without a lock, so opening an up-to-date database needs no write transaction.
  if (version() >= schema_version) return;
  // One process migrates; the others wait for it and then find nothing to do.
  execute(m_db.get(), "BEGIN IMMEDIATE;");
  try {
    // The version is read again under the lock, since another process may have migrated during the
    // wait. A database at version 1 starts with migration_steps[1] and so skips the CREATE TABLE.
    for (int step = version(); step < schema_version; ++step) execute(m_db.get(), migration_steps[step]);
    execute(m_db.get(), fmt::format("PRAGMA user_version = {};", schema_version).c_str());
    execute(m_db.get(), "COMMIT;");
  } catch (...) {
    // Called directly rather than through execute(), so a failing rollback cannot replace the
    // error being rethrown.
    sqlite3_exec(m_db.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
    throw;
  }
}

// The entry's own id is ignored; the database assigns one, and AUTOINCREMENT never gives the id of
// a deleted row again.
std::int64_t HistoryStore::add(const HistoryEntry& e) {
  Statement insert(m_db.get(),
                   "INSERT INTO updates (time, program, model, device, component, version_before, version_chosen, "
                   "file, md5, sha256, outcome, error, duration_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
  insert.bind(1, e.time).bind(2, e.program).bind(3, e.model).bind(4, e.device).bind(5, e.component);
  insert.bind(6, e.version_before).bind(7, e.version_chosen).bind(8, e.file).bind(9, e.md5).bind(10, e.sha256);
  insert.bind(11, e.outcome).bind(12, e.error).bind(13, e.duration_ms);
  insert.step();
  return sqlite3_last_insert_rowid(m_db.get());
}

// An id that matches no row changes nothing and raises no error.
void HistoryStore::complete(std::int64_t id, const std::string& outcome, const std::string& error,
                            std::int64_t duration_ms) {
  Statement update(m_db.get(), "UPDATE updates SET outcome = ?, error = ?, duration_ms = ? WHERE id = ?;");
  update.bind(1, outcome).bind(2, error).bind(3, duration_ms).bind(4, id);
  update.step();
}

// Leaves duration_ms as complete() wrote it.
void HistoryStore::set_outcome(std::int64_t id, const std::string& outcome, const std::string& error) {
  Statement update(m_db.get(), "UPDATE updates SET outcome = ?, error = ? WHERE id = ?;");
  update.bind(1, outcome).bind(2, error).bind(3, id);
  update.step();
}

std::vector<HistoryEntry> HistoryStore::newest(std::optional<std::size_t> limit) const {
  // Sorted by id, the order of insertion, so a clock set back does not reorder the rows.
  const std::string sql = fmt::format("SELECT {} FROM updates ORDER BY id DESC LIMIT ?;", columns);
  Statement query(m_db.get(), sql.c_str());
  // SQLite takes a negative LIMIT as no limit; a limit of 0 gives no rows.
  query.bind(1, limit ? static_cast<std::int64_t>(*limit) : std::int64_t{-1});
  std::vector<HistoryEntry> rows;
  while (query.step()) {
    HistoryEntry e;
    e.id = query.integer(0);
    e.time = query.text(1);
    e.program = query.text(2);
    e.model = query.text(3);
    e.device = query.text(4);
    e.component = query.text(5);
    e.version_before = query.text(6);
    e.version_chosen = query.text(7);
    e.file = query.text(8);
    e.md5 = query.text(9);
    e.sha256 = query.text(10);
    e.outcome = query.text(11);
    e.error = query.text(12);
    e.duration_ms = query.integer(13);
    rows.push_back(std::move(e));
  }
  return rows;
}
