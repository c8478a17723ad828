// Fuzz target: the input is a sequence of requests to a fresh run of the access module on
// a real PXADR.DAT in a temporary directory or, with ADR_DATABASE set, on the address file
// of the server it names (whose tables each input begins by dropping: point it only at a
// throwaway database). Any bytes may stand in FC-ACTION, FC-KEY,
// FC-PERCENT and the address record; the decoding leans toward valid actions so that
// files get built, changed and browsed. After every request:
// - FC-STATUS is "S", "F" or "E" and FC-MESSAGE begins with "Address File-";
// - the file's entries are exactly those of an in-memory model of the answered writes,
//   rewrites and deletes (numbers and stored bytes, the end marker untouched), read from
//   the file's own databases (on the server: its tables, each key column holding its
//   record's bytes);
// - a change the model expects is answered "00", one it does not is not;
// - a record read with "00" is one the model holds, byte for byte.
#include <libpq-fe.h>
#include <lmdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "access/adr_io.h"
#include "choice/engine_choice.h"
#include "records/layout.h"
#include "storage/lmdb/lmdb_keyed_file.h"
#include "storage/pg/schema.h"
#include "tests/address_model.h"

namespace adr::testing {
namespace {

[[noreturn]] void Fault(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "FAULT: %s %s\n", what, detail.c_str());
  std::abort();
}

// Bytes of the input, then zeros.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ == end_; }
  Byte Next() { return p_ == end_ ? 0 : *p_++; }
  void Fill(Byte* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = Next();
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Valid actions, the common ones several times.
constexpr const char* kActions[] = {action::kCreate,
                                    action::kCreate,
                                    action::kOpenInput,
                                    action::kOpenInputOutput,
                                    action::kOpenInputOutput,
                                    action::kOpenInputOutput,
                                    action::kClose,
                                    action::kClose,
                                    action::kRead,
                                    action::kRead,
                                    action::kRead,
                                    action::kReadNext,
                                    action::kReadNext,
                                    action::kReadNext,
                                    action::kReadNext,
                                    action::kReadNext,
                                    action::kReadPrior,
                                    action::kReadPrior,
                                    action::kReadPrior,
                                    action::kReadPrior,
                                    action::kRewrite,
                                    action::kRewrite,
                                    action::kRewrite,
                                    action::kRewrite,
                                    action::kWrite,
                                    action::kWrite,
                                    action::kWrite,
                                    action::kWrite,
                                    action::kWrite,
                                    action::kWrite,
                                    action::kWrite,
                                    action::kWrite,
                                    action::kDelete,
                                    action::kDelete,
                                    action::kDelete,
                                    action::kStartAtPercent,
                                    action::kStartAtPercent,
                                    action::kStartAtPercent,
                                    action::kStartEqual,
                                    action::kStartEqual,
                                    action::kStartGreater,
                                    action::kStartGreater,
                                    action::kStartNotLess,
                                    action::kStartNotLess,
                                    action::kStartGreaterOrEqual,
                                    action::kStartGreaterOrEqual};
constexpr std::size_t kActionCount = std::size(kActions);

enum class Mode { kClosed, kOutput, kInput, kInputOutput };

// The entries of the file as its databases hold them: number -> stored record, each
// index holding one entry per record that leads back to it. Faults on anything else.
std::map<std::string, std::string> ReadLocalFile() {
  std::map<std::string, std::string> out;
  MDB_env* env = nullptr;
  MDB_txn* txn = nullptr;
  if (mdb_env_create(&env) != 0 || mdb_env_set_maxdbs(env, 8) != 0 ||
      mdb_env_set_mapsize(env, std::size_t{1} << 30) != 0 ||
      mdb_env_open(env, kFileName, MDB_NOSUBDIR | MDB_NOLOCK | MDB_RDONLY, 0) != 0 ||
      mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0)
    Fault("the file cannot be read");
  MDB_dbi records;
  if (mdb_dbi_open(txn, "records", 0, &records) != 0) Fault("no records database");
  MDB_cursor* c;
  MDB_val k, v;
  mdb_cursor_open(txn, records, &c);
  for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
    const std::string number(static_cast<char*>(k.mv_data), k.mv_size);
    // The end marker is stored in the 34 bytes after its record, its 350 bytes 0xFF implied.
    if (number == std::string(8, '\xff') && v.mv_size == 34) {
      out[number] = std::string(kFileRecordSize, '\xff');
      continue;
    }
    if (k.mv_size != 8 || v.mv_size < kFileRecordSize) Fault("a record of the wrong size");
    out[number] = std::string(static_cast<char*>(v.mv_data), kFileRecordSize);
  }
  mdb_cursor_close(c);
  const char* names[] = {"key2", "key3", "key4", "key5"};
  for (int alt = 0; alt < 4; ++alt) {
    Field f = key_field(static_cast<KeyNumber>(alt + 2));
    MDB_dbi index;
    if (mdb_dbi_open(txn, names[alt], 0, &index) != 0) Fault("no index database", names[alt]);
    std::map<std::string, int> seen;
    mdb_cursor_open(txn, index, &c);
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      std::string number(static_cast<char*>(v.mv_data), v.mv_size);
      auto it = out.find(number);
      if (k.mv_size != f.length + 8 || it == out.end() ||
          it->second.compare(f.offset, f.length, static_cast<char*>(k.mv_data), f.length) != 0 ||
          ++seen[number] > 1)
        Fault("a stray index entry in", names[alt]);
    }
    mdb_cursor_close(c);
    if (seen.size() != out.size()) Fault("an index misses records:", names[alt]);
  }
  mdb_txn_abort(txn);
  mdb_env_close(env);
  return out;
}

// The connection to the server the target runs on: none for the local file. It drops
// and reads the tables on its own, beside the module's sessions and their locks, as the
// local file is read without the module's locks.
PGconn* g_server = nullptr;

std::string Bytes(const PGresult* r, int row, int column) {
  return std::string(PQgetvalue(r, row, column),
                     static_cast<std::size_t>(PQgetlength(r, row, column)));
}

// The entries of the server's file: number -> stored record, each key column holding the
// key's bytes of its record. Faults on anything else.
std::map<std::string, std::string> ReadServerFile() {
  static const std::string query = [] {
    std::string q = "SELECT data";
    for (int k = 1; k <= kKeyCount; ++k) q += ", " + pg::key_column(static_cast<KeyNumber>(k));
    return q + " FROM adr_record";
  }();
  PGresult* r = PQexecParams(g_server, query.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1);
  if (PQresultStatus(r) != PGRES_TUPLES_OK)
    Fault("the server's file cannot be read:", PQresultErrorMessage(r));
  std::map<std::string, std::string> out;
  for (int row = 0; row < PQntuples(r); ++row) {
    const std::string data = Bytes(r, row, 0);
    if (data.size() != kFileRecordSize) Fault("a record of the wrong size");
    for (int k = 1; k <= kKeyCount; ++k) {
      const Field f = key_field(static_cast<KeyNumber>(k));
      if (Bytes(r, row, k) != data.substr(f.offset, f.length))
        Fault("a key column differs from its record");
    }
    if (!out.emplace(data.substr(0, 8), data).second) Fault("a record number twice");
  }
  PQclear(r);
  return out;
}

std::map<std::string, std::string> ReadFile() {
  return g_server != nullptr ? ReadServerFile() : ReadLocalFile();
}

// No file at the start of each input: the local one removed, the server's tables dropped.
void RemoveFile() {
  if (g_server == nullptr) {
    unlink(kFileName);
    return;
  }
  PGresult* r = PQexec(g_server, pg::drop_script().c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK)
    Fault("the server's tables stay:", PQresultErrorMessage(r));
  PQclear(r);
}

std::string Hex(const std::string& s) {
  std::string out;
  char b[4];
  for (unsigned char ch : s) {
    std::snprintf(b, sizeof b, ch >= 0x20 && ch < 0x7f ? "%c" : "\\%02x", ch);
    out += b;
  }
  return out;
}

long long g_requests = 0;  // Over the whole fuzzing run, shown at its end.

class Run {
 public:
  void Request(Input& in) {
    // FC-ACTION.
    Byte pick = in.Next();
    if (pick < 0xF0) {
      std::memcpy(block_.data() + fc::kAction.offset, kActions[pick % kActionCount], 2);
    } else {
      in.Fill(block_.data() + fc::kAction.offset, 2);
    }
    Byte how = in.Next();
    // FC-KEY: a valid selector, any two bytes, or as it was.
    if (how % 8 < 5) {
      block_[fc::kKey.offset] = '0';
      block_[fc::kKey.offset + 1] = static_cast<Byte>('0' + how % 8);
    } else if (how % 8 == 5) {
      in.Fill(block_.data() + fc::kKey.offset, 2);
    }
    // FC-PERCENT: as it was, a percentage up to 100, any nine bytes, or an end.
    switch ((how >> 3) & 3) {
      case 1: {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | in.Next();
        char digits[16];
        std::snprintf(digits, sizeof digits, "%09u", v % 100'000'001u);
        std::memcpy(block_.data() + fc::kPercent.offset, digits, 9);
        break;
      }
      case 2:
        in.Fill(block_.data() + fc::kPercent.offset, 9);
        break;
      case 3:
        std::memcpy(block_.data() + fc::kPercent.offset, in.Next() & 1 ? "100000000" : "000000000",
                    9);
        break;
    }
    // The address record: as it was (the caller keeps what the module left), or changed.
    switch (how >> 5) {
      case 1:
        if (model_.size() > 0) {
          auto it = model_.entries().begin();
          std::advance(it, in.Next() % model_.size());
          std::memcpy(record_.data(), it->first.data(), 8);
        }
        break;
      case 2:
        for (Field f : {rec::kFieldA, rec::kFieldB, rec::kFieldC, rec::kFieldD})
          for (std::size_t i = 0; i < f.length; ++i)
            record_[f.offset + i] = i < 3 ? "aAbB c"[in.Next() % 6] : ' ';
        break;
      case 3: {
        std::size_t at = in.Next() * 2u % kAdrRecordSize;
        std::size_t n = std::min<std::size_t>(in.Next() % 16, kAdrRecordSize - at);
        in.Fill(record_.data() + at, n);
        break;
      }
      case 4:
        in.Fill(record_.data(), 8);
        break;
      case 5:
        for (std::size_t i = 0; i < rec::kFieldF.length; ++i)
          record_[rec::kFieldF.offset + i] = static_cast<Byte>('0' + in.Next() % 10);
        break;
      case 6:
        record_.fill(0x00);
        break;
      case 7:
        record_.fill(0xFF);
        break;
    }
    Send();
  }

 private:
  void Send() {
    const std::string code(reinterpret_cast<char*>(block_.data() + fc::kAction.offset), 2);
    const std::string number = AddressModel::Number(record_.data());
    // What the model expects of this request.
    std::optional<std::string> change;  // "write", "rewrite", "delete"
    std::string given;                  // The number a write takes.
    if (code == action::kWrite && (mode_ == Mode::kOutput || mode_ == Mode::kInputOutput)) {
      if (std::optional<std::string> next = model_.NextNumber()) {
        change = "write";
        given = *next;
      }
    } else if ((code == action::kRewrite || code == action::kDelete) &&
               mode_ == Mode::kInputOutput && number != kEndMarkerNumber && model_.Has(number)) {
      change = code == action::kRewrite ? "rewrite" : "delete";
    }
    const std::array<Byte, kAdrRecordSize> before = record_;

    io_->call(block_.data(), record_.data());
    ++g_requests;

    const Byte status = block_[fc::kStatus.offset];
    if (status != 'S' && status != 'F' && status != 'E')
      Fault("FC-STATUS is", std::string(1, static_cast<char>(status)));
    if (std::memcmp(block_.data() + fc::kMessage.offset, "Address File-", 13) != 0)
      Fault("FC-MESSAGE");
    const std::string file_status(reinterpret_cast<char*>(block_.data() + fc::kFileStatus.offset),
                                  2);

    if (code == action::kCreate && mode_ == Mode::kClosed) {
      model_.Create();
      exists_ = true;
      mode_ = Mode::kOutput;
    } else if ((code == action::kOpenInput || code == action::kOpenInputOutput) &&
               mode_ == Mode::kClosed && exists_) {
      mode_ = code == action::kOpenInput ? Mode::kInput : Mode::kInputOutput;
    } else if (code == action::kClose) {
      mode_ = Mode::kClosed;
    }
    if (change) {
      if (file_status != "00") Fault(change->c_str(), "answered " + Hex(file_status));
      if (*change == "write") {
        if (number != given && AddressModel::Number(record_.data()) != given)
          Fault("write gave the number", Hex(AddressModel::Number(record_.data())));
        model_.Write(record_.data());
      } else if (*change == "rewrite") {
        model_.Rewrite(before.data());
      } else {
        model_.Delete(number);
      }
    } else if ((code == action::kRewrite || code == action::kWrite || code == action::kDelete) &&
               file_status == "00") {
      Fault("an unexpected change answered 00:", code);
    }
    if ((code == action::kRead || code == action::kReadNext || code == action::kReadPrior) &&
        file_status == "00") {
      auto it = model_.entries().find(AddressModel::Number(record_.data()));
      if (it == model_.entries().end() ||
          it->second.compare(0, kFileRecordSize, reinterpret_cast<char*>(record_.data()),
                             kFileRecordSize) != 0)
        Fault("a read returned what the file does not hold:",
              Hex(AddressModel::Number(record_.data())));
    }
    if (exists_ && model_.entries() != ReadFile())
      Fault("the file differs from the model after", code);
  }

  std::unique_ptr<AdrIo> io_ =
      std::make_unique<AdrIo>(g_server != nullptr ? make_keyed_file() : make_lmdb_keyed_file());
  std::array<Byte, kFcBlockSize> block_{};
  std::array<Byte, kAdrRecordSize> record_{};
  AddressModel model_;
  Mode mode_ = Mode::kClosed;
  bool exists_ = false;
};

constexpr int kMaxRequests = 200;

}  // namespace
}  // namespace adr::testing

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/adr-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) std::abort();
  if (const char* database = std::getenv(adr::kDatabaseVariable);
      database != nullptr && *database != 0) {
    PGconn*& server = adr::testing::g_server;
    server = PQconnectdb(database);
    if (PQstatus(server) != CONNECTION_OK)
      adr::testing::Fault("no server:", PQerrorMessage(server));
    PQsetNoticeProcessor(
        server, [](void*, const char*) {}, nullptr);
  }
  std::atexit(
      [] { std::fprintf(stderr, "adr_io_fuzz: %lld requests\n", adr::testing::g_requests); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  adr::testing::RemoveFile();
  {
    adr::testing::Input in(data, size);
    adr::testing::Run run;
    for (int i = 0; i < adr::testing::kMaxRequests && !in.empty(); ++i) run.Request(in);
  }
  return 0;
}
