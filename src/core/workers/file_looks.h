#pragma once
// What looks at a server's file tell together: whether its validators name the file (a second
// answer repeats them), and whether a look once a download has ended tells of another file than
// the one fetched. Any thread; pure.
#include <cstdint>

#include "workers/part_file.h"
#include "workers/remote_probe.h"

namespace kivo::workers {

// Makes `file`'s validator and condition from its ETag and Last-Modified.
void settle_validators(ResolvedFile& file);

// A file a later look can be judged against: it was described by a ranged answer with a total
// size.
bool checkable(const ResolvedFile& file);

// Keeps of `file`'s validators only those that `again`, a second answer about it, repeats: when
// both describe a file of one size and type, in the same kind of answer, an ETag or a date that
// differs names the answer (a counter, the time, one of several machines behind the address),
// not the file. A second answer that describes another file, or none, leaves `file` as it is.
void keep_repeated_validators(ResolvedFile& file, const Resolution& again);

// `file` without validators or condition: only its size tells it from another.
void forget_validators(ResolvedFile& file);

// The file as a part's records keep it.
RemoteFile remote_of(const ResolvedFile& file);

// What a look at the server tells of a file a run fetched.
enum class Look : std::uint8_t {
  untold,   // the answer describes no file as the first look did: it tells nothing
  same,     // such a file, of the same size and validators
  another,  // such a file, of another size or validator
};

// What the answer `now` tells of `fetched`, the file as the run's first look described it. Only a
// ranged answer with a total size, of the type the first look had, after a first look of that
// kind, and from the same address (host and path; the query may differ), tells anything (an
// error page, a 200 to the range request, a refusal, no answer, a redirect to another file, or
// a redirect where the first look took none tell nothing); then the sizes are compared, and the
// validator `fetched` trusts with the same one of `now`.
Look judge_look(const ResolvedFile& fetched, const Resolution& now);

// Two answers describe one file alike, as far as what is known of `fetched` tells: the same size,
// type and kind of answer, and the same validator of those `fetched` trusts.
bool alike(const ResolvedFile& fetched, const ResolvedFile& a, const ResolvedFile& b);

}  // namespace kivo::workers
