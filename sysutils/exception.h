// The base class of every error this program raises on purpose.
//
// Handlers never catch; whatever leaves a handler reaches the application's
// default handler, which shows what() in an error box. Messages are UTF-8 and
// name the table, file or statement concerned.
#pragma once

#include <stdexcept>
#include <string>

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  const std::string message() const { return what(); }
};
