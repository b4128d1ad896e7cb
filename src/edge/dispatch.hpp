#pragma once
// The one table from an incoming message type to the handler tasks it starts. Immutable; read
// from the edge's loop.

#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/loop.hpp"

namespace corvane {

class CorvaneEdge;

// One task started for a message: its payload (a copy per task) and the edge.
using EdgeTask = Task<> (*)(Json payload, CorvaneEdge& edge);

struct Route {
  std::string_view type;
  std::vector<EdgeTask> tasks;  // started in this order
  // Checked by the receive loop before anything starts; a payload that is not an object then
  // ends the connection. Elsewhere such a payload only fails the handler's own task.
  bool payload_must_be_object = false;
};

// The route of a message type, or null for a type the edge does not handle.
const Route* find_route(std::string_view type);

}  // namespace corvane
