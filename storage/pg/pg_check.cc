/*
 * Checks an address file on a PostgreSQL server by running count queries and turning every
 * unexpected count into a line of the report. The work goes through gates in order: connect,
 * claim, begin a read-only transaction, match the format mark; a gate that fails adds its problem
 * and returns at once. After that, one Check object carries the session and the result through the
 * queries. Its first failed query silences the later ones, and Finish then gives the reason for
 * that failure in place of the findings.
 */
#include "storage/pg/pg_check.h"

#include <cstdlib>
#include <string_view>

#include "records/file_record.h"
#include "storage/pg/schema.h"
#include "storage/pg/session.h"
#include "storage/pg/sqlstate.h"

namespace adr {
namespace {

// A count query's value, from its text reply.
std::uint64_t count_of(const pg::Reply& reply) {
  const std::span<const Byte> v = reply.value(0, 0);
  return std::strtoull(std::string(v.begin(), v.end()).c_str(), nullptr, 10);
}

class Check {
 public:
  explicit Check(pg::Session& session) : session_(session) {}

  // The count `sql` answers. A query that fails says nothing about the file: the check
  // stops there (its transaction is aborted), and the file counts as not checked.
  bool Count(const std::string& sql, std::uint64_t* n) {
    // After a failure nothing more is sent and the caller's count stays as it was, so a count may
    // be used only when this returns true.
    if (!cannot_check_.empty()) return false;
    const pg::Reply reply = session_.run_script(sql);
    if (!reply.ok()) {
      cannot_check_ = "a query failed (" + reply.error() + ")";
      return false;
    }
    *n = count_of(reply);
    return true;
  }
  // A problem when `sql` counts rows.
  void ExpectNone(const std::string& sql, const std::string& what) {
    std::uint64_t n = 0;
    if (Count(sql, &n) && n != 0) Problem(std::to_string(n) + " " + what);
  }
  // The result, or, after a failed query, only why the file could not be checked.
  KeyedFileCheck Finish() {
    if (cannot_check_.empty()) return result;
    // A fresh result, so that the flags, counts and problems gathered before the failure are not
    // taken for a finished check.
    KeyedFileCheck not_checked;
    not_checked.problems.push_back(cannot_check_);
    not_checked.problem_count = 1;
    return not_checked;
  }
  void Problem(const std::string& text) {
    // The list stops growing at kMaxReported while the count goes on, so problem_count can exceed
    // the number of texts.
    if (result.problems.size() < KeyedFileCheck::kMaxReported) result.problems.push_back(text);
    ++result.problem_count;
  }

  KeyedFileCheck result;

 private:
  pg::Session& session_;
  std::string cannot_check_;
};

// Two hex digits make a byte: n = 2 gives '\xffff'::bytea.
std::string hex_bytes(std::size_t n) { return "'\\x" + std::string(2 * n, 'f') + "'::bytea"; }

}  // namespace

KeyedFileCheck check_pg_file(const std::string& conninfo) {
  pg::Session session;
  Check check(session);
  KeyedFileCheck& result = check.result;
  if (std::string why; !session.connect(conninfo, &why)) {
    check.Problem(why);
    return result;
  }
  // The file's lock: the table lock, in the check's own transaction, where the schema has
  // adr_lock; the advisory lock otherwise (schema.h). The claim's courtesy form checks the
  // schema either way.
  const auto claim = [&](bool binds) {
    std::vector<pg::Reply> claimed =
        session.run_pipeline({{"", pg::claim_script(OpenMode::kInput, binds)}});
    if (claimed[0].ok()) return true;
    const std::string_view state = claimed[0].sqlstate();
    check.Problem(state == pg::kNoSchema || state == pg::kInUse
                      ? claimed[0].message()
                      : "the schema cannot be read (" + claimed[0].error() + ")");
    return false;
  };
  if (!claim(false)) return result;
  // One snapshot for every query; each index read on its own (no table scan).
  const std::string begin =
      "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY; "
      "SET LOCAL enable_seqscan = off; SET LOCAL enable_bitmapscan = off";
  pg::Reply begun = session.run_script(begin + "; LOCK TABLE adr_lock IN ACCESS SHARE MODE NOWAIT");
  if (begun.sqlstate() == pg::kUndefinedTable) {
    // The failed LOCK left the transaction aborted, and the server refuses further statements
    // until it is rolled back.
    session.run_script("ROLLBACK");
    if (!claim(true)) return result;
    begun = session.run_script(begin);
  }
  if (begun.sqlstate() == pg::kInUse) {
    check.Problem("in use: a Create holds the file");
    return result;
  }
  if (!begun.ok()) {
    check.Problem("the server refused a read-only transaction (" + begun.error() + ")");
    return result;
  }
  const pg::Reply format = session.run_script("SELECT name || ' ' || version FROM adr_format");
  const std::string name = std::string(pg::kFormatName) + " ";
  const std::span<const Byte> mark = format.value(0, 0);
  const std::string_view marked(reinterpret_cast<const char*>(mark.data()), mark.size());
  if (!format.ok() || format.rows() != 1 ||
      (marked != name + pg::kFormatVersion && marked != name + pg::kEarlierFormatVersion)) {
    check.Problem(format.ok() ? "not an address file of this format (format mark)"
                              : "no address file here (" + format.error() + ")");
    return result;
  }
  result.opened = true;
  if (!check.Count("SELECT count(*) FROM adr_record WHERE key1 >= ''::bytea", &result.records))
    return check.Finish();
  result.readable = true;
  check.ExpectNone(
      "SELECT count(*) FROM adr_record WHERE length(data) <> " + std::to_string(kFileRecordSize),
      "records not " + std::to_string(kFileRecordSize) + " bytes long");
  for (int k = 2; k <= kKeyCount; ++k) {
    const KeyNumber key = static_cast<KeyNumber>(k);
    const std::string kc = pg::key_column(key), sc = pg::seq_column(key), n = key_name(key);
    // Key 1 has no slot here: key 2 goes to index 0, key 5 to index 3.
    std::uint64_t& entries = result.index_entries[k - 2];
    if (check.Count(
            "SELECT count(*) FROM adr_record WHERE (" + kc + ", " + sc + ") >= (''::bytea, 0)",
            &entries) &&
        entries != result.records)
      check.Problem(n + ": " + std::to_string(entries) + " index entries for " +
                    std::to_string(result.records) + " records");
    // IS DISTINCT FROM also counts a NULL key column as a mismatch, which <> would pass over.
    check.ExpectNone("SELECT count(*) FROM adr_record WHERE " + kc + " IS DISTINCT FROM " +
                         pg::key_bytes("data", key),
                     "records whose " + n + " is not their bytes");
    // Counts repeated pairs, not rows: three records sharing one key value and number count as
    // one.
    check.ExpectNone("SELECT count(*) FROM (SELECT 1 FROM adr_record GROUP BY " + kc + ", " + sc +
                         " HAVING count(*) > 1) d",
                     "sequence numbers used twice in " + n);
    // With last_value 7, the next number is 8 once is_called is true, so an entry numbered 8 is
    // reported and 7 is not; while is_called is false the next is 7 itself, and 7 is reported.
    check.ExpectNone("SELECT count(*) FROM adr_record, adr_sequence WHERE " + sc +
                         " >= last_value + CASE WHEN is_called THEN 1 ELSE 0 END",
                     n + " entries at or above the next sequence number");
  }
  // The subtraction turns a missing marker into a count: one marker gives 0 and passes, none gives
  // 1 and is reported.
  check.ExpectNone("SELECT 1 - count(*) FROM adr_record WHERE data = " +
                       hex_bytes(kFileRecordSize) + " AND key1 = " + hex_bytes(rec::kNumber.length),
                   "end marker missing");
  // The reply is not looked at: the transaction wrote nothing, and after a failed query COMMIT
  // just rolls it back.
  session.run_script("COMMIT");
  return check.Finish();
}

}  // namespace adr
