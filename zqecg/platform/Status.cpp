/*
 * Constructs failures and the exception for misusing a Result, whose text depends on which misuse
 * the status reveals.
 */
#include "zqecg/platform/Status.h"

namespace zq {

Status::Status(StatusCode code, std::string message, int sysError)
    : code_(code), message_(std::move(message)), sysError_(sysError) {}

// An ok status can only come from building a Result without a value; a failed one lends its
// message to the text.
BadResultAccess::BadResultAccess(const Status& status)
    : std::logic_error(status.ok() ? std::string("a failed result was made from an ok status")
                                   : "the value of a failed result was asked for: " + status.message()) {}

}  // namespace zq
