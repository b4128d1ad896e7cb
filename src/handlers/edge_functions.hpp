#pragma once
// The edge functions: a fixed table of named functions that the service's agent and web front
// end may call with a map of named arguments, each answering a result record. They report on
// the machine, create folders, run a shell command to its end, and manage and call MCP servers.
//
// `FUNCTION_REGISTRY` is built once when the program starts and is immutable afterwards, so any
// thread may read it. The functions themselves run on the loop of the session they are given.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/loop.hpp"

namespace corvane {

class EdgeSession;

// One named argument of a function; without a default it is required.
struct FunctionParam {
  std::string name;
  std::optional<Json> default_value;
};

// A function of the table. `body` receives every declared argument by name (defaults filled
// in) and, when the function declares `client_instance`, the session the call came on.
struct EdgeFunction {
  std::vector<FunctionParam> params;
  bool takes_client = false;  // declares `client_instance`
  std::function<Task<Json>(Json args, EdgeSession* client_instance)> body;
};

// Function name -> function, in registration order (the order callers see).
class FunctionRegistry {
 public:
  // Stores `function` under `name` as it is; a name registered again keeps its place.
  void register_function(std::string name, EdgeFunction function);

  const EdgeFunction* find(std::string_view name) const;
  std::vector<std::string> names() const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, EdgeFunction>> entries_;
};

// The thirteen functions (two of them aliases), in their fixed order.
extern const FunctionRegistry FUNCTION_REGISTRY;

// Runs one registered function with the members of `args` as its named arguments and answers
// its result record. Fails (corvane::Error) for an unknown name, an argument the function does
// not have, a missing required argument, and whatever the function itself fails with.
// Functions named "mcp_..." and "execute_shell_command" are given `client` as their
// `client_instance`, whatever the caller sent under that name.
Task<Json> execute_function(std::string function_name, Json args, EdgeSession& client);

}  // namespace corvane
