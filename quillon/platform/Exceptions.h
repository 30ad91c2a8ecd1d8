#pragma once

#include <stdexcept>
#include <string>

#include "quillon/export.h"

namespace quillon::platform {

/// Common base of the errors that Quillon and its platform layer raise; carries a message.
class QUILLON_API Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A format string that does not fit its arguments, or a bad conversion.
class QUILLON_API EConvertError : public Exception {
public:
    using Exception::Exception;
};

/// An input/output failure reported by the operating system (errno kept in ErrorCode()).
/// Callers that retry file operations retry on this class only.
class QUILLON_API EInOutError : public Exception {
public:
    /// The message and the system's errno.
    EInOutError(const std::string& aMessage, int aErrorCode)
        : Exception(aMessage), fErrorCode(aErrorCode) {}
    /// The system's errno.
    int ErrorCode() const noexcept { return fErrorCode; }

private:
    int fErrorCode;
};

/// The file that an operation needs does not exist. Not an input/output error: never retried.
class QUILLON_API EFileNotFoundException : public Exception {
public:
    using Exception::Exception;
};

/// A path the operating system refuses: a missing folder, a path too long, a bad name.
class QUILLON_API EPathError : public Exception {
public:
    using Exception::Exception;
};

/// A file stream could not open or create its file; the system's errno is kept in
/// ErrorCode() (0 when it is not known).
class QUILLON_API EFileStreamError : public Exception {
public:
    /// The message and the system's errno (0 when it is not known).
    explicit EFileStreamError(const std::string& aMessage, int aErrorCode = 0)
        : Exception(aMessage), fErrorCode(aErrorCode) {}
    /// The system's errno.
    int ErrorCode() const noexcept { return fErrorCode; }

private:
    int fErrorCode;
};

/// A file stream could not open an existing file.
class QUILLON_API EFOpenError : public EFileStreamError {
public:
    using EFileStreamError::EFileStreamError;
};

/// A file stream could not create a file.
class QUILLON_API EFCreateError : public EFileStreamError {
public:
    using EFileStreamError::EFileStreamError;
};

/// An argument that an operation cannot take, such as a forbidden character in a path.
class QUILLON_API EArgumentException : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

} // namespace quillon::platform
