// Parsing with a depth bound. nlohmann's parser is iterative, but the values it builds are
// walked recursively afterwards; the depth is counted on the parser's own events, so a refused
// text costs no more than the part read before the bound.
#include <fmt/format.h>

#include <exception>

#include "core/json.hpp"

namespace corvane {
namespace {

// nlohmann's own DOM builder, with the nesting counted on the way in.
class BoundedDomParser {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit BoundedDomParser(Json& result) : dom_(result, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool key(string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
    if (!error_) error_ = std::make_exception_ptr(e);
    return dom_.parse_error(position, token, e);
  }

  const std::exception_ptr& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ <= MAX_JSON_DEPTH) return true;
    // The events carry no position; 0 leaves it out of the message.
    error_ = std::make_exception_ptr(Json::parse_error::create(
        101, 0, fmt::format("syntax error: nesting deeper than {} levels", MAX_JSON_DEPTH),
        nullptr));
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
  std::exception_ptr error_;
};

}  // namespace

Json parse_json(std::string_view text, bool allow_exceptions) {
  Json result;
  BoundedDomParser parser(result);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &parser);
  if (ok && !parser.error()) return result;
  if (allow_exceptions) {
    if (parser.error()) std::rethrow_exception(parser.error());
    throw Json::parse_error::create(101, 0, "syntax error: not JSON", nullptr);
  }
  return Json(Json::value_t::discarded);
}

}  // namespace corvane
