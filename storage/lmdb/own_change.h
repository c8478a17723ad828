// What a change of this file object's leaves that its next change would otherwise read
// again from the file. Another process's change, or one of this object's that failed, can
// come between: a write transaction trusts what was carried over only where its id is one
// more than that of the change that left it (no other change was committed between). The
// transaction under way is known by its handle, so that the steps inside it need not ask
// LMDB for its id again.
#ifndef ADR_STORAGE_LMDB_OWN_CHANGE_H_
#define ADR_STORAGE_LMDB_OWN_CHANGE_H_

#include <cstddef>

namespace adr {

template <class T>
class CarriedOver {
 public:
  // Write transaction `txn` with id `id` begins: pending() is what the last committed
  // change left where `txn` follows it, else T{}.
  void Begin(const void* txn, std::size_t id) {
    pending_ = own_txn_ != 0 && id == own_txn_ + 1 ? own_ : T{};
    pending_txn_ = id;
    under_way_ = txn;
  }
  // The transaction begun last ends, committed or not.
  void End(bool committed) {
    own_ = committed ? pending_ : T{};
    own_txn_ = committed ? pending_txn_ : 0;
    pending_ = T{};
    pending_txn_ = 0;
    under_way_ = nullptr;
  }
  void Forget() { *this = CarriedOver(); }

  // Whether `txn` is the write transaction under way.
  bool in(const void* txn) const { return under_way_ != nullptr && txn == under_way_; }
  T& pending() { return pending_; }
  const T& pending() const { return pending_; }

 private:
  T own_{}, pending_{};
  std::size_t own_txn_ = 0, pending_txn_ = 0;
  const void* under_way_ = nullptr;
};

}  // namespace adr

#endif  // ADR_STORAGE_LMDB_OWN_CHANGE_H_
