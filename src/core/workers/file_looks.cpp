#include "workers/file_looks.h"

#include "url/url.h"
#include "workers/validators.h"

namespace kivo::workers {
namespace {

// `now`'s validator of the kind `fetched` is known by, so that the two can be compared; empty
// when `fetched` is known by its size alone.
std::string validator_like(const ResolvedFile& fetched, const ResolvedFile& now) {
  if (!fetched.etag.empty()) return validator_of(now.etag, "");
  if (!fetched.last_modified.empty()) return validator_of("", now.last_modified);
  return {};
}

// Whether two answers came from one place: the same scheme, host, port and path. The query may
// differ (a token made anew for each visit); an answer whose address is unknown counts as from
// the same place.
bool same_place(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return true;
  const auto x = url::Url::parse(a);
  const auto y = url::Url::parse(b);
  if (!x || !y) return a == b;
  return x->scheme() == y->scheme() && x->host() == y->host() && x->port() == y->port() && x->path() == y->path();
}

}  // namespace

void settle_validators(ResolvedFile& file) {
  file.validator = validator_of(file.etag, file.last_modified);
  file.condition = condition_of(file.etag, file.last_modified);
}

bool checkable(const ResolvedFile& file) { return file.resumable && file.size != 0; }

void keep_repeated_validators(ResolvedFile& file, const Resolution& again) {
  if (!again || !*again) return;
  const ResolvedFile& second = **again;
  if (second.size != file.size || second.mime != file.mime || second.resumable != file.resumable) return;
  if (second.etag != file.etag) file.etag.clear();
  if (second.last_modified != file.last_modified) file.last_modified.clear();
  settle_validators(file);
}

void forget_validators(ResolvedFile& file) {
  file.etag.clear();
  file.last_modified.clear();
  settle_validators(file);
}

RemoteFile remote_of(const ResolvedFile& file) {
  return {.size = file.size, .validator = file.validator, .resumable = file.resumable};
}

Look judge_look(const ResolvedFile& fetched, const Resolution& now) {
  if (!now || !*now || !checkable(fetched)) return Look::untold;
  const ResolvedFile& seen = **now;
  if (!checkable(seen) || seen.mime != fetched.mime) return Look::untold;
  // Sent on by a redirect the first look did not take, or elsewhere (a one-time link's later
  // visits to its "expired" clip, at its own path or another), the look found another file, not
  // this one's new state. A link whose every visit is sent on (a new token each time) is judged by
  // where it was sent.
  if (seen.redirected && !fetched.redirected) return Look::untold;
  if (!same_place(fetched.answered_from, seen.answered_from)) return Look::untold;
  const RemoteFile looked{.size = seen.size, .validator = validator_like(fetched, seen), .resumable = true};
  return another_file(remote_of(fetched), looked) ? Look::another : Look::same;
}

bool alike(const ResolvedFile& fetched, const ResolvedFile& a, const ResolvedFile& b) {
  return a.size == b.size && a.mime == b.mime && a.resumable == b.resumable &&
         validator_like(fetched, a) == validator_like(fetched, b);
}

}  // namespace kivo::workers
