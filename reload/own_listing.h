// Whether adr-reload's input is a listing of its own target, coming through a pipe from
// an adr-dump that reads that file: a reload from it would put back the file as the
// listing saw it, and lose every change answered after the listing read its entry.
#ifndef ADR_RELOAD_OWN_LISTING_H_
#define ADR_RELOAD_OWN_LISTING_H_

#include <string>

namespace adr {

// True when `fd` is a pipe another process of this user writes into that is adr-dump and
// lists the file at `target` (its -f, read in its working directory) or, where `database` (the
// connection string this process chose; empty: the local file) is not empty, the server's file of
// the same connection string. Found through /proc; false where it cannot be told, and for an
// adr-dump that has ended already.
bool input_lists_own_target(int fd, const std::string& target, const std::string& database);

}  // namespace adr

#endif  // ADR_RELOAD_OWN_LISTING_H_
