// Errors of the table layer. Every message names the table file (and the
// column or index file where one is concerned), so the user knows where.
#pragma once

#include <string>

#include "sysutils/exception.h"

namespace storage {

class TableError : public Exception {
 public:
  enum class Kind {
    Corruption,    // the file's bytes do not make sense
    IO,            // the operating system refused a read or write
    NotSupported,  // a valid file we cannot (yet) handle safely
    Value,         // a value does not fit a column
    Constraint,    // key violation and the like
    Access,        // password-protected, read-only
    InUse,         // another program holds the table's lock
  };
  TableError(Kind kind, const std::string& message) : Exception(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace storage
