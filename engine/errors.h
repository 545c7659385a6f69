// The engine's exceptions. EDatabaseError is raised for misuse of the query
// object (no value for a parameter, no cursor); EDBEngineError for what the
// engine itself refuses (syntax, missing table, file errors, key violations).
#pragma once

#include "sysutils/exception.h"

class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
};

class EDBEngineError : public EDatabaseError {
 public:
  using EDatabaseError::EDatabaseError;
};
