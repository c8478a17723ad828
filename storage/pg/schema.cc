#include "storage/pg/schema.h"

#include <array>
#include <cctype>

namespace adr::pg {
namespace {

bool has_sequence(KeyNumber key) { return key != KeyNumber::kNumber; }

std::string column(const char* prefix, KeyNumber key) {
  return prefix + std::to_string(static_cast<int>(key));
}

KeyNumber key_number(int k) { return static_cast<KeyNumber>(k); }

// A last column of every read: null, of the table's row type. A Create makes a new table,
// with a new row type; a statement prepared against the table it replaced then no longer
// answers the type it was prepared with, and the server refuses it (kReplacedFile) instead
// of reading the new file.
constexpr char kTableIdentity[] = ", NULL::adr_record";

// The sequence columns of keys 2 to 5, each after ", ".
std::string order_columns() {
  std::string columns;
  for (int k = 2; k <= kKeyCount; ++k) columns += ", " + seq_column(key_number(k));
  return columns;
}

// "SELECT keyN, seqN, data, seq2, ... FROM adr_record": an index entry, its record and
// the record's order.
std::string select_entry(KeyNumber key) {
  const std::string s = seq_column(key);
  return "SELECT " + key_column(key) + ", " + (s.empty() ? "0::int8" : s) + ", data" +
         order_columns() + kTableIdentity + " FROM adr_record";
}

// The entry compared with parameters $first (key bytes) and $first + 1 (sequence number).
std::string entry_relation(KeyNumber key, const char* relation, int first) {
  const std::string k = key_column(key), s = seq_column(key), p = "$" + std::to_string(first);
  if (s.empty()) return k + " " + relation + " " + p + "::bytea";
  return "(" + k + ", " + s + ") " + relation + " (" + p + "::bytea, $" +
         std::to_string(first + 1) + "::int8)";
}

std::string seek_sql(KeyNumber key, Seek seek) {
  const std::string k = key_column(key);
  const std::string s = seq_column(key);
  std::string sql = select_entry(key);
  const char* relation = seek == Seek::kAfter ? ">" : seek == Seek::kFrom ? ">=" : "<";
  if (seek != Seek::kLast) sql += " WHERE " + entry_relation(key, relation, 1);
  const char* order = seek == Seek::kBefore || seek == Seek::kLast ? " DESC" : "";
  sql += " ORDER BY " + k + order;
  if (!s.empty()) sql += ", " + s + order;
  return sql + " LIMIT 1";
}

constexpr std::array<Seek, 4> kSeeks = {Seek::kAfter, Seek::kFrom, Seek::kBefore, Seek::kLast};

// The change token's part of a change statement of the current layout: the token
// ($`param`) noted beside each row `source` answers (its key1), in the change's own
// transaction.
std::string noted(const char* source, int param) {
  return ", noted AS (INSERT INTO adr_change (token, number) SELECT $" + std::to_string(param) +
         "::bytea, key1 FROM " + source + ")";
}

// A change of one row as one statement of `layout`: of the current one with the token
// ($`param`) noted, answering the changed row's key1 (so its count is the rows changed).
std::string change(Layout layout, const std::string& sql, int param) {
  if (layout == Layout::kEarlier) return sql;
  return "WITH changed AS (" + sql + " RETURNING key1)" + noted("changed", param) +
         " SELECT key1 FROM changed";
}

// The numbered Write's statement of `layout` (schema.h, kWriteNext). The number is computed
// from the highest one in the statement's snapshot, found by an index scan backward on key
// 1 (a few pages at any size), when its eight bytes are digits (nothing left once they
// are trimmed: cheaper than a pattern). Numbered Writes take their turns (kTakeTurn), so
// none finds a number another is storing; a session that stored that number all the same
// (a Write of a given number) makes the insert fail on key 1's uniqueness, once it commits
// if it is still inserting (the insert waits for it), and the caller runs it again in a
// newer snapshot, which holds that number. A plain insert, not ON CONFLICT's speculative
// one, which costs the server some 5 us more. With it, what a start on the end marker and
// a read of the entry before it would find, from the same snapshot.
std::string write_next_sql(Layout layout) {
  std::string new_seqs, high_order;
  for (int k = 2; k <= kKeyCount; ++k) {
    new_seqs += ", n";
    high_order += ", high." + seq_column(key_number(k));
  }
  return "WITH marker AS (SELECT 1 FROM adr_record WHERE key1 = '\\xffffffffffffffff'::bytea),"
         " high AS (SELECT key1, data" +
         order_columns() +
         " FROM adr_record"
         " WHERE key1 < '\\xffffffffffffffff'::bytea ORDER BY key1 DESC LIMIT 1),"
         " highest AS (SELECT CASE WHEN NOT EXISTS (SELECT 1 FROM high) THEN 0"
         " WHEN (SELECT ltrim(encode(key1, 'escape'), '0123456789') FROM high) = ''"
         " THEN (SELECT encode(key1, 'escape') FROM high)::int8 END AS number),"
         " stored AS (INSERT INTO adr_record (data" +
         order_columns() +
         ")"
         " SELECT overlay($1::bytea PLACING decode(lpad((highest.number + 1)::text, 8, '0'), "
         "'escape')"
         " FROM 1 FOR 8)" +
         new_seqs +
         " FROM highest, nextval('adr_sequence') n"
         " WHERE highest.number < 99999999 AND EXISTS (SELECT 1 FROM marker)"
         " RETURNING key1)" +
         (layout == Layout::kCurrent ? noted("stored", 2) : "") +
         " SELECT high.key1, 0::int8, high.data" + high_order +
         ", (SELECT key1 FROM stored),"
         " EXISTS (SELECT 1 FROM marker) FROM (SELECT) AS one LEFT JOIN high ON true";
}

struct Statements {
  std::array<std::vector<Statement>, 2> all;  // By layout.
  std::array<std::array<std::string, kSeeks.size()>, kKeyCount> seek_names;
  std::array<std::array<std::string, 2>, kKeyCount> reach_names;

  Statements() {
    std::vector<Statement> reads;
    for (int k = 1; k <= kKeyCount; ++k) {
      for (int after = 0; after < 2; ++after) {
        std::string name = "adr_reach_" + std::to_string(k) + "_" + std::to_string(after);
        reach_names[k - 1][after] = name;
        reads.push_back({name, select_entry(key_number(k)) + " WHERE key1 = $1::bytea AND " +
                                   entry_relation(key_number(k), after ? ">" : ">=", 2)});
      }
      for (Seek seek : kSeeks) {
        std::string name =
            "adr_seek_" + std::to_string(k) + "_" + std::to_string(static_cast<int>(seek));
        seek_names[k - 1][static_cast<int>(seek)] = name;
        reads.push_back({name, seek_sql(key_number(k), seek)});
      }
    }
    reads.push_back({kRead, "SELECT data" + order_columns() + kTableIdentity +
                                " FROM adr_record WHERE key1 = $1::bytea"});
    for (Layout layout : {Layout::kEarlier, Layout::kCurrent}) {
      std::vector<Statement>& set = all[static_cast<int>(layout)];
      set = reads;
      AddChanges(layout, set);
      if (layout == Layout::kCurrent) {
        set.push_back({kChangeDone, "SELECT number FROM adr_change WHERE token = $1::bytea"});
        // Skipping the tokens another session is pruning: no one waits on another here.
        set.push_back(
            {kPruneTokens,
             "DELETE FROM adr_change WHERE token IN (SELECT token FROM adr_change WHERE token <"
             " int8send((extract(epoch FROM statement_timestamp()) * 1000000)::int8 - " +
                 std::to_string(static_cast<long long>(kTokenLifeHours) * 3600 * 1000000) +
                 ") ORDER BY token LIMIT " + std::to_string(kTokensPruned) +
                 " FOR UPDATE SKIP LOCKED)"});
      }
    }
  }

  static void AddChanges(Layout layout, std::vector<Statement>& set) {
    std::string new_seqs, kept_seqs;
    for (int k = 2; k <= kKeyCount; ++k) {
      const KeyNumber key = key_number(k);
      const std::string s = seq_column(key);
      new_seqs += ", n";
      // A rewrite that keeps a key keeps its entry's place; a changed key goes last.
      kept_seqs += ", " + s + " = CASE WHEN " + key_column(key) + " = " +
                   key_bytes("$1::bytea", key) + " THEN " + s + " ELSE nextval('adr_sequence') END";
    }
    set.push_back(
        {kWrite,
         change(layout,
                "INSERT INTO adr_record (data" + order_columns() + ") SELECT $1::bytea" + new_seqs +
                    " FROM nextval('adr_sequence') n ON CONFLICT (key1) DO NOTHING",
                2)});
    set.push_back(
        {kRewrite, change(layout,
                          "UPDATE adr_record SET data = $1::bytea" + kept_seqs +
                              " WHERE key1 = " + key_bytes("$1::bytea", KeyNumber::kNumber),
                          2)});
    set.push_back({kDelete, change(layout, "DELETE FROM adr_record WHERE key1 = $1::bytea", 2)});
    set.push_back({kWriteNext, write_next_sql(layout)});
    // A row lock on the end marker (UPDATE on adr_record, which an updater has), held to the
    // commit of the transaction it starts.
    set.push_back({kTakeTurn,
                   "SELECT 1 FROM adr_record WHERE key1 = '\\xffffffffffffffff'::bytea"
                   " FOR NO KEY UPDATE"});
    // Under read committed, an UPDATE or DELETE that meets a row another session changed
    // waits for that session, then evaluates its WHERE again on the row as that session
    // left it: the comparison with the record handed over is made against the newest
    // record, inside the change. A compare-and-set, with no lock held between requests.
    // (Under a stricter isolation the server rolls the change back instead, and the engine
    // runs it again in a newer snapshot.)
    set.push_back({kRewriteIf,
                   change(layout,
                          "UPDATE adr_record SET data = $1::bytea" + kept_seqs + " WHERE key1 = " +
                              key_bytes("$1::bytea", KeyNumber::kNumber) + " AND data = $2::bytea",
                          3)});
    set.push_back({kDeleteIf, change(layout,
                                     "DELETE FROM adr_record WHERE key1 = $1::bytea AND data = "
                                     "$2::bytea",
                                     3)});
  }
};

const Statements& statements() {
  static const Statements s;
  return s;
}

// The file's objects whose privileges a rebuild keeps, by kind.
constexpr std::array<std::pair<const char*, const char*>, 5> kFileObjects = {{
    {"adr_format", "TABLE"},
    {"adr_record", "TABLE"},
    {"adr_change", "TABLE"},
    {"adr_sequence", "SEQUENCE"},
    {"adr_fields", "TABLE"},
}};

// adr_text(bytes): the bytes as text in the database's encoding, each byte that does not
// make a printable character there (and each backslash) as \xNN, as the listings show it.
// Printable ASCII, the usual case, takes one pass with no exception block; other bytes are
// tried as characters of one to four bytes. chr(92) is the backslash, whatever the
// session's standard_conforming_strings.
constexpr char kTextFunction[] =
    "CREATE FUNCTION adr_text(b bytea) RETURNS text LANGUAGE plpgsql STABLE STRICT AS $f$"
    " DECLARE plain text := encode(b, 'escape'); shown text := ''; i int := 1; len int;"
    " c text; byte int; BEGIN"
    " IF strpos(plain, chr(92)) = 0 AND plain !~ '[[:cntrl:]]' THEN RETURN plain; END IF;"
    " WHILE i <= length(b) LOOP c := NULL; len := 1; byte := get_byte(b, i - 1);"
    " IF byte BETWEEN 32 AND 126 AND byte <> 92 THEN c := chr(byte);"
    " ELSIF byte >= 128 THEN FOR l IN 1..least(4, length(b) - i + 1) LOOP"
    " BEGIN c := convert_from(substring(b FROM i FOR l), current_setting('server_encoding'));"
    " EXCEPTION WHEN OTHERS THEN c := NULL; END;"
    " IF c IS NOT NULL AND length(c) = 1 AND c !~ '[[:cntrl:]]' THEN len := l; EXIT; END IF;"
    " c := NULL; END LOOP; END IF;"
    " shown := shown || coalesce(c, chr(92) || 'x' || lpad(to_hex(byte), 2, '0'));"
    " i := i + len; END LOOP; RETURN shown; END $f$;\n";

// The reporting view: one text column per stored field (adr_number, adr_key_02, ...), the
// end marker left out; read-only (a trigger refuses every change through it).
std::string fields_view() {
  std::string columns;
  for (const NamedField& f : kFileRecordFields) {
    std::string name = f.name;
    for (char& c : name) c = c == '-' ? '_' : static_cast<char>(std::tolower(c));
    columns += std::string(columns.empty() ? "" : ", ") + "adr_text(substring(data FROM " +
               std::to_string(f.field.offset + 1) + " FOR " + std::to_string(f.field.length) +
               ")) AS " + name;
  }
  return std::string(kTextFunction) + "CREATE VIEW adr_fields AS SELECT " + columns +
         " FROM adr_record WHERE key1 <> '\\xffffffffffffffff'::bytea;\n"
         "CREATE FUNCTION adr_fields_read_only() RETURNS trigger LANGUAGE plpgsql AS $f$BEGIN"
         " RAISE EXCEPTION 'adr_fields is read-only: the file changes through ADR-IO'"
         " USING ERRCODE = 'insufficient_privilege'; END$f$;\n"
         "CREATE TRIGGER adr_fields_read_only INSTEAD OF INSERT OR UPDATE OR DELETE ON adr_fields"
         " FOR EACH ROW EXECUTE FUNCTION adr_fields_read_only();\n";
}

// The privileges on the file's objects, as the transaction's setting adr.kept_grants (JSON:
// object, grantee's oid, 0 for PUBLIC, privilege, grant option), leaving out the role that
// rebuilds (it owns the new objects); adr.kept_change says whether adr_change was there.
std::string keep_grants() {
  std::string names;
  for (const auto& [name, kind] : kFileObjects)
    names += std::string(names.empty() ? "" : ", ") + "'" + name + "'";
  return "DO $$BEGIN PERFORM set_config('adr.kept_grants', coalesce((SELECT json_agg(json_build_"
         "object('name', c.relname, 'grantee', a.grantee, 'privilege', a.privilege_type,"
         " 'grantable', a.is_grantable))::text FROM pg_class c CROSS JOIN LATERAL"
         " aclexplode(c.relacl) a WHERE c.relnamespace = (SELECT oid FROM pg_namespace WHERE"
         " nspname = current_schema()) AND c.relname IN (" +
         names +
         ") AND a.grantee <> (SELECT oid FROM pg_roles WHERE rolname = current_user)), '[]'),"
         " true); PERFORM set_config('adr.kept_change', (to_regclass('adr_change') IS NOT"
         " NULL)::text, true); END$$;\n";
}

// The privileges adr.kept_grants holds, granted on the objects of the same names. A file
// without adr_change before (the earlier layout) gives every role that may change
// adr_record what it needs of adr_change.
std::string restore_grants() {
  std::string kinds = "CASE k.name";
  for (const auto& [name, kind] : kFileObjects)
    kinds += std::string(" WHEN '") + name + "' THEN '" + kind + "'";
  kinds += " END";
  const std::string kept =
      "json_to_recordset(current_setting('adr.kept_grants')::json) AS k(name text, grantee oid,"
      " privilege text, grantable bool)";
  const std::string role =
      "CASE WHEN g.grantee = 0 THEN 'PUBLIC' ELSE g.grantee::regrole::text END";
  return "DO $$DECLARE g record; BEGIN FOR g IN SELECT k.privilege, " + kinds +
         " AS kind, k.name, k.grantee, k.grantable FROM " + kept +
         " LOOP EXECUTE format('GRANT %s ON %s %I TO %s%s', g.privilege, g.kind, g.name, " + role +
         ", CASE WHEN g.grantable THEN ' WITH GRANT OPTION' ELSE '' END); END LOOP;"
         " IF NOT current_setting('adr.kept_change')::bool THEN FOR g IN SELECT DISTINCT"
         " k.grantee FROM " +
         kept +
         " WHERE k.name = 'adr_record' AND k.privilege IN ('INSERT', 'UPDATE', 'DELETE') LOOP"
         " EXECUTE format('GRANT SELECT, INSERT, UPDATE, DELETE ON TABLE adr_change TO %s', " +
         role + "); END LOOP; END IF; END$$;\n";
}

// Making the file anew: the tables, then the indexes of keys 2 to 5.
struct CreateScripts {
  std::string drop =
      "DROP VIEW IF EXISTS adr_fields;\n"
      "DROP FUNCTION IF EXISTS adr_text(bytea), adr_fields_read_only();\n"
      "DROP TABLE IF EXISTS adr_record, adr_format, adr_change;\n"
      "DROP SEQUENCE IF EXISTS adr_sequence;\n";
  std::string tables, indexes, both;
  CreateScripts();
};

CreateScripts::CreateScripts() {
  std::string columns =
      "data bytea NOT NULL CHECK (length(data) = " + std::to_string(kFileRecordSize) + ")";
  for (int k = 1; k <= kKeyCount; ++k) {
    const KeyNumber key = key_number(k);
    const std::string name = key_column(key);
    columns += ", " + name + " bytea GENERATED ALWAYS AS (" + key_bytes("data", key) + ") STORED";
    if (!has_sequence(key)) {
      columns += " PRIMARY KEY";
      continue;
    }
    const std::string seq = seq_column(key);
    columns += ", " + seq + " bigint NOT NULL";
    indexes += "CREATE INDEX adr_record_" + name + " ON adr_record (" + name + ", " + seq + ");\n";
  }
  tables = keep_grants() + drop +
           "CREATE TABLE adr_format (name text NOT NULL, version text NOT NULL);\n"
           "INSERT INTO adr_format VALUES ('" +
           std::string(kFormatName) + "', '" + kFormatVersion +
           "');\n"
           "CREATE SEQUENCE adr_sequence;\n"
           "CREATE TABLE adr_change (token bytea PRIMARY KEY, number bytea NOT NULL);\n"
           "CREATE TABLE adr_record (" +
           columns + ");\n" + fields_view() + restore_grants();
  both = tables + indexes;
}

const CreateScripts& create_scripts() {
  static const CreateScripts scripts;
  return scripts;
}

}  // namespace

std::string key_column(KeyNumber key) { return column("key", key); }
std::string seq_column(KeyNumber key) { return has_sequence(key) ? column("seq", key) : ""; }

// substring(data FROM offset + 1 FOR length): the key's bytes of the record.
std::string key_bytes(const std::string& record, KeyNumber key) {
  const Field f = key_field(key);
  return "substring(" + record + " FROM " + std::to_string(f.offset + 1) + " FOR " +
         std::to_string(f.length) + ")";
}

const std::string& seek_statement(KeyNumber key, Seek seek) {
  return statements().seek_names[static_cast<int>(key) - 1][static_cast<int>(seek)];
}

const std::string& reach_statement(KeyNumber key, bool after) {
  return statements().reach_names[static_cast<int>(key) - 1][after ? 1 : 0];
}

const std::vector<Statement>& prepared_statements(Layout layout) {
  return statements().all[static_cast<int>(layout)];
}

const std::string& load_copy() {
  static const std::string copy =
      "COPY adr_record (data" + order_columns() + ") FROM STDIN (FORMAT binary)";
  return copy;
}

const Statement& load_sequence() {
  static const Statement set = {"adr_load_sequence",
                                "SELECT setval('adr_sequence', $1::int8, false)"};
  return set;
}

const std::string& claim_script(OpenMode mode, bool binds) {
  // The schemas of the search path this role may not use, which current_schema() passes
  // over in silence.
  const std::string unusable =
      "(SELECT string_agg(n.nspname, ', ') FROM "
      "unnest(string_to_array(current_setting('search_path'), ',')) p(name)"
      " JOIN pg_namespace n ON n.nspname = btrim(p.name, ' \"') WHERE NOT "
      "has_schema_privilege(n.oid, 'USAGE'))";
  const std::string schema_check = "IF current_schema() IS NULL AND " + unusable +
                                   " IS NOT NULL THEN"
                                   " RAISE EXCEPTION 'permission denied for schema %', " +
                                   unusable + " USING ERRCODE = 'insufficient_privilege'; END IF;";
  const std::string write_check =
      " IF current_setting('transaction_read_only')::bool THEN"
      " RAISE EXCEPTION 'this session cannot write: %', CASE WHEN pg_is_in_recovery()"
      " THEN 'the server is a standby' ELSE 'its transactions are read-only "
      "(default_transaction_read_only)' END"
      " USING ERRCODE = 'read_only_sql_transaction'; END IF;";
  const std::string pin =
      " SELECT n.oid INTO space FROM pg_namespace n WHERE n.nspname = current_schema();"
      " IF space IS NULL THEN RAISE EXCEPTION 'no schema of the search path exists'"
      " USING ERRCODE = 'invalid_schema_name'; END IF;"
      " PERFORM set_config('search_path', quote_ident(current_schema()), false);";
  // Lock keys: a tag in the high half ("ADRF" the file lock, "ADRU" the update lock), the
  // schema's oid in the low half.
  const auto claim = [&](bool binding) {
    const auto lock = [&](const char* take, const char* tag, const char* holder) {
      const std::string taken =
          std::string(take) + "(x'" + tag + "'::bigint << 32 | space::bigint)";
      if (!binding) return " PERFORM " + taken + ";";
      return " IF NOT " + taken + " THEN RAISE EXCEPTION 'in use: " + holder +
             "' USING ERRCODE = 'lock_not_available'; END IF;";
    };
    const std::string file_shared =
        lock("pg_try_advisory_lock_shared", "41445246", "a Create holds the file");
    const auto script = [&](const std::string& body) {
      return "DO $$DECLARE space oid; BEGIN " + schema_check + body + " END$$";
    };
    return std::array<std::string, 3>{
        script(write_check + pin +
               lock("pg_try_advisory_lock", "41445246", "another session has the file open")),
        script(pin + file_shared),
        script(write_check + pin + file_shared +
               lock("pg_try_advisory_lock_shared", "41445255",
                    "an updater of an earlier release has the file open"))};
  };
  static const std::array<std::string, 3> binding = claim(true), courtesy = claim(false);
  return (binds ? binding : courtesy)[static_cast<int>(mode)];
}

const std::string& hold_script(OpenMode mode) {
  static const std::string shared =
      "SET idle_in_transaction_session_timeout = 0; BEGIN;"
      " LOCK TABLE adr_lock IN ACCESS SHARE MODE NOWAIT";
  static const std::string exclusive =
      "SET idle_in_transaction_session_timeout = 0; BEGIN;"
      " LOCK TABLE adr_lock IN ACCESS EXCLUSIVE MODE NOWAIT";
  return mode == OpenMode::kOutput ? exclusive : shared;
}

const std::string& make_lock_table_script() {
  // Every role that may read the file (SELECT on adr_format) may lock it: the roles of a
  // file of the earlier layout keep their opens once it gets its lock table.
  static const std::string make =
      "ROLLBACK; CREATE TABLE IF NOT EXISTS adr_lock ();"
      " DO $$DECLARE g record; BEGIN FOR g IN SELECT DISTINCT a.grantee FROM pg_class c"
      " CROSS JOIN LATERAL aclexplode(c.relacl) a WHERE c.oid = to_regclass('adr_format')"
      " AND a.privilege_type = 'SELECT' AND a.grantee <> (SELECT oid FROM pg_roles WHERE"
      " rolname = current_user) LOOP EXECUTE format('GRANT SELECT ON TABLE adr_lock TO %s',"
      " CASE WHEN g.grantee = 0 THEN 'PUBLIC' ELSE g.grantee::regrole::text END); END LOOP;"
      " END$$";
  return make;
}

const std::string& pin_query() {
  static const std::string pin =
      "SELECT set_config('search_path', quote_ident(current_schema()), false)";
  return pin;
}

const std::string& format_query() {
  static const std::string query =
      "SELECT name, version, "
      "has_table_privilege(to_regclass('adr_record'), 'INSERT') AND "
      "has_table_privilege(to_regclass('adr_record'), 'UPDATE') AND "
      "has_table_privilege(to_regclass('adr_record'), 'DELETE') AND "
      "has_sequence_privilege(to_regclass('adr_sequence'), 'USAGE') AND "
      "(to_regclass('adr_change') IS NULL OR "
      "has_table_privilege(to_regclass('adr_change'), 'SELECT') AND "
      "has_table_privilege(to_regclass('adr_change'), 'INSERT') AND "
      "has_table_privilege(to_regclass('adr_change'), 'UPDATE') AND "
      "has_table_privilege(to_regclass('adr_change'), 'DELETE')) FROM adr_format";
  return query;
}

// The advisory locks of the file in pg_locks: a bigint key shows as its high half in
// classid and its low half (the schema's oid) in objid.
constexpr char kFileLocks[] =
    "FROM pg_locks l WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 1"
    " AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())"
    " AND l.objid = (SELECT oid FROM pg_namespace WHERE nspname = current_schema())"
    " AND l.classid IN (x'41445246'::bigint::oid, x'41445255'::bigint::oid)"
    " AND l.pid <> pg_backend_pid()";

const std::string& holders_query() {
  static const std::string query =
      std::string(
          "SELECT h.pid, h.mode, coalesce(a.backend_start::text, ''),"
          " coalesce(a.usename::text, ''), coalesce(a.application_name, ''),"
          " coalesce(host(a.client_addr), CASE WHEN a.pid IS NULL THEN '' ELSE 'local' "
          "END)"
          " FROM (SELECT l.pid, CASE WHEN bool_or(l.mode = 'ExclusiveLock') THEN 'Create'"
          " WHEN bool_or(l.classid = x'41445255'::bigint::oid) THEN 'updater'"
          " ELSE 'reader' END AS mode ") +
      kFileLocks +
      " GROUP BY l.pid) h LEFT JOIN pg_stat_activity a ON a.pid = h.pid"
      " ORDER BY a.backend_start NULLS LAST, h.pid";
  return query;
}

const std::string& figures_query() {
  static const std::string query =
      std::string(
          "SELECT (SELECT count(*) FROM adr_record"
          " WHERE key1 <> '\\xffffffffffffffff'::bytea),"
          " (SELECT version FROM adr_format LIMIT 1),"
          " pg_table_size('adr_record'), pg_indexes_size('adr_record'),"
          " pg_total_relation_size('adr_record') + pg_total_relation_size('adr_format') +"
          " pg_total_relation_size('adr_sequence') +"
          " coalesce(pg_total_relation_size(to_regclass('adr_change')), 0),"
          " (SELECT count(DISTINCT l.pid) ") +
      kFileLocks + ")";
  return query;
}

const std::string& drop_script() { return create_scripts().drop; }
const std::string& keep_grants_script() {
  static const std::string script = keep_grants();
  return script;
}
const std::string& restore_grants_script() {
  static const std::string script = restore_grants();
  return script;
}
const std::string& create_script() { return create_scripts().both; }
const std::string& create_tables_script() { return create_scripts().tables; }
const std::string& create_indexes_script() { return create_scripts().indexes; }

}  // namespace adr::pg
