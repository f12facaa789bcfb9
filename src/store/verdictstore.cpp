#include "store/verdictstore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <type_traits>
#include <variant>

#include "common/scopeexit.h"
#include "files/wholefile.h"

namespace store {

namespace {

// The store holds proxy lines with their credentials.
constexpr mode_t kStoreMode = 0600;
// A writer that has taken a first verdict waits this long for more before
// it commits: at a low rate of verdicts one transaction still carries
// several, and a kill loses no more than this of what was handed over.
constexpr auto kBatchGather = std::chrono::milliseconds(20);
// How long a statement waits for another connection's lock (a "runs"
// listing while a run writes) before it fails.
constexpr int kBusyTimeoutMs = 5000;
// Names tried for the damaged file moved aside before giving up.
constexpr int kAsideTries = 100;
// SQLite's own files beside the store.
constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};

// A prepared statement, finalized at the end of its scope.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) {
    FResult = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &FStmt, nullptr);
  }
  ~Statement() { sqlite3_finalize(FStmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool Ok() const { return FResult == SQLITE_OK; }
  int Result() const { return FResult; }
  sqlite3_stmt* Get() const { return FStmt; }

  void Bind(int at, std::int64_t value) { sqlite3_bind_int64(FStmt, at, value); }
  void Bind(int at, std::string_view text) {
    sqlite3_bind_text(FStmt, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  std::int64_t Int(int column) const { return sqlite3_column_int64(FStmt, column); }
  bool IsNull(int column) const { return sqlite3_column_type(FStmt, column) == SQLITE_NULL; }
  std::string Text(int column) const {
    const auto* bytes = sqlite3_column_text(FStmt, column);
    const int size = sqlite3_column_bytes(FStmt, column);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size))
                 : std::string();
  }

 private:
  sqlite3_stmt* FStmt = nullptr;
  int FResult = SQLITE_OK;
};

bool IsDamage(int result) {
  const int primary = result & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

std::string TimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Moves the damaged store and its companions to a name no file has, never
// over one; the name the store took, or "" when none could be had.
std::string MoveAside(const std::string& file) {
  const std::string base = file + ".corrupt-" + TimeStamp();
  for (int i = 0; i < kAsideTries; ++i) {
    const std::string aside = i == 0 ? base : base + "-" + std::to_string(i + 1);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      return {};
    }
    for (const char* companion : kCompanions) {
      const std::string from = file + companion;
      if (Exists(from))
        ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, (aside + companion).c_str(),
                    RENAME_NOREPLACE);
    }
    return aside;
  }
  return {};
}

// The version of an existing store, read without writing a byte of it: a
// store of a newer version must stay as it was. Damage is told by its
// result code.
int ReadVersion(const std::string& file, int* version) {
  sqlite3* db = nullptr;
  int result = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  TScopeExit close([&] { sqlite3_close(db); });
  if (result != SQLITE_OK) return result;
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  Statement read(db, "PRAGMA user_version");
  if (!read.Ok()) return read.Result();
  result = sqlite3_step(read.Get());
  if (result != SQLITE_ROW) return result;
  *version = static_cast<int>(read.Int(0));
  // The layout itself must be readable: a damaged schema page shows here.
  Statement schema(db, "SELECT count(*) FROM sqlite_schema");
  if (!schema.Ok()) return schema.Result();
  result = sqlite3_step(schema.Get());
  return result == SQLITE_ROW ? SQLITE_OK : result;
}

void BindVerdict(Statement& insert, std::int64_t run, const Verdict& verdict) {
  insert.Bind(1, run);
  int at = 2;
  for (const VerdictColumn& column : kVerdictColumns) {
    std::visit(
        [&](auto field) {
          using Value = std::remove_cvref_t<decltype(verdict.*field)>;
          if constexpr (std::is_same_v<Value, bool>) {
            insert.Bind(at, std::int64_t{verdict.*field ? 1 : 0});
          } else {
            insert.Bind(at, verdict.*field);
          }
        },
        column.Field);
    ++at;
  }
}

Verdict ReadVerdict(const Statement& row) {
  Verdict verdict;
  int at = 0;
  for (const VerdictColumn& column : kVerdictColumns) {
    std::visit(
        [&](auto field) {
          using Value = std::remove_cvref_t<decltype(verdict.*field)>;
          if constexpr (std::is_same_v<Value, std::string>) {
            verdict.*field = row.Text(at);
          } else if constexpr (std::is_same_v<Value, bool>) {
            verdict.*field = row.Int(at) != 0;
          } else {
            verdict.*field = row.Int(at);
          }
        },
        column.Field);
    ++at;
  }
  return verdict;
}

}  // namespace

std::string FileOrigin(std::string_view path) { return "file " + std::string(path); }

std::string SourceOrigin(std::string_view maskedAddress) {
  return "source " + std::string(maskedAddress);
}

VerdictStore::VerdictStore(const std::string& path, std::vector<std::string>* notes) : FPath(path) {
  Open(notes);
  try {
    FWriter = std::thread([this] { WriterLoop(); });
  } catch (const std::system_error& e) {
    sqlite3_close(FDb);
    throw StoreError("the store " + FPath + ": the system refused its writer a thread (" +
                     e.code().message() + ")");
  }
}

VerdictStore::~VerdictStore() {
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    FStopping = true;
  }
  FWake.notify_all();
  FStopWake.notify_all();
  FWriter.join();
  sqlite3_close(FDb);
}

namespace {

// A store where another user could have put a link or the file itself is
// refused, as the result files are.
void RefuseUnsafePlace(const std::string& path, const std::string& file) {
  for (const char* companion : kCompanions) {
    struct stat info {};
    if (::lstat((file + companion).c_str(), &info) == 0 && S_ISLNK(info.st_mode))
      throw StoreError("the store " + path + ": " + file + companion +
                       " is a symbolic link, where the store's own file belongs; it is not "
                       "followed");
  }
  struct stat info {};
  if (::stat(file.c_str(), &info) == 0 && info.st_uid != ::geteuid()) {
    const std::size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash + 1);
    struct stat folderInfo {};
    if (::stat(folder.c_str(), &folderInfo) == 0 && (folderInfo.st_mode & (S_IWGRP | S_IWOTH)))
      throw StoreError("the store " + path +
                       " belongs to another user, in a folder others may write; give a store "
                       "of your own with --db FILE");
  }
}

// A store already there: a damaged one is moved aside (and a new one will
// be begun), one from a newer version refused and left as it is.
void TakeExistingStore(const std::string& path, const std::string& file,
                       std::vector<std::string>* notes) {
  struct stat info {};
  if (!Exists(file) || ::stat(file.c_str(), &info) != 0 || info.st_size == 0) return;
  int version = 0;
  const int result = ReadVersion(file, &version);
  if (IsDamage(result)) {
    const std::string aside = MoveAside(file);
    if (aside.empty())
      throw StoreError("the store " + path +
                       " is damaged and could not be moved aside: " + std::strerror(errno));
    if (notes)
      notes->push_back("the store " + path + " is damaged; it is kept as " + aside +
                       " and a new one begun");
  } else if (result != SQLITE_OK) {
    throw StoreError("cannot open the store " + path + ": " + sqlite3_errstr(result));
  } else if (version > kSchemaVersion) {
    throw StoreError("the store " + path + " was written by a newer version of Zentrelix (" +
                     "layout " + std::to_string(version) + ", this one knows up to " +
                     std::to_string(kSchemaVersion) +
                     "); it is left as it is: give another with --db FILE, or --no-db");
  }
}

}  // namespace

void VerdictStore::Open(std::vector<std::string>* notes) {
  const int followed = files::FollowedPath(FPath, &FFile);
  if (followed != 0)
    throw StoreError("the store " + FPath + ": " + files::ReplaceErrorText(followed));
  RefuseUnsafePlace(FPath, FFile);
  TakeExistingStore(FPath, FFile, notes);
  if (!Exists(FFile)) {
    const int fd =
        ::open(FFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStoreMode);
    if (fd < 0 && errno != EEXIST)
      throw StoreError("cannot make the store " + FPath + ": " + std::strerror(errno));
    if (fd >= 0) ::close(fd);
  }
  const int result = sqlite3_open_v2(FFile.c_str(), &FDb, SQLITE_OPEN_READWRITE, nullptr);
  if (result != SQLITE_OK)
    throw StoreError("cannot open the store " + FPath + ": " + sqlite3_errstr(result));
  sqlite3_busy_timeout(FDb, kBusyTimeoutMs);
  try {
    // A kill leaves the file whole in WAL mode; NORMAL keeps every
    // committed transaction across a kill of the process, and the file
    // consistent across a power loss.
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=NORMAL");
    Exec("PRAGMA foreign_keys=ON");
    Migrate();
  } catch (...) {
    sqlite3_close(FDb);
    FDb = nullptr;
    throw;
  }
}

void VerdictStore::Exec(std::string_view sql) {
  char* error = nullptr;
  const int result = sqlite3_exec(FDb, std::string(sql).c_str(), nullptr, nullptr, &error);
  TScopeExit free([&] { sqlite3_free(error); });
  if (result != SQLITE_OK)
    throw StoreError("the store " + FPath + ": " + (error ? error : sqlite3_errstr(result)));
}

void VerdictStore::Migrate() {
  Exec("BEGIN IMMEDIATE");
  try {
    Statement read(FDb, "PRAGMA user_version");
    int version = sqlite3_step(read.Get()) == SQLITE_ROW ? static_cast<int>(read.Int(0)) : 0;
    if (version > kSchemaVersion)
      throw StoreError("the store " + FPath + " was written by a newer version of Zentrelix");
    for (; version < kSchemaVersion; ++version) Exec(MigrationFrom(version));
    Exec("PRAGMA user_version=" + std::to_string(kSchemaVersion));
    Exec("COMMIT");
  } catch (...) {
    sqlite3_exec(FDb, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::int64_t VerdictStore::BeginRun(const RunStart& start) {
  std::lock_guard<std::mutex> db(FDbLock);
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    if (FStopped) return 0;
  }
  const auto fail = [&](int result) -> std::int64_t {
    sqlite3_exec(FDb, "ROLLBACK", nullptr, nullptr, nullptr);
    StopRecording(std::string("cannot record the run in the store ") + FPath + ": " +
                  sqlite3_errstr(result));
    return 0;
  };
  int result = sqlite3_exec(FDb, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (result != SQLITE_OK) return fail(result);
  std::int64_t id = 0;
  {
    Statement run(FDb,
                  "INSERT INTO runs (started_ms, program, settings, judged, located, lines) "
                  "VALUES (?, ?, ?, ?, ?, ?)");
    if (!run.Ok()) return fail(run.Result());
    run.Bind(1, start.StartedMs);
    run.Bind(2, start.Program);
    run.Bind(3, start.Settings);
    run.Bind(4, std::int64_t{start.Judged ? 1 : 0});
    run.Bind(5, std::int64_t{start.Located ? 1 : 0});
    run.Bind(6, static_cast<std::int64_t>(start.Lines ? start.Lines->size() : 0));
    if ((result = sqlite3_step(run.Get())) != SQLITE_DONE) return fail(result);
    id = sqlite3_last_insert_rowid(FDb);
    Statement line(FDb, "INSERT INTO run_lines (run, position, line, origin) VALUES (?, ?, ?, ?)");
    if (!line.Ok()) return fail(line.Result());
    const std::size_t count = start.Lines ? start.Lines->size() : 0;
    for (std::size_t at = 0; at < count; ++at) {
      const std::size_t origin = at < start.OriginOf.size() ? start.OriginOf[at] : 0;
      line.Bind(1, id);
      line.Bind(2, static_cast<std::int64_t>(at));
      line.Bind(3, (*start.Lines)[at]);
      line.Bind(4, origin < start.Origins.size() ? std::string_view(start.Origins[origin])
                                                 : std::string_view());
      if ((result = sqlite3_step(line.Get())) != SQLITE_DONE) return fail(result);
      sqlite3_reset(line.Get());
    }
  }
  if ((result = sqlite3_exec(FDb, "COMMIT", nullptr, nullptr, nullptr)) != SQLITE_OK)
    return fail(result);
  return id;
}

void VerdictStore::Add(std::int64_t run, Verdict verdict) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    if (FStopped || run == 0) return;
    // Only the first verdict after a commit wakes the writer: a wake for
    // each would cost a worker a system call and the writer its gathering.
    wake = FQueue.empty();
    FQueue.push_back({run, std::move(verdict)});
  }
  if (wake) FWake.notify_one();
}

void VerdictStore::Flush() {
  std::unique_lock<std::mutex> lock(FQueueLock);
  FWake.notify_one();
  FWritten.wait(lock, [this] { return FStopped || (FQueue.empty() && FInWrite == 0); });
}

void VerdictStore::EndRun(std::int64_t run, std::int64_t endedMs, std::string_view ending) {
  Flush();
  if (run == 0) return;
  std::lock_guard<std::mutex> db(FDbLock);
  Statement end(FDb, "UPDATE runs SET ended_ms = ?, ending = ? WHERE id = ?");
  if (!end.Ok()) return;
  end.Bind(1, endedMs);
  end.Bind(2, ending);
  end.Bind(3, run);
  if (const int result = sqlite3_step(end.Get()); result != SQLITE_DONE)
    StopRecording(std::string("cannot record the end of the run in the store ") + FPath + ": " +
                  sqlite3_errstr(result));
}

std::int64_t VerdictStore::Committed() {
  std::lock_guard<std::mutex> lock(FQueueLock);
  return FCommitted;
}

std::optional<std::string> VerdictStore::TakeMessage() {
  std::lock_guard<std::mutex> lock(FQueueLock);
  std::optional<std::string> message;
  message.swap(FMessage);
  return message;
}

void VerdictStore::StopRecording(std::string message) {
  std::lock_guard<std::mutex> lock(FQueueLock);
  if (FStopped) return;
  FStopped = true;
  FQueue.clear();
  FMessage = std::move(message);
  FWritten.notify_all();
}

void VerdictStore::WriterLoop() {
  std::unique_lock<std::mutex> lock(FQueueLock);
  for (;;) {
    FWake.wait(lock, [this] { return FStopping || !FQueue.empty(); });
    if (FQueue.empty() && FStopping) return;
    if (!FStopping) FStopWake.wait_for(lock, kBatchGather, [this] { return FStopping; });
    std::deque<Pending> batch;
    batch.swap(FQueue);
    FInWrite = batch.size();
    lock.unlock();
    const bool written = WriteBatch(batch);
    lock.lock();
    if (written) FCommitted += static_cast<std::int64_t>(batch.size());
    FInWrite = 0;
    FWritten.notify_all();
  }
}

bool VerdictStore::WriteBatch(const std::deque<Pending>& batch) {
  std::lock_guard<std::mutex> db(FDbLock);
  const auto fail = [&](int result) {
    sqlite3_exec(FDb, "ROLLBACK", nullptr, nullptr, nullptr);
    const int primary = result & 0xff;
    std::string message = "the store " + FPath;
    if (primary == SQLITE_FULL)
      message += " is full: its disk has no room (or the store its largest size)";
    else if (IsDamage(result))
      message += " is damaged; it is moved aside when a run next opens it";
    else
      message += std::string(": ") + sqlite3_errstr(result);
    StopRecording(message + "; recording stops here and the run goes on");
    return false;
  };
  int result = sqlite3_exec(FDb, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (result != SQLITE_OK) return fail(result);
  {
    Statement insert(FDb, "INSERT INTO verdicts (run, " + VerdictColumnList() + ") VALUES (?, " +
                              VerdictPlaceholders() + ")");
    if (!insert.Ok()) return fail(insert.Result());
    for (const Pending& pending : batch) {
      BindVerdict(insert, pending.Run, pending.Item);
      if ((result = sqlite3_step(insert.Get())) != SQLITE_DONE) return fail(result);
      sqlite3_reset(insert.Get());
    }
  }
  if ((result = sqlite3_exec(FDb, "COMMIT", nullptr, nullptr, nullptr)) != SQLITE_OK)
    return fail(result);
  return true;
}

std::vector<RunSummary> VerdictStore::Runs() {
  std::lock_guard<std::mutex> db(FDbLock);
  std::vector<RunSummary> runs;
  Statement read(FDb,
                 "SELECT id, started_ms, ended_ms, ending, program, settings, judged, located, "
                 "lines FROM runs ORDER BY id");
  if (!read.Ok()) throw StoreError("the store " + FPath + ": " + sqlite3_errmsg(FDb));
  while (sqlite3_step(read.Get()) == SQLITE_ROW) {
    RunSummary run;
    run.Id = read.Int(0);
    run.StartedMs = read.Int(1);
    if (!read.IsNull(2)) run.EndedMs = read.Int(2);
    run.Ending = read.Text(3);
    run.Program = read.Text(4);
    run.Settings = read.Text(5);
    run.Judged = read.Int(6) != 0;
    run.Located = read.Int(7) != 0;
    run.Lines = read.Int(8);
    runs.push_back(std::move(run));
  }
  Statement good(FDb,
                 "SELECT run, kind, count(*) FROM verdicts WHERE reason = '' GROUP BY run, kind "
                 "ORDER BY run, kind");
  if (!good.Ok()) throw StoreError("the store " + FPath + ": " + sqlite3_errmsg(FDb));
  std::size_t at = 0;
  while (sqlite3_step(good.Get()) == SQLITE_ROW) {
    const std::int64_t id = good.Int(0);
    while (at < runs.size() && runs[at].Id < id) ++at;
    if (at < runs.size() && runs[at].Id == id)
      runs[at].GoodByKind.emplace_back(good.Text(1), good.Int(2));
  }
  return runs;
}

std::optional<RunSummary> VerdictStore::FindRun(std::int64_t id) {
  for (RunSummary& run : Runs()) {
    if (run.Id == id) return std::move(run);
  }
  return std::nullopt;
}

void VerdictStore::ForEachVerdict(std::int64_t run,
                                  const std::function<void(const Verdict&)>& each) {
  std::lock_guard<std::mutex> db(FDbLock);
  Statement read(FDb, "SELECT " + VerdictColumnList() + " FROM verdicts WHERE run = ? ORDER BY id");
  if (!read.Ok()) throw StoreError("the store " + FPath + ": " + sqlite3_errmsg(FDb));
  read.Bind(1, run);
  while (sqlite3_step(read.Get()) == SQLITE_ROW) each(ReadVerdict(read));
}

void VerdictStore::CapPages(std::int64_t pages) {
  std::lock_guard<std::mutex> db(FDbLock);
  Exec("PRAGMA max_page_count=" + std::to_string(pages));
}

}  // namespace store
