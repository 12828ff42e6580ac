/*
 * Parses one document through Reader, refusing a leading byte-order mark.
 */
#include "json/parse.h"

#include "json/reader.h"

namespace kivo::json {

std::expected<Value, std::string> parse_strict(std::string_view text, int max_depth) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("byte-order mark before the JSON value");
  Reader in(text, max_depth);
  Value root;
  // Either failure returns the Reader's own message.
  if (!in.read_value(root) || !in.finish()) return std::unexpected(in.error());
  return root;
}

}  // namespace kivo::json
