#include "wire/jsonrpc.hpp"

#include <chrono>

namespace corvane::rpc {

Json success_reply(Json id, Json result) {
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = std::move(id);
  reply["result"] = std::move(result);
  return reply;
}

std::string success_reply_text(const Json& id, std::string_view result_json) {
  std::string text = R"({"jsonrpc":"2.0","id":)";
  text += dump_utf8(id);
  text += R"(,"result":)";
  text += result_json;
  text += '}';
  return text;
}

namespace {
Json error_object(int code, std::string message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  return error;
}
}  // namespace

Json error_reply(Json id, int code, std::string message) {
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = std::move(id);
  reply["error"] = error_object(code, std::move(message));
  return reply;
}

Json error_reply_without_id(int code, std::string message) {
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["error"] = error_object(code, std::move(message));
  return reply;
}

Json event_notification(Json event) {
  Json note = Json::object();
  note["jsonrpc"] = "2.0";
  note["method"] = "_event";
  note["params"] = std::move(event);
  return note;
}

Json make_event(std::string type, Json payload) {
  Json event = Json::object();
  event["type"] = std::move(type);
  event["payload"] = std::move(payload);
  return event;
}

Json make_timestamped_event(std::string type, Json payload) {
  Json event = make_event(std::move(type), std::move(payload));
  event["timestamp"] = epoch_millis();
  return event;
}

Json create_rpc_response(bool success, std::string message) {
  return status_record(success ? "success" : "error", std::move(message));
}

Json status_record(std::string status, std::string message) {
  Json record = Json::object();
  record["status"] = std::move(status);
  record["message"] = std::move(message);
  return record;
}

std::int64_t epoch_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace corvane::rpc
