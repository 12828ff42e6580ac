#pragma once
// Reading the one JSON document the engine prints for "-J" (a listing, a search), and the error of
// a run that printed none worth reading. Pure; any thread.
#include <expected>
#include <string>
#include <string_view>

#include "json/value.h"

namespace kivo::programs {

// The caller's own words for the two failures the engine gives no words for.
struct AnswerTexts {
  std::string_view not_json;   // something printed, but not JSON
  std::string_view no_reason;  // the run failed without an answer and named no error
};

// The document of a finished run (its standard output and error, and whether it exited with 0),
// or the text the user sees. A failed run counts only with an answer that still lists something
// (an object whose "entries" hold an object: a listing cut short keeps what it has). Otherwise,
// be it no output, the "null" the engine prints for a link it could not read, or a listing of
// nothing (its "entries" all null when every page failed), the error is the first line of its
// standard error that holds "ERROR", without any "ERROR: ".
std::expected<json::Value, std::string> read_engine_answer(std::string_view out, std::string_view err, bool success,
                                                           const AnswerTexts& texts);

}  // namespace kivo::programs
