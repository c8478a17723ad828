// The engine the caller's environment chooses (settings.h), at each Create and Open and at
// each service for the tools: ADR_DATABASE set and not empty selects the PostgreSQL server
// its libpq connection string names, through libadrio-pg.so.1 loaded from the directory
// libadrio.so was loaded from (the module's, the file handler's and the tools' alike, since
// each process that uses the choice has libadrio.so); otherwise the local file. The choice holds
// until the file is closed. A server library that is missing or built for another interface makes
// the open answer "30" with the reason.
//
// Each open hands the chosen engine the environment's options, with what the caller's
// `options` ask for beyond them: a full walk or synced commits asked for there hold whatever
// the environment says; the server deadline is the environment's.
#ifndef ADR_CHOICE_ENGINE_CHOICE_H_
#define ADR_CHOICE_ENGINE_CHOICE_H_

#include <memory>
#include <string>

#include "choice/settings.h"
#include "storage/keyed_file.h"

namespace adr {

std::unique_ptr<KeyedFile> make_keyed_file();

// The connection string the choice would use now; empty: the local file.
std::string chosen_database();

// What messages name the file the choice would open at `path` by: the path itself for the
// local file, "ADR_DATABASE" for the server's (its connection string may hold a password).
std::string chosen_file_label(const std::string& path);

}  // namespace adr

#endif  // ADR_CHOICE_ENGINE_CHOICE_H_
