// The keyed file on a PostgreSQL server.
//
// The position is an index entry (key bytes and sequence number) of the key of reference;
// every browse read and start is one range query from it (schema.h, Seek), so changes by
// other sessions between calls cannot invalidate it and nothing is held on the server
// between requests.
//
// Open: connect, then one pipeline (one round trip) that checks the session may have the
// file in that mode, pins the search path, takes the locks, checks the format mark and
// prepares every statement. Create: connect, check and take the lock, then begin the
// transaction that makes the tables, the format mark and the sequence, and prepare the
// statements: three round trips. That transaction stays open until the first change (the
// module's end marker), which commits it with the change; a Close without a change commits
// an empty file. So a Create cut off anywhere leaves the earlier file, or the whole new one.
//
// Every request is bounded by the open's server deadline (OpenOptions); the bulk load and the
// check are not: they take as long as the server does.
//
// Bulk load: connect, take Create's lock, then one transaction: the tables made anew, the
// records in one binary COPY stream, the indexes of keys 2 to 5 built over the full table,
// the sequence set, the commit: seven round trips and the stream, whatever the count.
#include "storage/pg/pg_keyed_file.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "records/big_endian.h"
#include "records/digits.h"
#include "records/file_record.h"
#include "records/visible.h"
#include "storage/pg/pg_check.h"
#include "storage/pg/schema.h"
#include "storage/pg/session.h"
#include "storage/pg/sqlstate.h"
#include "storage/position.h"

namespace adr {
namespace {

using pg::Outcome;
using pg::Reply;
using pg::Seek;

// Below every sequence number the server gives (its sequence starts at 1).
constexpr std::uint64_t kBeforeAnySequence = 0;

bool equals(std::span<const Byte> bytes, std::string_view text) {
  return bytes.size() == text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

// A binary bool column: true when it is one byte 1.
bool is_true(std::span<const Byte> bytes) { return bytes.size() == 1 && bytes[0] == 1; }

// A failure's reason: what was being done, then what the server or libpq said.
std::string failed(std::string_view doing, const Reply& reply) {
  return std::string(doing) + ": " + reply.error();
}

// An index entry of one key: its key bytes (all of them or, for a probe, a prefix) and its
// sequence number.
struct Entry {
  std::array<Byte, kMaxKeyLength> key{};
  std::size_t size = 0;
  std::uint64_t seq = kBeforeAnySequence;

  std::span<const Byte> bytes() const { return {key.data(), size}; }
  void assign(std::span<const Byte> bytes, std::uint64_t sequence) {
    size = bytes.size() < key.size() ? bytes.size() : key.size();
    std::memcpy(key.data(), bytes.data(), size);
    seq = sequence;
  }
};

// What a query found: the entry (empty when none), and its record and order when the
// record is whole.
struct Found {
  Entry entry;
  const Byte* record = nullptr;
  DuplicateOrder order = {};
};

// The record's order in row 0 of `reply`, from column `first` on; false when a column is
// not a sequence number.
bool take_order(const Reply& reply, int first, DuplicateOrder& order) {
  for (int alt = 0; alt < kAltKeyCount; ++alt) {
    const std::span<const Byte> seq = reply.value(0, first + alt);
    if (seq.size() != 8) return false;
    order[alt] = get_big_endian64(seq.data());
  }
  return true;
}

// The row of an entry query made while `doing`: "00" with `found`, "10" when there is
// none, "30" for a row that is not an entry of `key` with a whole record (`found` holds
// the entry if it is one).
FileStatus take_entry(std::string_view doing, KeyNumber key, const Reply& reply, Found& found) {
  if (reply.rows() == 0) return FileStatus::AtEnd();
  const std::span<const Byte> key_bytes = reply.value(0, 0), seq_bytes = reply.value(0, 1),
                              record = reply.value(0, 2);
  if (key_bytes.size() != key_field(key).length || seq_bytes.size() != 8)
    return FileStatus::Damaged(std::string(doing) + ": the server's row is not an entry of " +
                               key_name(key));
  found.entry.assign(key_bytes, get_big_endian64(seq_bytes.data()));
  if (record.size() != kFileRecordSize || !take_order(reply, 3, found.order))
    return FileStatus::Damaged(std::string(doing) + ": the entry's record is not whole (" +
                               std::to_string(record.size()) + " bytes, or its order missing)");
  found.record = record.data();
  return FileStatus::Ok();
}

using Token = std::array<Byte, pg::kTokenSize>;

// A new change token (schema.h): the clock's microseconds, then random bytes from the
// kernel, which a forked child never repeats after its parent.
Token new_token() {
  Token token{};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  put_big_endian64(std::chrono::duration_cast<std::chrono::microseconds>(now).count(),
                   token.data());
  static std::atomic<std::uint64_t> count{0};
  std::uint64_t random = 0;
  if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
    random = (static_cast<std::uint64_t>(getpid()) << 32) ^ ++count;  // Still unique here.
  std::memcpy(token.data() + 8, &random, sizeof random);
  return token;
}

enum class ChangeKind { kWrite, kWriteNext, kRewrite, kDelete };

// One change request as sent: its token and, for a ReWrite or Delete, the record handed over
// that it checks against.
struct Attempt {
  ChangeKind kind = ChangeKind::kWrite;
  AdrFileRecord record{};
  std::optional<AdrFileRecord> handed_over;
  Token token{};
  bool resend = false;  // The same change as one whose answer was lost.
};

// Whether a request is the same change as `earlier`: the same action with the same record
// bytes (a numbered Write's but its number, a Delete's number).
bool same_change(const Attempt& earlier, ChangeKind kind, const AdrFileRecord& area) {
  if (earlier.kind != kind) return false;
  const std::size_t from = kind == ChangeKind::kWriteNext ? rec::kNumber.length : 0;
  const std::size_t to = kind == ChangeKind::kDelete ? rec::kNumber.length : kFileRecordSize;
  return std::memcmp(earlier.record.data() + from, area.data() + from, to - from) == 0;
}

// A change whose token another attempt of the same change committed first.
bool noted_twice(const Reply& reply) {
  return reply.outcome() == Outcome::kError && reply.sqlstate() == pg::kUniqueViolation &&
         reply.constraint() == pg::kTokenConstraint;
}

class ServerKeyedFile final : public KeyedFile {
 public:
  explicit ServerKeyedFile(std::string conninfo) : conninfo_(std::move(conninfo)) {}
  // Closes the file as close() does, a Create's new file committed: the session's locks are
  // let go of before it ends, so that the next open anywhere finds them free at once.
  ~ServerKeyedFile() override {
    if (Mine()) close();
  }

  using KeyedFile::open;
  FileStatus open(const char* path, OpenMode mode, const OpenOptions& options) override;
  FileStatus close() override;
  bool is_open() const override { return Mine(); }
  FileStatus read(AdrFileRecord& area) override;
  FileStatus start(KeyNumber key, Relation relation, const AdrFileRecord& area,
                   std::size_t length) override;
  FileStatus read_next(AdrFileRecord& area) override { return Step(true, area); }
  FileStatus read_previous(AdrFileRecord& area) override { return Step(false, area); }
  FileStatus read_next_to(AdrFileRecord& area) override;
  FileStatus write(const AdrFileRecord& area) override;
  NumberedWrite write_next(AdrFileRecord& area, AdrFileRecord& last) override;
  FileStatus rewrite(const AdrFileRecord& area, const AdrFileRecord* handed_over) override;
  FileStatus remove(const AdrFileRecord& area, const AdrFileRecord* handed_over) override;
  void last_order(DuplicateOrder& seqs) const override { seqs = order_; }
  FileStatus load(const char* path, std::span<const LoadRecord> records,
                  const Progress& progress) override;
  KeyedFileCheck check(const char*, const Progress&) override { return check_pg_file(conninfo_); }
  SalvageResult salvage(const char*, const Progress&) override {
    return SalvageResult::Failed(
        FileStatus::IoError("salvage searches a local file's pages; the server's file has none"));
  }
  ListingResult list(const char* path, const OpenOptions& options, const ListingRequest& request,
                     const ListingVisitor& visitor) override;
  RebuildResult rebuild(const char* path, RebuildSource source, const Progress& progress) override;
  FileFigures figures(const char* path, const OpenOptions& options) override;
  FileHolders holders(const char* path, const OpenOptions& options) override;
  FileStatus copy(const char*, const char*, const OpenOptions&, const Progress&) override {
    return FileStatus::IoError(
        "a copy is of a local file; the server's file is copied with pg_dump of its schema "
        "(docs/server.md)");
  }

 private:
  // Before with an empty entry: before the first entry.
  struct Position {
    KeyNumber key = KeyNumber::kNumber;
    Where where = Where::kBefore;
    Entry entry;
  };

  // Takes the file's table lock for `mode` on a session of its own beside the main one
  // (schema.h, hold_script): "00" with holding_ set, "00" without it where the lock cannot
  // be held so (no adr_lock, a role or a session that may not lock it: the advisory locks
  // then bind, and the main session's claim answers for the session), "61" while another
  // session holds it. A Create makes adr_lock where it is missing.
  FileStatus Hold(OpenMode mode, std::chrono::milliseconds deadline);
  // Ends the session holding the table lock, releasing it first.
  void LetGo();
  FileStatus OpenExisting(OpenMode mode);
  // Checks that the session can write and takes the lock of a Create (or a load).
  FileStatus TakeCreateLock();
  FileStatus Create();
  // "30" for a statement that failed while `doing`; a lost session marks the file failed.
  FileStatus Failed(std::string_view doing, const Reply& reply);
  // Open by this process: a forked child's copy of its parent's open file counts as closed.
  bool Mine() const { return open_ && getpid() == opener_; }
  // Whether a request may run: `refusal` when the file is not open or the mode does not
  // allow it (`allowed`), "30" when the file has failed, else "00".
  FileStatus Usable(bool allowed, FileStatus refusal) const;
  // One range query of `key` from `from`: "00" with `found` (its record lives in `reply`),
  // "10" when there is no entry, "30" when the query fails or its record is not whole.
  FileStatus SeekEntry(std::string_view doing, KeyNumber key, Seek seek, const Entry& from,
                       Reply& reply, Found& found);
  FileStatus Step(bool forward, AdrFileRecord& area);
  // Runs `statement` with the leading parameters `first` (none when empty) and then
  // `entry` as its key's index entry (key 1: its bytes alone).
  Reply RunWithEntry(const char* statement, KeyNumber key, std::span<const Byte> first,
                     const Entry& entry);
  // Runs a statement of its own (a change or a read, one transaction), and again for as
  // long as the server rolls it back for a conflict with another session's change (under
  // an isolation stricter than read committed a read can lose too): the retries end with
  // the changes they lost to. Inside a transaction block it runs once. `in_turn`: after
  // kTakeTurn, in the same transaction and round trip.
  Reply RunStatement(const char* statement, std::span<const std::span<const Byte>> params,
                     bool in_turn = false);
  Reply RunStatement(const char* statement, std::initializer_list<std::span<const Byte>> params) {
    return RunStatement(statement, {params.begin(), params.size()});
  }
  // The attempt of a change request: the resend of the change whose answer was lost when it
  // is the same change (its token, the record handed over then), else a change of its own.
  Attempt BeginChange(ChangeKind kind, const AdrFileRecord& area, const AdrFileRecord* handed_over);
  // Runs the attempt's statement with `params` and, on a file of the current layout, its
  // token; a session lost during it leaves the change unknown, to be resent.
  Reply RunAttempt(const char* statement, const Attempt& attempt,
                   std::initializer_list<std::span<const Byte>> params, bool in_turn = false);
  // Whether a resend's first attempt committed, by its token: "00" with `committed` and the
  // number it changed in `number` (8 bytes, when not null); "30" when the look-up fails.
  FileStatus FirstCommitted(const Attempt& attempt, bool* committed, Byte* number);
  FileStatus ChangeOne(std::string_view doing, const Attempt& attempt, const char* statement,
                       std::initializer_list<std::span<const Byte>> params, FileStatus none);
  // A resent Write whose first attempt stored the entry under `number`: its answers as that
  // attempt's were, the entry before it read as number - 1, nothing stored.
  NumberedWrite ResentWrite(const Byte* number, AdrFileRecord& area, AdrFileRecord& last);
  // The reply to a conditional rewrite or delete that changed no row: "23" or "9C".
  FileStatus Unchanged(std::string_view doing, const AdrFileRecord& area);
  // Hands `found`'s record and order to the caller.
  void Take(const Found& found, AdrFileRecord& area);
  // The load's work on a session just connected.
  FileStatus Load(std::span<const LoadRecord> records, const Progress& progress);
  // A session of a service of its own, bound by `deadline` (zero: none): "41" while this
  // object has the file open.
  FileStatus ConnectForService(std::chrono::milliseconds deadline);
  // A refusal "61" with the first holder the server names (holders_query) in its reason.
  FileStatus NameHolder(FileStatus status);
  // The holders, on a session just connected.
  FileHolders QueryHolders();
  // The compaction's work on a session just connected.
  FileStatus Compact(std::uint64_t* entries);
  // The one text value of `sql`'s first row: "" when it fails.
  std::string TextValue(const std::string& sql);
  // The listing's work once the file is open, in its read-only transaction.
  FileStatus List(const ListingRequest& request, const ListingVisitor& visitor,
                  ListingResult& result);
  // `change`, the answer of a change whose statement succeeded, once the Create's
  // transaction it ran in (if any) is committed: "30" when that commit fails.
  FileStatus CommitCreate(FileStatus change);

  std::string conninfo_;
  pg::Session session_;
  pg::Session holder_;    // Holds the table lock while the file is open.
  bool holding_ = false;  // The file's lock is holder_'s table lock.
  bool open_ = false;
  pid_t opener_ = 0;
  bool lost_ = false;
  // Why the file counts as failed when it is not a lost session: a Create's transaction
  // that was rolled back, a file made anew under a reader.
  std::string failure_;
  bool create_pending_ = false;  // A Create's transaction is open on the session.
  OpenMode mode_ = OpenMode::kInput;
  pg::Layout layout_ = pg::Layout::kCurrent;  // Of the file open.
  Position pos_;
  DuplicateOrder order_ = {};  // Of the record the last successful read returned.
  // The change whose answer was lost with its session, outcome unknown; kept through Close
  // and Open until the next change request, which resends it when it is the same change.
  std::optional<Attempt> unknown_;
  std::uint64_t changes_ = 0;  // Changes sent, for the tokens' pruning.
};

// The reply of the claim for `mode` (claim_script): "37" for a session that cannot have
// the file in that mode, `no_schema` without a schema, "61" for a lock another session
// holds.
FileStatus claim_status(const Reply& claim, FileStatus no_schema) {
  if (claim.ok()) return FileStatus::Ok();
  const std::string_view state = claim.sqlstate();
  if (claim.outcome() == Outcome::kError) {
    if (state == pg::kInsufficientPrivilege || state == pg::kReadOnlyTransaction)
      return FileStatus::Denied(failed("checking the session", claim));
    if (state == pg::kNoSchema) return no_schema.because(claim.message());
    if (state == pg::kInUse) return FileStatus::InUse(claim.message());
  }
  return FileStatus::IoError(failed("taking the file's locks", claim));
}

std::string visible_text(std::span<const Byte> bytes) {
  return visible(bytes.data(), bytes.size());
}

// The format mark's reply: "35" without the tables, "39" for another format; the file's
// layout in `layout`.
FileStatus format_status(const Reply& format, pg::Layout* layout) {
  if (format.outcome() == Outcome::kError && format.sqlstate() == pg::kUndefinedTable)
    return FileStatus::Missing(failed("the tables are missing", format));
  if (format.outcome() == Outcome::kError && format.sqlstate() == pg::kInsufficientPrivilege)
    return FileStatus::Denied(failed("reading the format mark", format));
  if (!format.ok()) return FileStatus::IoError(failed("reading the format mark", format));
  if (format.rows() != 1)
    return FileStatus::Foreign(
        "not an address file of this format: " + std::to_string(format.rows()) + " format marks");
  const std::span<const Byte> version = format.value(0, 1);
  const bool current = equals(version, pg::kFormatVersion);
  if (!equals(format.value(0, 0), pg::kFormatName) ||
      !(current || equals(version, pg::kEarlierFormatVersion)))
    return FileStatus::Foreign("not an address file of this format: its mark is " +
                               visible_text(format.value(0, 0)) + " " + visible_text(version));
  *layout = current ? pg::Layout::kCurrent : pg::Layout::kEarlier;
  return FileStatus::Ok();
}

void add_prepares(std::vector<pg::PipelineItem>& items, pg::Layout layout) {
  for (const pg::Statement& s : pg::prepared_statements(layout)) items.push_back({s.name, s.sql});
}

// The prepares' replies from `first` on, of `layout`'s statements: a statement the tables
// do not fit is "39".
FileStatus prepared_status(const std::vector<Reply>& replies, std::size_t first,
                           pg::Layout layout) {
  for (std::size_t i = first; i < replies.size(); ++i) {
    const std::string doing = "preparing " + pg::prepared_statements(layout)[i - first].name;
    if (replies[i].outcome() == Outcome::kError)
      return FileStatus::Foreign("not an address file of this format: " +
                                 failed(doing, replies[i]));
    if (!replies[i].ok()) return FileStatus::IoError(failed(doing, replies[i]));
  }
  return FileStatus::Ok();
}

FileStatus ServerKeyedFile::open(const char*, OpenMode mode, const OpenOptions& options) {
  if (Mine()) return FileStatus::AlreadyOpen().because("the file is open already");
  session_.close();  // A parent's session, in a forked child: dropped quietly.
  open_ = false;
  if (mode != OpenMode::kOutput && mode != OpenMode::kInput && mode != OpenMode::kInputOutput)
    return FileStatus::Denied("no such open mode: " + std::to_string(static_cast<int>(mode)));
  create_pending_ = false;
  failure_.clear();
  session_.set_deadline(options.server_deadline);
  if (std::string why; !session_.connect(conninfo_, &why)) return FileStatus::IoError(why);
  FileStatus status = Hold(mode, options.server_deadline);
  if (status.ok()) status = mode == OpenMode::kOutput ? Create() : OpenExisting(mode);
  status = NameHolder(status);
  if (!status.ok()) {
    session_.close();  // Drops whatever lock was taken.
    LetGo();
    return status;
  }
  open_ = true;
  opener_ = getpid();
  lost_ = false;
  mode_ = mode;
  pos_ = Position();
  return status;
}

FileStatus ServerKeyedFile::Hold(OpenMode mode, std::chrono::milliseconds deadline) {
  holder_.close();  // A parent's session, in a forked child: dropped quietly.
  holding_ = false;
  // On a hot standby the locks are that server's own and keep no Create on the primary out:
  // the advisory locks serve, without a table lock that the primary's Create, replayed,
  // would have to wait for.
  if (session_.in_hot_standby()) return FileStatus::Ok();
  holder_.set_deadline(deadline);
  if (std::string why; !holder_.connect_beside(session_, conninfo_, &why))
    return FileStatus::IoError(why);
  Reply held = holder_.run_script(pg::hold_script(mode));
  if (mode == OpenMode::kOutput && held.sqlstate() == pg::kUndefinedTable &&
      holder_.run_script(pg::make_lock_table_script()).ok())
    held = holder_.run_script(pg::hold_script(mode));
  if (held.ok()) {
    holding_ = true;
    return FileStatus::Ok();
  }
  holder_.close();
  if (held.outcome() == Outcome::kLost)
    return FileStatus::IoError(failed("locking the file", held));
  if (held.sqlstate() == pg::kInUse)
    return FileStatus::InUse(mode == OpenMode::kOutput ? "in use: another session has the file open"
                                                       : "in use: a Create holds the file");
  if (held.sqlstate() == pg::kInsufficientPrivilege && mode != OpenMode::kOutput)
    return FileStatus::Denied(failed("locking the file (SELECT on adr_lock)", held));
  return FileStatus::Ok();
}

void ServerKeyedFile::LetGo() {
  // Released before the session ends, so that the next open anywhere finds it free at once.
  if (holder_.connected()) holder_.run_script("ROLLBACK");
  holder_.close();
  holding_ = false;
}

FileStatus ServerKeyedFile::OpenExisting(OpenMode mode) {
  // One transaction, in the order the server runs it: the claim (the session's check, the
  // locks), the format mark, the prepares. A claim refused skips the rest at once, so that
  // nothing waits on the tables of a Create or a load that holds the file.
  std::vector<pg::PipelineItem> items = {{"", pg::claim_script(mode, !holding_)},
                                         {"", pg::format_query()}};
  add_prepares(items, pg::Layout::kCurrent);
  for (std::size_t i = 0; i + 1 < items.size(); ++i) items[i].joins_next = true;
  const std::vector<Reply> replies = session_.run_pipeline(items);
  FileStatus status = claim_status(replies[0], FileStatus::Missing());
  if (status.ok()) status = format_status(replies[1], &layout_);
  if (status.ok() && layout_ == pg::Layout::kEarlier) {
    // The current layout's statements did not fit (no adr_change), and their transaction
    // took the search path's pin with it: a second round trip, the locks kept. A file of the
    // earlier layout keeps its advisory locks binding, beside a lock table or not.
    items = {{"", "DEALLOCATE ALL", true},
             {"", holding_ ? pg::claim_script(mode) : pg::pin_query(), true}};
    add_prepares(items, layout_);
    for (std::size_t i = 0; i + 1 < items.size(); ++i) items[i].joins_next = true;
    const std::vector<Reply> again = session_.run_pipeline(items);
    status = claim_status(again[1], FileStatus::Missing());
    if (status.ok()) status = prepared_status(again, 2, layout_);
  } else if (status.ok()) {
    status = prepared_status(replies, 2, layout_);
  }
  if (status.ok() && mode == OpenMode::kInputOutput && !is_true(replies[1].value(0, 2)))
    status = FileStatus::Denied(
        "this role may not change the tables (INSERT, UPDATE and DELETE on "
        "adr_record, USAGE on adr_sequence, SELECT, INSERT, UPDATE and DELETE on adr_change)");
  return status;
}

FileStatus ServerKeyedFile::TakeCreateLock() {
  const FileStatus claimed = claim_status(
      session_.run_pipeline({{"", pg::claim_script(OpenMode::kOutput)}})[0], FileStatus::IoError());
  if (!holding_ || claimed != FileStatus::InUse()) return claimed;
  // Holding the table lock, the advisory lock binds only for a file of the earlier layout
  // (whose earlier releases' opens hold no table lock); the refused claim took the search
  // path's pin with it.
  const std::vector<Reply> again =
      session_.run_pipeline({{"", pg::pin_query()}, {"", pg::format_query()}});
  pg::Layout layout = pg::Layout::kEarlier;
  const bool no_file = again[1].sqlstate() == pg::kUndefinedTable;
  if (!again[0].ok()) return FileStatus::IoError(failed("pinning the search path", again[0]));
  return no_file || (format_status(again[1], &layout).ok() && layout == pg::Layout::kCurrent)
             ? FileStatus::Ok()
             : claimed;
}

FileStatus ServerKeyedFile::Create() {
  FileStatus status = TakeCreateLock();
  if (!status.ok()) return status;
  // Left open: the first change commits it (CommitCreate); a lost session rolls it back.
  const Reply made = session_.run_script("BEGIN;\n" + pg::create_script());
  if (made.outcome() == Outcome::kError && made.sqlstate() == pg::kInsufficientPrivilege)
    return FileStatus::Denied(failed("making the tables", made));
  if (!made.ok()) return FileStatus::IoError(failed("making the tables", made));
  layout_ = pg::Layout::kCurrent;
  std::vector<pg::PipelineItem> items;
  add_prepares(items, layout_);
  status = prepared_status(session_.run_pipeline(items), 0, layout_);
  create_pending_ = status.ok();
  return status;
}

FileStatus ServerKeyedFile::CommitCreate(FileStatus change) {
  if (!create_pending_) return change;
  create_pending_ = false;
  const Reply committed = session_.run_script("COMMIT");
  if (committed.ok()) return change;
  // Whether the server committed is unknown: the session is given up, as after any change
  // whose answer was lost.
  if (committed.outcome() != Outcome::kLost)
    failure_ = "the Create's commit failed: close the file and open it again";
  return Failed("committing the Create", committed);
}

FileStatus ServerKeyedFile::close() {
  if (!Mine()) return FileStatus::NotOpen().because("the file is not open");
  // Every change is committed already (a Create without one is committed here): ending the
  // session loses nothing, and a session that is lost already has nothing left to end. A
  // Create whose commit fails leaves the file open and failed: the next Close ends it.
  if (const FileStatus committed = CommitCreate(FileStatus::Ok()); !committed.ok())
    return committed;
  session_.close();
  LetGo();
  open_ = false;
  lost_ = false;
  return FileStatus::Ok();
}

FileStatus ServerKeyedFile::Failed(std::string_view doing, const Reply& reply) {
  if (reply.outcome() == Outcome::kLost) lost_ = true;
  if (create_pending_) {
    // The Create's transaction is aborted with the statement: the new file is gone.
    create_pending_ = false;
    failure_ = "the Create was rolled back: close the file and open it again";
  } else if (reply.sqlstate() == pg::kReplacedFile || reply.sqlstate() == pg::kUndefinedTable) {
    failure_ =
        "the file was made anew (or dropped) since it was opened: close it and open it again";
  }
  if (!failure_.empty()) lost_ = true;
  std::string why = failed(doing, reply) + (failure_.empty() ? "" : " (" + failure_ + ")");
  // The server's own word that the table's pages or an index are damaged.
  if (reply.sqlstate() == pg::kDataCorrupted || reply.sqlstate() == pg::kIndexCorrupted)
    return FileStatus::Damaged(std::move(why));
  return FileStatus::IoError(std::move(why));
}

FileStatus ServerKeyedFile::Usable(bool allowed, FileStatus refusal) const {
  if (!Mine()) return refusal.because("the file is not open");
  if (!allowed) return refusal.because("the file's open mode does not allow it");
  // The lock's session gone while this one lives: the file is no longer held. (When both
  // are gone, the request's own failure says so.)
  if (!lost_ && holding_ && !holder_.looks_alive() && session_.looks_alive())
    return FileStatus::IoError(
        "the session holding the file's lock was lost: close the file and open it again");
  if (!lost_) return FileStatus::Ok();
  return FileStatus::IoError(failure_.empty()
                                 ? "the session was lost earlier: close the file and open it again"
                                 : failure_);
}

Reply ServerKeyedFile::RunWithEntry(const char* statement, KeyNumber key,
                                    std::span<const Byte> first, const Entry& entry) {
  Byte seq[8];
  put_big_endian64(entry.seq, seq);
  const std::span<const Byte> sequence(seq);
  if (key == KeyNumber::kNumber) {
    return first.empty() ? RunStatement(statement, {entry.bytes()})
                         : RunStatement(statement, {first, entry.bytes()});
  }
  return first.empty() ? RunStatement(statement, {entry.bytes(), sequence})
                       : RunStatement(statement, {first, entry.bytes(), sequence});
}

FileStatus ServerKeyedFile::SeekEntry(std::string_view doing, KeyNumber key, Seek seek,
                                      const Entry& from, Reply& reply, Found& found) {
  const char* name = pg::seek_statement(key, seek).c_str();
  reply = seek == Seek::kLast ? RunStatement(name, {}) : RunWithEntry(name, key, {}, from);
  if (!reply.ok()) return Failed(doing, reply);
  return take_entry(doing, key, reply, found);
}

FileStatus ServerKeyedFile::read_next_to(AdrFileRecord& area) {
  FileStatus status = Usable(true, FileStatus::ReadNotAllowed());
  if (!status.ok()) return status;
  if (pos_.where == Where::kAfterEnd) return FileStatus::NotFound();
  const std::span<const Byte> number(area.data() + rec::kNumber.offset, rec::kNumber.length);
  const Reply reply = RunWithEntry(pg::reach_statement(pos_.key, pos_.where == Where::kOn).c_str(),
                                   pos_.key, number, pos_.entry);
  if (!reply.ok()) return Failed("read next to", reply);
  Found found;
  // No such record after the position, or one that is not whole: nothing moves.
  if (!take_entry("read next to", pos_.key, reply, found).ok()) return FileStatus::NotFound();
  pos_.where = Where::kOn;
  pos_.entry = found.entry;
  Take(found, area);
  return FileStatus::Ok();
}

FileStatus ServerKeyedFile::read(AdrFileRecord& area) {
  FileStatus status = Usable(true, FileStatus::ReadNotAllowed());
  if (!status.ok()) return status;
  const std::span<const Byte> number(area.data() + rec::kNumber.offset, rec::kNumber.length);
  const Reply reply = RunStatement(pg::kRead, {number});
  if (!reply.ok()) return Failed("read", reply);
  if (reply.rows() == 0) return FileStatus::NotFound();
  Found found;
  found.record = reply.value(0, 0).data();
  if (reply.value(0, 0).size() != kFileRecordSize || !take_order(reply, 1, found.order))
    return FileStatus::Damaged("read: the record is not whole (" +
                               std::to_string(reply.value(0, 0).size()) +
                               " bytes, or its order missing)");
  pos_ = Position{KeyNumber::kNumber, Where::kOn, {}};
  pos_.entry.assign(number, kBeforeAnySequence);
  Take(found, area);
  return FileStatus::Ok();
}

FileStatus ServerKeyedFile::start(KeyNumber key, Relation relation, const AdrFileRecord& area,
                                  std::size_t length) {
  FileStatus status = Usable(true, FileStatus::ReadNotAllowed());
  if (!status.ok()) return status;
  if (!valid_key(key)) return FileStatus::NotFound();
  const Field f = key_field(key);
  Probe probe;
  probe.size = length == 0 || length > f.length ? f.length : length;
  std::memcpy(probe.bytes.data(), area.data() + f.offset, probe.size);
  const std::optional<StartSeek> start = start_seek(relation, probe);
  if (!start) return FileStatus::NotFound();
  Entry from;  // Empty: from the first entry.
  if (*start != StartSeek::kFirst)
    from.assign({probe.bytes.data(), probe.size}, kBeforeAnySequence);
  const Seek seek = *start == StartSeek::kBefore ? Seek::kBefore
                    : *start == StartSeek::kLast ? Seek::kLast
                                                 : Seek::kFrom;
  Reply reply;
  Found found;
  status = SeekEntry("start", key, seek, from, reply, found);
  // A start reads no record: an entry whose record is not whole still places the file.
  if (found.entry.size == 0) return status.is_at_end() ? FileStatus::NotFound() : status;
  if (relation == Relation::kEqual &&
      std::memcmp(found.entry.key.data(), probe.bytes.data(), probe.size) != 0)
    return FileStatus::NotFound();
  pos_ = Position{key, Where::kBefore, found.entry};
  return FileStatus::Ok();
}

FileStatus ServerKeyedFile::Step(bool forward, AdrFileRecord& area) {
  FileStatus status = Usable(true, FileStatus::ReadNotAllowed());
  if (!status.ok()) return status;
  const bool before_first = pos_.where == Where::kBefore && pos_.entry.size == 0;
  if (forward ? pos_.where == Where::kAfterEnd : before_first) return FileStatus::AtEnd();
  const Seek seek = forward ? (pos_.where == Where::kOn ? Seek::kAfter : Seek::kFrom)
                            : (pos_.where == Where::kAfterEnd ? Seek::kLast : Seek::kBefore);
  Reply reply;
  Found found;
  status =
      SeekEntry(forward ? "read next" : "read previous", pos_.key, seek, pos_.entry, reply, found);
  if (status.is_at_end()) {
    pos_.where = forward ? Where::kAfterEnd : Where::kBefore;
    pos_.entry = Entry();
    return status;
  }
  // An entry whose record is not whole answers "30" and is passed, like any other.
  if (found.entry.size != 0) {
    pos_.where = Where::kOn;
    pos_.entry = found.entry;
  }
  if (status.ok()) Take(found, area);
  return status;
}

void ServerKeyedFile::Take(const Found& found, AdrFileRecord& area) {
  std::memcpy(area.data(), found.record, kFileRecordSize);
  order_ = found.order;
}

Reply ServerKeyedFile::RunStatement(const char* statement,
                                    std::span<const std::span<const Byte>> params, bool in_turn) {
  const auto run = [&] {
    if (!in_turn) return session_.run_with(statement, params);
    std::vector<Reply> replies = session_.run_pipeline(
        {pg::PipelineItem{pg::kTakeTurn, "", true, std::span<const std::span<const Byte>>()},
         pg::PipelineItem{statement, "", false, params}});
    return std::move(replies[replies[0].ok() ? 1 : 0]);
  };
  for (;;) {
    Reply reply = run();
    // A serialization failure (under an isolation stricter than read committed) or a
    // deadlock: nothing of the statement was done, and the other session's change goes on.
    const bool lost_to_another_change =
        reply.outcome() == Outcome::kError && (reply.sqlstate() == pg::kSerializationFailure ||
                                               reply.sqlstate() == pg::kDeadlockDetected);
    // Inside a transaction block (a listing's moment) the whole transaction is lost, and
    // its reason (a conflict with recovery on a standby among them) is the answer.
    if (!lost_to_another_change || session_.in_transaction()) return reply;
  }
}

Attempt ServerKeyedFile::BeginChange(ChangeKind kind, const AdrFileRecord& area,
                                     const AdrFileRecord* handed_over) {
  Attempt attempt;
  if (unknown_ && same_change(*unknown_, kind, area)) {
    attempt = *unknown_;
    attempt.resend = true;
  } else {
    attempt.kind = kind;
    attempt.record = area;
    if (handed_over != nullptr) attempt.handed_over = *handed_over;
    attempt.token = new_token();
  }
  unknown_.reset();
  return attempt;
}

Reply ServerKeyedFile::RunAttempt(const char* statement, const Attempt& attempt,
                                  std::initializer_list<std::span<const Byte>> params,
                                  bool in_turn) {
  std::array<std::span<const Byte>, 4> all;
  std::size_t n = 0;
  for (std::span<const Byte> p : params) all[n++] = p;
  const bool noted = layout_ == pg::Layout::kCurrent;
  if (noted) all[n++] = attempt.token;
  Reply reply = RunStatement(statement, {all.data(), n}, in_turn);
  if (noted && reply.outcome() == Outcome::kLost) {
    unknown_ = attempt;
    unknown_->resend = false;
  }
  // The old tokens pruned now and then, in a transaction of their own: what it does not do
  // (another session's pruning, a role without DELETE) the next one does, and a session it
  // loses fails the next request.
  if (noted && reply.ok() && !create_pending_ && ++changes_ % pg::kPruneEvery == 0)
    session_.run(pg::kPruneTokens, {});
  return reply;
}

FileStatus ServerKeyedFile::FirstCommitted(const Attempt& attempt, bool* committed, Byte* number) {
  *committed = false;
  if (!attempt.resend || layout_ != pg::Layout::kCurrent) return FileStatus::Ok();
  const Reply done = session_.run(pg::kChangeDone, {attempt.token});
  if (!done.ok()) {
    if (done.outcome() == Outcome::kLost) {
      unknown_ = attempt;
      unknown_->resend = false;
    }
    return Failed("looking for the change resent", done);
  }
  *committed = done.rows() == 1 && done.value(0, 0).size() == rec::kNumber.length;
  if (*committed && number != nullptr)
    std::memcpy(number, done.value(0, 0).data(), rec::kNumber.length);
  return FileStatus::Ok();
}

FileStatus ServerKeyedFile::ChangeOne(std::string_view doing, const Attempt& attempt,
                                      const char* statement,
                                      std::initializer_list<std::span<const Byte>> params,
                                      FileStatus none) {
  const Reply reply = RunAttempt(statement, attempt, params);
  // A resend that meets its own token committed, or applies nothing, answers as its first
  // attempt did when that one committed.
  if (attempt.resend && noted_twice(reply)) return FileStatus::Ok();
  if (!reply.ok()) return Failed(doing, reply);
  if (reply.changed() != 0) return CommitCreate(FileStatus::Ok());
  bool committed = false;
  if (const FileStatus looked = FirstCommitted(attempt, &committed, nullptr); !looked.ok())
    return looked;
  return committed ? FileStatus::Ok() : CommitCreate(none);
}

FileStatus ServerKeyedFile::write(const AdrFileRecord& area) {
  const FileStatus status = Usable(mode_ != OpenMode::kInput, FileStatus::WriteNotAllowed());
  if (!status.ok()) return status;
  const Attempt attempt = BeginChange(ChangeKind::kWrite, area, nullptr);
  return ChangeOne("write", attempt, pg::kWrite, {area}, FileStatus::DuplicateKey());
}

NumberedWrite ServerKeyedFile::ResentWrite(const Byte* number, AdrFileRecord& area,
                                           AdrFileRecord& last) {
  std::memcpy(area.data() + rec::kNumber.offset, number, rec::kNumber.length);
  const std::uint64_t stored = parse_digits(number, rec::kNumber.length).value_or(1);
  if (stored <= 1) {
    pos_ = Position();
    return {FileStatus::Ok(), FileStatus::AtEnd(), FileStatus::Ok()};
  }
  write_digits(stored - 1, last.data() + rec::kNumber.offset, rec::kNumber.length);
  pos_ = Position{KeyNumber::kNumber, Where::kOn, {}};
  pos_.entry.assign({last.data() + rec::kNumber.offset, rec::kNumber.length}, kBeforeAnySequence);
  return {FileStatus::Ok(), FileStatus::Ok(), FileStatus::Ok()};
}

NumberedWrite ServerKeyedFile::write_next(AdrFileRecord& area, AdrFileRecord& last) {
  // Where no write can follow, or the statement finds no end marker, the numbering step is
  // the start and the read themselves.
  const FileStatus status = Usable(mode_ != OpenMode::kInput, FileStatus::WriteNotAllowed());
  if (!status.ok()) return number_alone(last, status);
  const Attempt attempt = BeginChange(ChangeKind::kWriteNext, area, nullptr);
  Byte first_number[rec::kNumber.length];
  bool first_committed = false;
  // Each Write waits its turn behind the others on the server (kTakeTurn), so that the
  // number its statement finds is not another's still being committed. An attempt that
  // stored nothing where the number had a next one lost it all the same (to an updater of
  // an earlier release, or where there is no end marker to wait on), which the next attempt
  // sees: the retries end with the Writes they lost to. A resend's attempt fails on its
  // token, or stores nothing, once its first attempt is committed: then it answers as that one did.
  for (;;) {
    const Reply reply = RunAttempt(pg::kWriteNext, attempt, {area}, true);
    if (attempt.resend && noted_twice(reply)) {
      const FileStatus looked = FirstCommitted(attempt, &first_committed, first_number);
      if (!looked.ok()) return {looked, {}, {}};
      if (first_committed) return ResentWrite(first_number, area, last);
    }
    // The number stored by a session that did not wait its turn: the next attempt sees it.
    if (reply.outcome() == Outcome::kError && reply.sqlstate() == pg::kUniqueViolation &&
        reply.constraint() == pg::kNumberConstraint)
      continue;
    if (!reply.ok()) return {Failed("write", reply), {}, {}};
    constexpr int kStored = 3 + kAltKeyCount, kMarked = kStored + 1;
    if (!is_true(reply.value(0, kMarked))) return number_alone(last, FileStatus::Ok());
    NumberedWrite done{FileStatus::Ok(), FileStatus::AtEnd(), FileStatus::Ok()};
    Found found;
    const bool none_before = reply.value(0, 0).empty();
    if (!none_before) done.read = take_entry("write", KeyNumber::kNumber, reply, found);
    if (!none_before && !done.read.ok()) return number_alone(last, FileStatus::Ok());
    const std::span<const Byte> stored = reply.value(0, kStored);
    Byte next[rec::kNumber.length];
    const bool has_next = next_record_number(none_before ? nullptr : found.record, next);
    if (stored.size() != rec::kNumber.length && has_next) {
      const FileStatus looked = FirstCommitted(attempt, &first_committed, first_number);
      if (!looked.ok()) return {looked, {}, {}};
      if (first_committed) return ResentWrite(first_number, area, last);
      continue;
    }
    pos_ = none_before ? Position() : Position{KeyNumber::kNumber, Where::kOn, found.entry};
    if (!none_before) Take(found, last);
    if (!has_next) {
      done.write = FileStatus::OutOfRange();
    } else {
      std::memcpy(area.data() + rec::kNumber.offset, stored.data(), stored.size());
      done.write = CommitCreate(done.write);
    }
    return done;
  }
}

// A rewrite or delete of the record handed over that changed nothing: the record is gone,
// or another process changed it.
FileStatus ServerKeyedFile::Unchanged(std::string_view doing, const AdrFileRecord& area) {
  const std::span<const Byte> number(area.data() + rec::kNumber.offset, rec::kNumber.length);
  const Reply reply = RunStatement(pg::kRead, {number});
  if (!reply.ok()) return Failed(doing, reply);
  return reply.rows() == 0 ? FileStatus::NotFound() : FileStatus::Changed();
}

// A resent ReWrite or Delete checks against the record handed over before its first
// attempt's answer was lost, whatever was read since.
FileStatus ServerKeyedFile::rewrite(const AdrFileRecord& area, const AdrFileRecord* handed_over) {
  const FileStatus status = Usable(mode_ == OpenMode::kInputOutput, FileStatus::UpdateNotAllowed());
  if (!status.ok()) return status;
  if (is_end_marker_number(area.data())) return FileStatus::OutOfRange();
  const Attempt attempt = BeginChange(ChangeKind::kRewrite, area, handed_over);
  if (!attempt.handed_over)
    return ChangeOne("rewrite", attempt, pg::kRewrite, {area}, FileStatus::NotFound());
  const FileStatus changed = ChangeOne("rewrite", attempt, pg::kRewriteIf,
                                       {area, *attempt.handed_over}, FileStatus::NotFound());
  return changed.is_invalid_key() ? Unchanged("rewrite", area) : changed;
}

FileStatus ServerKeyedFile::remove(const AdrFileRecord& area, const AdrFileRecord* handed_over) {
  const FileStatus status = Usable(mode_ == OpenMode::kInputOutput, FileStatus::UpdateNotAllowed());
  if (!status.ok()) return status;
  if (is_end_marker_number(area.data())) return FileStatus::OutOfRange();
  const std::span<const Byte> number(area.data() + rec::kNumber.offset, rec::kNumber.length);
  const Attempt attempt = BeginChange(ChangeKind::kDelete, area, handed_over);
  if (!attempt.handed_over)
    return ChangeOne("delete", attempt, pg::kDelete, {number}, FileStatus::NotFound());
  const FileStatus changed = ChangeOne("delete", attempt, pg::kDeleteIf,
                                       {number, *attempt.handed_over}, FileStatus::NotFound());
  return changed.is_invalid_key() ? Unchanged("delete", area) : changed;
}

// One read-only transaction of repeatable read from the first entry to the last: every
// statement of the listing sees the snapshot its first one took. On a hot standby the
// server may cancel a long one for recovery: its statement fails, and the listing with it.
ListingResult ServerKeyedFile::list(const char* path, const OpenOptions& options,
                                    const ListingRequest& request, const ListingVisitor& visitor) {
  if (Mine()) return {FileStatus::AlreadyOpen().because("the file is open already"), {}};
  ListingResult result;
  if (!(result.opened = open(path, OpenMode::kInput, options)).ok()) return result;
  // A standby whose recovery the listing holds back ends it: between two reads, by ending
  // the session, which leaves the client only libpq's word for it.
  const bool standby = TextValue("SELECT pg_is_in_recovery()") == "t";
  result.read = List(request, visitor, result);
  if (standby && lost_)
    result.read = FileStatus::IoError(
        result.read.reason() +
        " (the server is a standby: its recovery ends a listing that holds it back longer "
        "than max_standby_streaming_delay)");
  // Ends the transaction (and its snapshot) with the session.
  close();
  return result;
}

FileStatus ServerKeyedFile::List(const ListingRequest& request, const ListingVisitor& visitor,
                                 ListingResult& result) {
  if (const Reply begun = session_.run_script("BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY");
      !begun.ok())
    return Failed("beginning the listing's transaction", begun);
  const bool whole = request.count_only && std::all_of(request.from.begin(), request.from.end(),
                                                       [](Byte b) { return b == 0; });
  if (whole) {
    // Text columns: the count of every record and of the end marker among them.
    const Reply counted = session_.run_script(
        "SELECT count(*), count(*) FILTER (WHERE key1 = '\\xffffffffffffffff'::bytea) "
        "FROM adr_record");
    if (!counted.ok() || counted.rows() != 1) return Failed("counting the records", counted);
    const auto number = [&](int column) {
      const std::span<const Byte> v = counted.value(0, column);
      return std::strtoull(std::string(v.begin(), v.end()).c_str(), nullptr, 10);
    };
    if (!visitor.begin || visitor.begin()) {
      result.end_marker = number(1) != 0;
      result.entries = number(0) - number(1);
    }
    return FileStatus::Ok();
  }
  AdrFileRecord area = request.from;
  FileStatus status = start(request.key, Relation::kNotLess, area, 0);
  if (visitor.begin && !visitor.begin()) return FileStatus::Ok();
  if (status.is_invalid_key()) return FileStatus::Ok();  // Nothing at or after the value.
  while (status.ok()) {
    status = Step(true, area);
    if (status.is_at_end()) return FileStatus::Ok();
    if (!status.ok()) break;
    const bool marker = is_end_marker_number(area.data());
    result.end_marker = result.end_marker || marker;
    if (!marker) ++result.entries;
    if (visitor.entry && !visitor.entry(area, order_)) return FileStatus::Ok();
  }
  return status;
}

// A holder as one line: "backend pid 4242 (reader, since ..., role ..., client ...)".
std::string holder_text(const FileHolder& h) {
  return "backend pid " + h.pid + " (" + h.mode + (h.since.empty() ? "" : ", since " + h.since) +
         (h.more.empty() ? "" : ", " + h.more) + ")";
}

FileHolders ServerKeyedFile::QueryHolders() {
  const Reply reply = session_.run_script(pg::holders_query());
  if (!reply.ok()) return {FileStatus::IoError(failed("asking who holds the file", reply)), {}};
  FileHolders found{FileStatus::Ok(), {}};
  const auto text = [&](int row, int column) {
    const std::span<const Byte> v = reply.value(row, column);
    return std::string(v.begin(), v.end());
  };
  for (int row = 0; row < reply.rows(); ++row) {
    FileHolder h{text(row, 0), text(row, 1), text(row, 2), ""};
    for (auto [name, column] : {std::pair{"role", 3}, {"application", 4}, {"address", 5}}) {
      const std::string value = text(row, column);
      if (!value.empty()) h.more += (h.more.empty() ? "" : ", ") + std::string(name) + " " + value;
    }
    found.holders.push_back(h);
  }
  return found;
}

FileStatus ServerKeyedFile::NameHolder(FileStatus status) {
  if (status != FileStatus::InUse()) return status;
  const FileHolders found = QueryHolders();
  if (!found.status.ok() || found.holders.empty()) return status;
  return FileStatus::InUse(status.reason() + "; held by " + holder_text(found.holders.front()));
}

FileStatus ServerKeyedFile::ConnectForService(std::chrono::milliseconds deadline) {
  if (Mine()) return FileStatus::AlreadyOpen().because("the file is open already");
  session_.close();  // A parent's session, in a forked child: dropped quietly.
  open_ = false;
  session_.set_deadline(deadline);
  if (std::string why; !session_.connect(conninfo_, &why)) return FileStatus::IoError(why);
  return FileStatus::Ok();
}

FileHolders ServerKeyedFile::holders(const char*, const OpenOptions& options) {
  if (FileStatus s = ConnectForService(options.server_deadline); !s.ok()) return {s, {}};
  FileHolders found = QueryHolders();
  session_.close();
  return found;
}

FileFigures ServerKeyedFile::figures(const char*, const OpenOptions& options) {
  if (FileStatus s = ConnectForService(options.server_deadline); !s.ok()) return {s, {}};
  // A Create or a compaction holds the tables' lock until it ends: the figures wait for it
  // a moment only, and then give the holders alone.
  const Reply reply = session_.run_script("SET LOCAL lock_timeout = '1s';\n" + pg::figures_query());
  if (reply.outcome() == Outcome::kError && reply.sqlstate() == pg::kInUse) {
    const Reply held = session_.run_script("SELECT count(*) FROM (" + pg::holders_query() + ") h");
    session_.close();
    if (!held.ok() || held.rows() != 1)
      return {FileStatus::IoError(failed("counting the file's holders", held)), {}};
    const std::span<const Byte> v = held.value(0, 0);
    return {FileStatus::Ok(),
            {{"entries", "unknown (a Create or a compaction holds the tables)"},
             {"holders", std::string(v.begin(), v.end())}}};
  }
  session_.close();
  if (reply.outcome() == Outcome::kError && reply.sqlstate() == pg::kUndefinedTable)
    return {FileStatus::Missing(failed("the tables are missing", reply)), {}};
  if (!reply.ok() || reply.rows() != 1)
    return {FileStatus::IoError(failed("reading the file's figures", reply)), {}};
  FileFigures figures{FileStatus::Ok(), {}};
  const char* names[] = {"entries",     "format version", "table bytes",
                         "index bytes", "total bytes",    "holders"};
  for (int column = 0; column < 6; ++column) {
    const std::span<const Byte> v = reply.value(0, column);
    figures.lines.emplace_back(names[column], std::string(v.begin(), v.end()));
  }
  return figures;
}

// The records' table rewritten by VACUUM FULL, with its indexes, under Create's lock: the
// server's own compaction, which keeps the tables themselves, and with them their rights,
// the views and every object made on them. Nobody has the file open meanwhile.
RebuildResult ServerKeyedFile::rebuild(const char*, RebuildSource source, const Progress&) {
  if (source == RebuildSource::kSalvage)
    return {FileStatus::IoError(
        "salvage searches a local file's pages; the server's file has none (adr-reload "
        "--compact rebuilds its tables)")};
  RebuildResult result;
  // As long as the server takes.
  if (!(result.status = ConnectForService(std::chrono::milliseconds(0))).ok()) return result;
  result.status = Hold(OpenMode::kOutput, std::chrono::milliseconds(0));
  if (result.status.ok()) result.status = Compact(&result.entries);
  result.status = NameHolder(result.status);
  session_.close();  // Lets go of the locks.
  LetGo();
  return result;
}

std::string ServerKeyedFile::TextValue(const std::string& sql) {
  const Reply reply = session_.run_script(sql);
  if (!reply.ok() || reply.rows() != 1) return "";
  const std::span<const Byte> v = reply.value(0, 0);
  return std::string(v.begin(), v.end());
}

FileStatus ServerKeyedFile::Compact(std::uint64_t* entries) {
  FileStatus status = TakeCreateLock();
  if (!status.ok()) return status;
  pg::Layout layout = pg::Layout::kCurrent;
  if (status = format_status(session_.run_pipeline({{"", pg::format_query()}})[0], &layout);
      !status.ok())
    return status;
  // VACUUM FULL passes over a table the role does not own with a warning alone: the
  // table's storage is then the one it had.
  const std::string kStorage = "SELECT pg_relation_filenode('adr_record')";
  const std::string before = TextValue(kStorage);
  for (const char* table : {"adr_record", "adr_change"}) {
    if (layout == pg::Layout::kEarlier && std::string_view(table) == "adr_change") continue;
    if (const Reply vacuumed = session_.run_script(std::string("VACUUM FULL ") + table);
        !vacuumed.ok())
      return FileStatus::IoError(failed(std::string("compacting ") + table, vacuumed));
  }
  if (before.empty() || TextValue(kStorage) == before)
    return FileStatus::Denied("only the owner of the tables (or a superuser) may compact them");
  if (const Reply analyzed = session_.run_script("ANALYZE adr_record"); !analyzed.ok())
    return FileStatus::IoError(failed("analyzing the records' table", analyzed));
  const std::string count = TextValue(
      "SELECT count(*) FILTER (WHERE key1 <> '\\xffffffffffffffff'::bytea) FROM adr_record");
  *entries = std::strtoull(count.c_str(), nullptr, 10);
  return FileStatus::Ok();
}

// The records of a bulk load in COPY's binary format, a batch at a time: the header, one
// row per record (data, then its sequence numbers), the trailer.
class CopyRows {
 public:
  static constexpr std::size_t kBatch = 4096;  // Records per chunk: about 1.6 MB.

  CopyRows(std::span<const LoadRecord> records, const Progress& progress)
      : records_(records), progress_(progress) {}

  // The next chunk; empty after the trailer.
  std::span<const Byte> next() {
    chunk_.clear();
    if (done_ > records_.size()) return {};
    if (done_ == 0) Put("PGCOPY\n\xFF\r\n\0\0\0\0\0\0\0\0\0", 19);  // Signature, flags, extension.
    const std::size_t end = std::min(records_.size(), done_ + kBatch);
    for (; done_ < end; ++done_) PutRow(records_[done_]);
    if (done_ == records_.size()) {
      Put("\xFF\xFF", 2);  // The trailer: a field count of -1.
      ++done_;
    }
    if (progress_) progress_(std::min(done_, records_.size()), records_.size());
    return chunk_;
  }

 private:
  void Put(const char* bytes, std::size_t n) { chunk_.insert(chunk_.end(), bytes, bytes + n); }
  void PutInt(std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) chunk_.push_back(static_cast<Byte>(value >> (8 * i)));
  }
  void PutRow(const LoadRecord& r) {
    PutInt(1 + kAltKeyCount, 2);
    PutInt(kFileRecordSize, 4);
    chunk_.insert(chunk_.end(), r.record.begin(), r.record.end());
    for (std::uint64_t seq : r.seqs) {
      PutInt(8, 4);
      PutInt(seq, 8);
    }
  }

  std::span<const LoadRecord> records_;
  const Progress& progress_;
  std::size_t done_ = 0;  // Records put so far; one more once the trailer is.
  std::vector<Byte> chunk_;
};

// A statement of the load that failed while `doing`: its SQLSTATE told apart where the
// caller can act on it.
FileStatus load_failure(std::string_view doing, const Reply& reply) {
  const std::string why = "load: " + failed(doing, reply);
  if (reply.sqlstate() == pg::kInsufficientPrivilege) return FileStatus::Denied(why);
  if (reply.sqlstate() == pg::kUniqueViolation) return FileStatus::DuplicateKey().because(why);
  return FileStatus::IoError(why);
}

FileStatus ServerKeyedFile::load(const char*, std::span<const LoadRecord> records,
                                 const Progress& progress) {
  // A load takes as long as the server does.
  if (FileStatus s = ConnectForService(std::chrono::milliseconds(0)); !s.ok()) return s;
  FileStatus status = Hold(OpenMode::kOutput, std::chrono::milliseconds(0));
  if (status.ok()) status = Load(records, progress);
  status = NameHolder(status);
  // Ends the session: a transaction left open is rolled back, and the lock dropped.
  session_.close();
  LetGo();
  return status;
}

FileStatus ServerKeyedFile::Load(std::span<const LoadRecord> records, const Progress& progress) {
  FileStatus status = TakeCreateLock();
  if (!status.ok()) return status;
  // One transaction from here to the commit: the tables made anew hide the earlier ones
  // from every other session until then, and a rollback brings those back.
  if (const Reply made = session_.run_script("BEGIN;\n" + pg::create_tables_script()); !made.ok())
    return load_failure("making the tables", made);
  const pg::Statement& sequence = pg::load_sequence();  // Prepared once the sequence is there.
  if (const std::vector<Reply> prepared = session_.run_pipeline({{sequence.name, sequence.sql}});
      !prepared[0].ok())
    return load_failure("preparing the sequence's setting", prepared[0]);
  CopyRows rows(records, progress);
  if (const Reply copied = session_.copy_in(pg::load_copy(), [&] { return rows.next(); });
      !copied.ok())
    return load_failure("copying the records in", copied);
  // Indexes built once over the whole table: far fewer page writes than row by row.
  if (const Reply indexed = session_.run_script(pg::create_indexes_script()); !indexed.ok())
    return load_failure("indexing keys 2 to 5", indexed);
  std::uint64_t highest = 0;
  for (const LoadRecord& r : records)
    for (std::uint64_t seq : r.seqs) highest = std::max(highest, seq);
  Byte next[8];
  put_big_endian64(highest + 1, next);
  if (const Reply set = session_.run(sequence.name.c_str(), {std::span<const Byte>(next)});
      !set.ok())
    return load_failure("setting the sequence", set);
  // A session lost during the commit leaves its outcome unknown: "30" either way.
  const Reply committed = session_.run_script("COMMIT");
  return committed.ok() ? FileStatus::Ok()
                        : FileStatus::IoError("load: " + failed("committing", committed));
}

}  // namespace

std::unique_ptr<KeyedFile> make_pg_keyed_file(std::string conninfo) {
  return std::make_unique<ServerKeyedFile>(std::move(conninfo));
}

}  // namespace adr
