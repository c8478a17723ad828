// The server's error codes (SQLSTATE) that the server engine tells apart, named once.
#ifndef ADR_STORAGE_PG_SQLSTATE_H_
#define ADR_STORAGE_PG_SQLSTATE_H_

namespace adr::pg {

// What a read prepared against a table a Create has since replaced answers.
constexpr char kReplacedFile[] = "0A000";
// The class of connection exceptions: the session is over.
constexpr char kConnectionExceptionClass[] = "08";
constexpr char kUniqueViolation[] = "23505";
// A change in a session whose transactions are read-only (a standby, or by its settings).
constexpr char kReadOnlyTransaction[] = "25006";
// No schema of the search path exists.
constexpr char kNoSchema[] = "3F000";
// The two a serializable or a deadlocked change answers: made again, it may go through.
constexpr char kSerializationFailure[] = "40001";
constexpr char kDeadlockDetected[] = "40P01";
constexpr char kInsufficientPrivilege[] = "42501";
// A table of the file is missing.
constexpr char kUndefinedTable[] = "42P01";
// A lock asked for without waiting, or within its lock_timeout, is held by another session.
constexpr char kInUse[] = "55P03";
// The server shuts down, has crashed or does not take connections yet: the session is over.
constexpr char kAdminShutdown[] = "57P01";
constexpr char kCrashShutdown[] = "57P02";
constexpr char kCannotConnectNow[] = "57P03";
// The server found a table's or an index's pages damaged.
constexpr char kDataCorrupted[] = "XX001";
constexpr char kIndexCorrupted[] = "XX002";

}  // namespace adr::pg

#endif  // ADR_STORAGE_PG_SQLSTATE_H_
