#pragma once
// Which of a server's files an answer is about, as its ETag and Last-Modified tell it: a
// validator counts only where it names the file, not the answer. Any thread; pure.
#include <string>
#include <string_view>

namespace kivo::workers {

// A Last-Modified names the file only when it is at least a second before the answer's Date: a
// later one (the time of the answer itself, or of a file changed within the second it was sent)
// may stand for more than one content. False when either date cannot be read.
bool date_names_the_file(std::string_view last_modified, std::string_view date);

// "ETag: <etag>", else "Last-Modified: <date>"; empty when the answer gave neither.
std::string validator_of(std::string_view etag, std::string_view last_modified);

// The request header under which a server that honours it answers only while its file is still
// the one these validators name: "If-Match: <etag>" for a strong ETag (a weak one never matches),
// else "If-Unmodified-Since: <date>"; empty when neither can serve.
std::string condition_of(std::string_view etag, std::string_view last_modified);

}  // namespace kivo::workers
