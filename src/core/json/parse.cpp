#include "json/parse.h"

#include <fmt/format.h>

#include <vector>

namespace kivo::json {
namespace {

// Builds a Value like nlohmann's own DOM parser, but refuses a key given twice in one object.
class StrictBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit StrictBuilder(Value& root) : root_(root) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(number_integer_t v) { return put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Value(v)); }
  bool number_float(number_float_t v, const string_t&) {
    if (!std::isfinite(v)) return fail("number out of range");
    return put(Value(v));
  }
  bool string(string_t& v) { return put(Value(std::move(v))); }
  bool binary(binary_t&) { return fail("unexpected binary value"); }

  bool start_object(std::size_t) {
    Value* v = place(Value(Value::value_t::object));
    stack_.push_back(v);
    return true;
  }
  bool key(string_t& k) {
    Value& obj = *stack_.back();
    if (obj.contains(k)) return fail(fmt::format("duplicate key `{}`", k));
    pending_key_ = &obj[k];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Value* v = place(Value(Value::value_t::array));
    stack_.push_back(v);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) {
      error_ = ex.what();
      // nlohmann prefixes its texts with "[json.exception.parse_error.101] "; keep the reason only.
      if (auto p = error_.find("] "); p != std::string::npos) error_.erase(0, p + 2);
    }
    (void)position;
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool put(Value v) {
    place(std::move(v));
    return true;
  }
  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *pending_key_ = std::move(v);
    return pending_key_;
  }
  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  Value& root_;
  std::vector<Value*> stack_;
  Value* pending_key_ = nullptr;
  std::string error_;
};

}  // namespace

std::expected<Value, std::string> parse_strict(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("byte-order mark before the JSON value");
  Value root;
  StrictBuilder builder(root);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &builder, Value::input_format_t::json, true);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!ok) return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return root;
}

}  // namespace kivo::json
