// The two places an address file can live, as the parameter of the suites that run on both.
#ifndef ADR_TESTS_BACKEND_H_
#define ADR_TESTS_BACKEND_H_

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace adr::testing {

// The local file, or a PostgreSQL server.
enum class Backend { kLocal, kPg };

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kPg ? "Pg" : "Local";
}
inline void PrintTo(Backend b, std::ostream* os) { *os << (b == Backend::kPg ? "Pg" : "Local"); }

// Runs the TEST_P tests of `Suite` once per backend; the server's carry "Pg" in their names.
#define ADR_ON_EVERY_BACKEND(Suite)                                                           \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite, ::testing::Values(Backend::kLocal, Backend::kPg), \
                           BackendName)

}  // namespace adr::testing

#endif  // ADR_TESTS_BACKEND_H_
