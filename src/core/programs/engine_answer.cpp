/*
 * Turns a finished engine run into either its parsed JSON answer or one error line for the user.
 * read_engine_answer parses standard output strictly when the run succeeded or printed something.
 * A failed run keeps its document only when lists_something finds an object among its "entries".
 * Otherwise error_line scans standard error for the first line holding "ERROR".
 */
#include "programs/engine_answer.h"

#include <algorithm>
#include <optional>

#include "json/parse.h"
#include "text/clean.h"
#include "text/unicode.h"

namespace kivo::programs {
namespace {

// The first line of the engine's error output that names an error, without its "ERROR: " marks.
std::optional<std::string> error_line(std::string_view err) {
  while (!err.empty()) {
    const auto end = err.find('\n');
    std::string_view line = err.substr(0, end);
    // Output with CRLF line ends: the '\r' is dropped so it never reaches the shown text.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find("ERROR") != std::string_view::npos) return text::strip_error_prefix(line);
    if (end == std::string_view::npos) break;
    err.remove_prefix(end + 1);
  }
  return std::nullopt;
}

bool lists_something(const json::Value& doc) {
  if (!doc.is_object()) return false;
  const auto entries = doc.find("entries");
  return entries != doc.end() && entries->is_array() &&
         std::any_of(entries->begin(), entries->end(), [](const json::Value& e) { return e.is_object(); });
}

}  // namespace

std::expected<json::Value, std::string> read_engine_answer(std::string_view out, std::string_view err, bool success,
                                                           const AnswerTexts& texts) {
  // A failed run that printed only blanks skips parsing and goes straight to its standard error.
  if (success || !text::is_blank(out)) {
    auto doc = json::parse_strict(text::trim(out));
    if (!doc) return std::unexpected(std::string(texts.not_json));
    if (success || lists_something(*doc)) return std::move(*doc);
  }
  return std::unexpected(error_line(err).value_or(std::string(texts.no_reason)));
}

}  // namespace kivo::programs
