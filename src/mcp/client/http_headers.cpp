#include "mcp/client/http_headers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "core/error.hpp"
#include "core/text.hpp"

namespace corvane::mcp {

namespace {

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80)
      return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool primitive_type(const Json& type) {
  auto allowed = [](const Json& t) { return t == "string" || t == "integer" || t == "boolean"; };
  if (type.is_string()) return allowed(type);
  if (!type.is_array() || type.empty()) return false;
  bool any = false;
  for (const auto& t : type) {
    if (t == "null") continue;
    if (!allowed(t)) return false;
    any = true;
  }
  return any;
}

// Every "x-mcp-header" annotation in the schema, wherever it sits. Maps whose keys are names
// (of properties or definitions) are walked by their values only, so a property that happens
// to be called "x-mcp-header" is not taken for an annotation.
std::size_t count_annotations(const Json& node, bool names_map) {
  std::size_t n = 0;
  if (node.is_array()) {
    for (const auto& v : node) n += count_annotations(v, false);
  } else if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (names_map) {
        n += count_annotations(*it, false);
        continue;
      }
      if (it.key() == "x-mcp-header") ++n;
      bool map_of_names = it.key() == "properties" || it.key() == "$defs" ||
                          it.key() == "definitions" || it.key() == "patternProperties" ||
                          it.key() == "dependentSchemas";
      n += count_annotations(*it, map_of_names);
    }
  }
  return n;
}

void collect(const Json& schema, std::vector<std::string>& path, std::vector<ParamHeader>& out) {
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return;
  for (auto it = props->begin(); it != props->end(); ++it) {
    if (!it->is_object()) continue;
    path.push_back(it.key());
    if (auto h = it->find("x-mcp-header"); h != it->end()) {
      std::string where = fmt::format("{}", fmt::join(path, "."));
      if (!h->is_string() || h->get_ref<const std::string&>().empty())
        throw Error(fmt::format("the x-mcp-header of '{}' is empty or not a text", where));
      const std::string& name = h->get_ref<const std::string&>();
      if (!is_token(name))
        throw Error(
            fmt::format("the x-mcp-header \"{}\" of '{}' is not a valid header name", name, where));
      if (!primitive_type(get_or(*it, "type", nullptr)))
        throw Error(
            fmt::format("the x-mcp-header of '{}' is on a parameter that is not a "
                        "string, integer or boolean",
                        where));
      out.push_back({name, path});
    }
    collect(*it, path, out);
    path.pop_back();
  }
}

std::string plain_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == static_cast<double>(static_cast<long long>(d)))
      return std::to_string(static_cast<long long>(d));
  }
  return v.dump();
}

}  // namespace

std::vector<ParamHeader> param_headers_of(const Json& input_schema) {
  std::vector<ParamHeader> out;
  if (!input_schema.is_object()) return out;
  std::vector<std::string> path;
  collect(input_schema, path, out);
  if (count_annotations(input_schema, false) != out.size())
    throw Error("an x-mcp-header is placed where no chain of \"properties\" reaches it");
  std::set<std::string> seen;
  for (const auto& h : out)
    if (!seen.insert(to_lower(h.name)).second)
      throw Error(fmt::format("the x-mcp-header \"{}\" is used twice", h.name));
  return out;
}

std::vector<std::pair<std::string, std::string>> param_header_values(
    const std::vector<ParamHeader>& headers, const Json& arguments) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : headers) {
    const Json* v = &arguments;
    for (const auto& key : h.path) {
      if (!v->is_object()) {
        v = nullptr;
        break;
      }
      auto it = v->find(key);
      if (it == v->end()) {
        v = nullptr;
        break;
      }
      v = &*it;
    }
    if (!v || v->is_null()) continue;
    out.emplace_back("Mcp-Param-" + h.name, header_value(plain_text(*v)));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> standard_headers(const Json& message) {
  std::vector<std::pair<std::string, std::string>> out;
  auto method = message.find("method");
  if (method == message.end() || !method->is_string()) return out;
  const std::string& m = method->get_ref<const std::string&>();
  out.emplace_back("Mcp-Method", header_value(m));
  const char* source = m == "tools/call" || m == "prompts/get" ? "name"
                       : m == "resources/read"                 ? "uri"
                                                               : nullptr;
  if (source) {
    Json name = get_or(get_or(message, "params", Json::object()), source, nullptr);
    if (name.is_string()) out.emplace_back("Mcp-Name", header_value(name.get<std::string>()));
  }
  return out;
}

std::string header_value(std::string_view text) {
  bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u <= 0x7e;
  });
  if (plain && !text.empty() && (text.front() == ' ' || text.back() == ' ')) plain = false;
  // A plain text that looks like the encoded form is encoded too, so it reads back as itself.
  if (plain && starts_with(text, "=?base64?") && ends_with(text, "?=")) plain = false;
  if (plain) return std::string(text);
  return "=?base64?" + base64_encode(text) + "?=";
}

}  // namespace corvane::mcp
