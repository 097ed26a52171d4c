#include <string>
#include <string_view>

#include "base/json.h"

namespace ostrel {
namespace {

// Builds the DOM through nlohmann's own builder, keeping the error text and refusing nesting
// deeper than kMaxJsonDepth (the DOM's copy and comparison recurse once per level).
class DomBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  explicit DomBuilder(Json& root) : json_sax_dom_parser(root, false) {}

  bool start_object(std::size_t n) { return enter() && json_sax_dom_parser::start_object(n); }
  bool start_array(std::size_t n) { return enter() && json_sax_dom_parser::start_array(n); }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view text = ex.what();
    // nlohmann prefixes "[json.exception.parse_error.101] "; the rest reads on its own.
    if (text.starts_with("[json.exception.")) {
      std::size_t close = text.find("] ");
      if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    message = std::string(text);
    return false;
  }

  std::string message;

 private:
  bool enter() {
    if (++depth_ > kMaxJsonDepth) {
      message = "parse error: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    return true;
  }
  std::size_t depth_ = 0;
};

}  // namespace

Result<Json> parseJson(std::string_view text) {
  Json result;
  std::string message;
  std::size_t nul = text.find('\0');
  if (text.starts_with("\xEF\xBB\xBF")) {
    // nlohmann skips a byte-order mark; a document that starts with one is not plain JSON.
    message =
        "parse error at line 1, column 1: syntax error while parsing value - "
        "unexpected byte-order mark";
  } else if (nul != std::string_view::npos) {
    // nlohmann takes a NUL byte between tokens for the end of the input, which would accept
    // anything after it; JSON text holds no NUL byte anywhere.
    message = "parse error at byte " + std::to_string(nul) + ": unexpected NUL byte";
  } else {
    DomBuilder builder(result);
    if (Json::sax_parse(text.begin(), text.end(), &builder)) return result;
    message = std::move(builder.message);
    if (message.empty()) message = "parse error";
  }
  return fail(std::move(message));
}

}  // namespace ostrel
