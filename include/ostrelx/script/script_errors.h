#pragma once

#include <stdexcept>
#include <string>

namespace ost::script {

// The root of the script language's errors: the scanner, parser, code generator
// and interpreter derive their own errors from it.
class QSBaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A value operation that cannot be carried out ("cant call this thing ...").
class QSError : public QSBaseError {
public:
    using QSBaseError::QSBaseError;
};

// A member that the caller required is missing.
class MemberNotFoundError : public QSError {
public:
    using QSError::QSError;
};

}  // namespace ost::script
