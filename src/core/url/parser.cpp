// The URL parser: a state machine over the input bytes. Non-ASCII bytes only ever get
// percent-encoded or handed to the host parser, so working on UTF-8 bytes rather than code points
// gives the same result.
#include <cstdint>
#include <string>

#include "url/host.h"
#include "url/percent.h"
#include "url/url.h"

namespace kivo::url {
namespace {

// Each loop pass in parse() hands one byte (or kEof past the end) to the current state. A state
// that steps p_ back by one has the same byte read again in its new state, which is how one byte
// can pass through several states.
enum class State {
  kSchemeStart, kScheme, kNoScheme, kSpecialRelativeOrAuthority, kPathOrAuthority, kRelative,
  kRelativeSlash, kSpecialAuthoritySlashes, kSpecialAuthorityIgnoreSlashes, kAuthority, kHost, kPort,
  kFile, kFileSlash, kFileHost, kPathStart, kPath, kOpaquePath, kQuery, kFragment,
};

// Bytes that end a run each state copies whole.
constexpr ByteSet kAuthorityStops = ByteSet().with("@/?#");
// Special schemes treat "\" like "/", so each special set adds it as a stop.
constexpr ByteSet kSpecialAuthorityStops = kAuthorityStops.with("\\");
// "[" and "]" stop host runs so that kHost sees each bracket on its own and can track whether a
// ":" is inside an IPv6 literal.
constexpr ByteSet kHostStops = ByteSet().with(":/?#[]");
constexpr ByteSet kSpecialHostStops = kHostStops.with("\\");
constexpr ByteSet kPathStops = ByteSet().with("/?#");
constexpr ByteSet kSpecialPathStops = kPathStops.with("\\");
// A space stops opaque-path runs because kOpaquePath has to look at the byte after it.
constexpr ByteSet kOpaquePathStops = ByteSet().with("?# ");
constexpr ByteSet kQueryStops = ByteSet().with("#");

// The default port of a special scheme, -1 for "file", nothing for other schemes.
std::optional<int> special_port(std::string_view scheme) {
  // A port equal to the scheme's default is dropped by kPort. Because parsed ports are never
  // negative, the -1 for "file" never matches one, and it only marks the scheme as special.
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  if (scheme == "file") return -1;
  return std::nullopt;
}

// Matches two bytes, an ASCII letter then ":" or "|", so "C|" counts but "C:/" does not.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// A drive letter counts only when it is the whole text or is followed by "/", "\", "?" or "#":
// "C:/x" matches, "C:x" and "CD:" do not.
bool starts_with_windows_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

// Only `a` is folded to lower case, so `lower` must already be lower case.
bool equals_ignore_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != lower[i]) return false;
  return true;
}
// Matches ".", "%2e" and "%2E" in the already-encoded segment buffer.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
         equals_ignore_case(s, "%2e%2e");
}

// The input without leading and trailing C0 controls and spaces, and without any tab or newline.
// Malformed UTF-8 is read as U+FFFD, as a decoder would have done before parsing.
std::string_view clean_input(std::string_view input, std::string& storage) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // The fast path returns a view of the caller's input when nothing has to be removed or replaced.
  // Otherwise the result points into `storage`, which must outlive every use of it.
  bool clean = true;
  for (std::size_t i = 0; i < input.size() && clean;) {
    char c = input[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      clean = c != '\t' && c != '\n' && c != '\r';
      ++i;
    } else {
      std::size_t n = utf8_sequence_length(input.substr(i));
      clean = n != 0;
      i += n;
    }
  }
  if (clean) return input;
  // Scrubbing runs before tabs and newlines are erased. Those are ASCII, so erasing them cannot
  // split a multi-byte sequence.
  storage = utf8_scrub(input);
  std::erase_if(storage, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  return storage;
}

}  // namespace

class Parser {
 public:
  Parser(std::string_view input, const Url* base) : input_(input), base_(base) {}

  // Fails as soon as parse() refuses the input. Otherwise the collected parts are serialized into
  // a Url.
  std::optional<Url> run() {
    if (!parse()) return std::nullopt;
    return serialize();
  }

 private:
  // Bytes come back from at() as 0..255, so -1 cannot be mistaken for input.
  static constexpr int kEof = -1;

  std::string_view input_;
  const Url* base_;
  // This is signed because states step back to -1 (kSchemeStart on the first byte, or the restart
  // in kScheme), and the loop's increment brings it back to 0.
  std::ptrdiff_t p_ = 0;
  State state_ = State::kSchemeStart;

  std::string scheme_;
  // A value here means the scheme is special. -1 stands for "file", which has no default port.
  std::optional<int> special_;  // default port when the scheme is special
  std::string username_, password_;
  // Absent means no authority at all. An empty string is a present but empty host, as file URLs
  // use.
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::string path_;  // "/seg/seg" (one "/" per segment), or the opaque path
  bool opaque_ = false;
  std::optional<std::string> query_, fragment_;
  // Holds the scheme, authority, host, port, or current path segment while the state collecting it
  // runs.
  std::string buffer_;

  bool special() const { return special_.has_value(); }
  bool is_file() const { return special_ == -1; }
  // Reading before the start or past the end yields kEof, so states can peek at p_ + 1 without a
  // bounds check.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size() ? static_cast<unsigned char>(input_[i]) : kEof;
  }
  std::string_view rest_from(std::ptrdiff_t i) const {
    return i >= static_cast<std::ptrdiff_t>(input_.size()) ? std::string_view() : input_.substr(i);
  }
  // Where the run of ordinary bytes starting `skip` bytes after the current one ends: at the next
  // of `stops`, or the end. States copy such runs whole instead of byte by byte.
  std::size_t run_end(const ByteSet& stops, std::size_t skip = 0) const {
    // `skip` lets kHost add the current byte itself before scanning on. That byte may be a stop
    // such as "[".
    std::size_t end = static_cast<std::size_t>(p_) + skip;
    while (end < input_.size() && !stops.contains(static_cast<unsigned char>(input_[end]))) ++end;
    return end;
  }
  void set_scheme(std::string_view scheme) {
    scheme_ = scheme;
    special_ = special_port(scheme_);
  }

  // --- the path as "/a/b": one "/" before each segment
  std::size_t segment_count() const {
    // The count works because path_ has exactly one "/" per segment, so "/a/b" counts 2 and ""
    // counts 0.
    std::size_t n = 0;
    for (char c : path_) n += c == '/';
    return n;
  }
  std::string_view first_segment() const {
    if (path_.empty()) return {};
    std::string_view s(path_);
    s.remove_prefix(1);
    return s.substr(0, s.find('/'));
  }
  void push_segment(std::string_view s) {
    path_.push_back('/');
    path_.append(s);
  }
  void shorten_path() {
    // A file path made of one normalized drive letter is never shortened, so "/C:" survives "..".
    // Otherwise the last segment is cut: "/a/b" becomes "/a", and an empty path stays empty.
    if (is_file() && segment_count() == 1 && is_normalized_windows_drive_letter(first_segment())) return;
    if (!path_.empty()) path_.erase(path_.rfind('/'));
  }

  // Starts the query at "?" or the fragment at "#"; false for any other byte.
  bool start_query_or_fragment(int c) {
    if (c == '?') {
      // emplace() makes the query present but empty, replacing any query inherited from the base.
      // That keeps "x?" apart from "x".
      query_.emplace();
      state_ = State::kQuery;
    } else if (c == '#') {
      fragment_.emplace();
      state_ = State::kFragment;
    } else {
      return false;
    }
    return true;
  }

  // --- the base URL's parts
  std::optional<std::string> base_host() const {
    // This keeps the difference between a base with no host and a base with an empty host.
    return base_->has_host() ? std::optional<std::string>(base_->host()) : std::nullopt;
  }
  void copy_base_authority() {
    username_ = base_->username();
    password_ = base_->password();
    host_ = base_host();
    port_ = base_->port();
  }
  void copy_base_path_and_query() {
    path_ = base_->path();
    query_ = copy(base_->query());
  }
  static std::optional<std::string> copy(std::optional<std::string_view> v) {
    // This copies the base's view into owned storage, so the parsed Url does not depend on the
    // base's buffer.
    return v ? std::optional<std::string>(std::in_place, *v) : std::nullopt;
  }

  bool parse();
  Url serialize() const;
};

bool Parser::parse() {
  // at_sign_seen and password_token_seen span successive "@" in one authority. inside_brackets
  // spans the bytes of one host.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(input_.size());

  // The loop ends only when p_ reaches the input size after a step. A state that steps back at the
  // end sees kEof again in its next state, so every state on the way gets to handle the end.
  for (;; ++p_) {
    const int c = at(p_);
    switch (state_) {
      case State::kSchemeStart:
        if (c != kEof && is_ascii_alpha(static_cast<char>(c))) {
          buffer_.push_back(ascii_lower(static_cast<char>(c)));
          state_ = State::kScheme;
        } else {
          state_ = State::kNoScheme;
          --p_;
        }
        break;

      case State::kScheme:
        if (c != kEof && (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) ||
                          c == '+' || c == '-' || c == '.')) {
          buffer_.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          set_scheme(buffer_);
          buffer_.clear();
          if (is_file()) {
            state_ = State::kFile;
          } else if (special() && base_ && base_->scheme() == scheme_) {
            state_ = State::kSpecialRelativeOrAuthority;
          } else if (special()) {
            state_ = State::kSpecialAuthoritySlashes;
          } else if (at(p_ + 1) == '/') {
            state_ = State::kPathOrAuthority;
            ++p_;
          } else {
            opaque_ = true;
            state_ = State::kOpaquePath;
          }
        } else {
          // Not a scheme after all: read the input again as relative.
          buffer_.clear();
          state_ = State::kNoScheme;
          // The loop's increment turns -1 into 0, so the whole input is parsed again as a relative
          // reference.
          p_ = -1;
        }
        break;

      case State::kNoScheme:
        // A base with an opaque path only accepts input starting with "#". The "#" is consumed
        // here, and the rest becomes the fragment of a copy of the base.
        if (!base_ || (base_->has_opaque_path() && c != '#')) return false;
        if (base_->has_opaque_path()) {
          set_scheme(base_->scheme());
          path_ = base_->path();
          opaque_ = true;
          query_ = copy(base_->query());
          fragment_.emplace();
          state_ = State::kFragment;
        } else {
          state_ = base_->scheme() == "file" ? State::kFile : State::kRelative;
          --p_;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && at(p_ + 1) == '/') {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state_ = State::kRelative;
          --p_;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state_ = State::kAuthority;
        } else {
          state_ = State::kPath;
          --p_;
        }
        break;

      case State::kRelative:
        set_scheme(base_->scheme());
        if (c == '/' || (special() && c == '\\')) {
          state_ = State::kRelativeSlash;
        } else {
          copy_base_authority();
          copy_base_path_and_query();
          if (!start_query_or_fragment(c) && c != kEof) {
            query_.reset();
            shorten_path();
            state_ = State::kPath;
            --p_;
          }
        }
        break;

      case State::kRelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::kAuthority;
        } else {
          // After a single "/", only the base's credentials, host and port are kept. The path
          // starts empty, so "/x" gives "/x".
          copy_base_authority();
          state_ = State::kPath;
          --p_;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        // An exact "//" is skipped here. Anything else is read again by
        // kSpecialAuthorityIgnoreSlashes, which swallows any run of "/" and "\".
        if (c == '/' && at(p_ + 1) == '/') ++p_;
        else --p_;
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::kAuthority;
          --p_;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // A second "@" means the earlier one belonged to the credentials, so it is carried into
          // them as "%40".
          if (at_sign_seen) buffer_.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer_) {
            // Only the first ":" splits username from password. Later colons go into the password
            // through the same encoding.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? password_ : username_, static_cast<unsigned char>(b),
                           kUserinfoSet);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer_.empty()) return false;
          // Rewinds to the first byte after the last "@". This is valid because buffer_ holds
          // those raw input bytes, and kHost then reads them again itself.
          p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::kHost;
        } else {
          std::size_t end = run_end(special() ? kSpecialAuthorityStops : kAuthorityStops);
          buffer_.append(input_.substr(p_, end - p_));
          p_ = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::kHost:
        // A ":" inside "[...]" belongs to an IPv6 literal. Outside brackets it ends the host, and
        // an empty host before it fails for any scheme.
        if (c == ':' && !inside_brackets) {
          if (buffer_.empty()) return false;
          host_ = parse_host(buffer_, !special());
          if (!host_) return false;
          buffer_.clear();
          state_ = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p_;
          if (special() && buffer_.empty()) return false;
          host_ = parse_host(buffer_, !special());
          if (!host_) return false;
          buffer_.clear();
          state_ = State::kPathStart;
        } else {
          // The current byte is pushed on its own because it may be a bracket, or a ":" inside
          // one, which the run would stop at.
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer_.push_back(static_cast<char>(c));
          std::size_t end = run_end(special() ? kSpecialHostStops : kHostStops, 1);
          buffer_.append(input_.substr(p_ + 1, end - p_ - 1));
          p_ = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::kPort:
        if (c != kEof && is_ascii_digit(static_cast<char>(c))) {
          buffer_.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer_) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // The check runs after each digit, so a long run of digits fails before the sum can
              // overflow.
              if (port > 65535) return false;
            }
            if (special_ == static_cast<int>(port)) port_.reset();
            else port_ = static_cast<std::uint16_t>(port);
            buffer_.clear();
          }
          state_ = State::kPathStart;
          --p_;
        } else {
          return false;
        }
        break;

      case State::kFile:
        set_scheme("file");
        // A file URL always has a host, empty unless something later sets one.
        host_.emplace();
        if (c == '/' || c == '\\') {
          state_ = State::kFileSlash;
        } else if (base_ && base_->scheme() == "file") {
          host_ = base_host();
          copy_base_path_and_query();
          if (!start_query_or_fragment(c) && c != kEof) {
            query_.reset();
            // Input starting with a drive letter replaces the base path instead of resolving
            // against its directory.
            if (!starts_with_windows_drive_letter(rest_from(p_))) shorten_path();
            else path_.clear();
            state_ = State::kPath;
            --p_;
          }
        } else {
          state_ = State::kPath;
          --p_;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::kFileHost;
        } else {
          if (base_ && base_->scheme() == "file") {
            host_ = base_host();
            if (!starts_with_windows_drive_letter(rest_from(p_))) {
              std::string_view base_path = base_->path();
              if (!base_path.empty()) {
                // When the base path has one segment, find returns npos, and npos - 1 makes substr
                // take the rest.
                std::string_view first = base_path.substr(1, base_path.find('/', 1) - 1);
                // Keeps the base's drive letter as the first segment unless the input brings its
                // own.
                if (is_normalized_windows_drive_letter(first)) push_segment(first);
              }
            }
          }
          state_ = State::kPath;
          --p_;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_windows_drive_letter(buffer_)) {
            // "file://C:/" is a drive, not a host: the buffer carries over into the path.
            state_ = State::kPath;
          } else if (buffer_.empty()) {
            host_.emplace();
            state_ = State::kPathStart;
          } else {
            host_ = parse_host(buffer_, false);
            if (!host_) return false;
            // The host "localhost" is written as an empty host.
            if (*host_ == "localhost") host_->clear();
            buffer_.clear();
            state_ = State::kPathStart;
          }
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::kPathStart:
        if (special()) {
          state_ = State::kPath;
          // One leading "/" or "\" is consumed here. Any other byte starts the first segment.
          if (c != '/' && c != '\\') --p_;
        } else if (!start_query_or_fragment(c) && c != kEof) {
          state_ = State::kPath;
          if (c != '/') --p_;
        }
        break;

      case State::kPath:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          // ".." removes the last segment. At the end of the input it also leaves a trailing
          // slash: "/a/b/.." gives "/a" and then "/a/".
          if (is_double_dot(buffer_)) {
            shorten_path();
            if (!slash) push_segment("");
          } else if (is_single_dot(buffer_)) {
            if (!slash) push_segment("");
          } else {
            // "C|" as the first segment of a file path is written "C:".
            if (is_file() && path_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
            push_segment(buffer_);
          }
          buffer_.clear();
          // This does nothing for "/" or the end of input. For "?" or "#" it moves on to the query
          // or fragment.
          start_query_or_fragment(c);
        } else {
          std::size_t end = run_end(special() ? kSpecialPathStops : kPathStops);
          append_encoded(buffer_, input_.substr(p_, end - p_), kPathSet);
          p_ = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::kOpaquePath:
        if (start_query_or_fragment(c) || c == kEof) break;
        if (c == ' ') {
          // A space just before "?" or "#" is escaped so that the path never ends in a bare space.
          int next = at(p_ + 1);
          // Any other space stays as it is.
          path_ += next == '?' || next == '#' ? "%20" : " ";
        } else {
          std::size_t end = run_end(kOpaquePathStops);
          append_encoded(path_, input_.substr(p_, end - p_), kC0ControlSet);
          p_ = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::kQuery:
        if (c == '#') {
          fragment_.emplace();
          state_ = State::kFragment;
        } else if (c != kEof) {
          std::size_t end = run_end(kQueryStops);
          // The encoding set depends on whether the scheme is special.
          append_encoded(*query_, input_.substr(p_, end - p_), special() ? kSpecialQuerySet : kQuerySet);
          p_ = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::kFragment:
        if (c != kEof) {
          // The fragment runs to the end of the input, so it is encoded in one call. p_ then lands
          // on the last byte, and the next pass delivers kEof.
          append_encoded(*fragment_, input_.substr(p_), kFragmentSet);
          p_ = n - 1;
        }
        break;
    }
    // This is the only successful exit from the loop.
    if (p_ >= n) return true;
  }
}

// Builds href_ in one pass and records where each part starts and ends, so Url can hand parts out
// as slices of it.
Url Parser::serialize() const {
  Url url;
  std::string& out = url.href_;
  out.reserve(scheme_.size() + username_.size() + password_.size() + (host_ ? host_->size() : 0) + path_.size() +
              (query_ ? query_->size() : 0) + (fragment_ ? fragment_->size() : 0) + 16);
  out += scheme_;
  url.scheme_end_ = out.size();
  out += ':';
  url.username_begin_ = url.username_end_ = url.password_begin_ = url.password_end_ = out.size();
  if (host_) {
    out += "//";
    // The "@" is written only when there are credentials. Without a password the ":" is left out
    // and the password range collapses to the end of the username.
    if (!username_.empty() || !password_.empty()) {
      url.username_begin_ = out.size();
      out += username_;
      url.username_end_ = url.password_begin_ = url.password_end_ = out.size();
      if (!password_.empty()) {
        out += ':';
        url.password_begin_ = out.size();
        out += password_;
        url.password_end_ = out.size();
      }
      out += '@';
    } else {
      url.username_begin_ = url.username_end_ = url.password_begin_ = url.password_end_ = out.size();
    }
    url.host_begin_ = out.size();
    out += *host_;
    url.host_end_ = out.size();
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
  } else {
    url.host_begin_ = url.host_end_ = out.size();
    // Keeps "web+demo:/.//not-a-host/" from reading back with a host.
    if (!opaque_ && path_.starts_with("//")) out += "/.";
  }
  // The path range begins after any "/." written above, so the path read back from the Url still
  // starts with "//".
  url.path_begin_ = out.size();
  out += path_;
  url.path_end_ = url.query_begin_ = url.query_end_ = out.size();
  if (query_) {
    out += '?';
    url.query_begin_ = out.size();
    out += *query_;
    url.query_end_ = out.size();
  }
  // With a fragment present, its range starts after the "#". Without one, it sits empty at the
  // end.
  url.fragment_begin_ = out.size();
  if (fragment_) {
    out += '#';
    url.fragment_begin_ = out.size();
    out += *fragment_;
  }
  url.has_host_ = host_.has_value();
  url.opaque_path_ = opaque_;
  url.has_query_ = query_.has_value();
  url.has_fragment_ = fragment_.has_value();
  url.port_ = port_;
  return url;
}

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
  std::string storage;
  // `storage` lives until the whole statement ends, and run() copies everything into the Url's own
  // string before that.
  return Parser(clean_input(input, storage), base).run();
}

}  // namespace kivo::url
