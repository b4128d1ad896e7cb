#pragma once
// The two failures that end the edge's reconnection loop, each carrying the service's text.

#include <string>

#include "core/error.hpp"

namespace corvane {

// The service rejected the API key or the login.
class AuthenticationError : public Error {
 public:
  explicit AuthenticationError(const std::string& message) : Error(message) {}
};

// The service reported any other error.
class ServerError : public Error {
 public:
  explicit ServerError(const std::string& message) : Error(message) {}
};

}  // namespace corvane
