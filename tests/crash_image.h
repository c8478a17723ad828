// The note the crash-image session leaves in the sync log after each answered change.
#ifndef ADR_TESTS_CRASH_IMAGE_H_
#define ADR_TESTS_CRASH_IMAGE_H_

#include "records/layout.h"

namespace adr::testing {

struct SessionNote {
  char action[2];               // "09", "08", "10", or "04" once the close has answered
  Byte number[8];               // the number asked for (a delete clears the record)
  Byte record[kAdrRecordSize];  // the caller's record after the answer
};

}  // namespace adr::testing

#endif  // ADR_TESTS_CRASH_IMAGE_H_
