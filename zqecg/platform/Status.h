#pragma once
// Status and Result<T>: how an operation that can fail for a reason its caller must see says so,
// in the spirit of absl::Status. A Status is ok or carries a code, the message a person reads
// (the file and what is wrong, ready to be shown as it stands) and, for a refusal of the
// system, its errno. A Result<T> holds either the value or the Status of the failure.
//
// Where the kit uses which way to fail (the rule the modules follow):
//  - Result / Status: the public operations of platform, storage, upload and interop that a
//    caller uses to learn of a failure (a file that cannot be read, written or put in place, input
//    that is refused). Both are [[nodiscard]]: a failure is looked at or passed on.
//  - Exceptions: programming errors (value() of a failed Result, a misused object) and
//    constructors that cannot make a usable object (a reader whose file cannot be opened).
//  - Logging: a service that works in the background (record storage, upload, the BLE link)
//    logs its failures and reports them through its delegate or result; nothing is thrown
//    across a run loop.
//  - An engine never fails: it takes every input.
//
// Copyable and movable values; no shared state.
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace zq {

enum class StatusCode {
    Ok,
    InvalidArgument,  // the caller's input is refused (a value out of range, a name that is no file name)
    InvalidData,      // what was read is not what it should be (a damaged header, not a record file)
    Io,               // the system refused an open, read, write, sync or rename (sysError() says why)
    Busy,             // held by another writer
};

class [[nodiscard]] Status {
public:
    // Ok.
    Status() = default;
    // A failure (code other than Ok) with its message.
    Status(StatusCode code, std::string message, int sysError = 0);

    static Status invalidArgument(std::string message) { return {StatusCode::InvalidArgument, std::move(message)}; }
    static Status invalidData(std::string message) { return {StatusCode::InvalidData, std::move(message)}; }
    static Status ioError(std::string message, int sysError) { return {StatusCode::Io, std::move(message), sysError}; }
    static Status busy(std::string message) { return {StatusCode::Busy, std::move(message)}; }

    bool ok() const { return code_ == StatusCode::Ok; }
    StatusCode code() const { return code_; }
    // Empty when ok.
    const std::string& message() const { return message_; }
    // errno of a refusal of the system; 0 when there is none.
    int sysError() const { return sysError_; }

    // Marks a status as looked at where dropping it is intended.
    void ignore() const {}

    bool operator==(const Status&) const = default;

private:
    StatusCode code_ = StatusCode::Ok;
    std::string message_;
    int sysError_ = 0;
};

// value() of a failed Result: a programming error.
class BadResultAccess : public std::logic_error {
public:
    explicit BadResultAccess(const Status& status);
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    // A failure; an ok status without a value is a programming error (BadResultAccess).
    Result(Status status) : v_(std::in_place_index<1>, std::move(status)) {
        if (std::get<1>(v_).ok()) throw BadResultAccess(std::get<1>(v_));
    }

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    // Ok for a value.
    const Status& status() const {
        static const Status kOk;
        return ok() ? kOk : std::get<1>(v_);
    }

    T& value() & { check(); return std::get<0>(v_); }
    const T& value() const& { check(); return std::get<0>(v_); }
    T&& value() && { check(); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    void check() const {
        if (!ok()) throw BadResultAccess(std::get<1>(v_));
    }
    std::variant<T, Status> v_;
};

}  // namespace zq
