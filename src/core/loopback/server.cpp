#include "loopback/server.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "loopback/file_span_body.h"
#include "platform/os/peer_owner.h"
#include "text/ascii.h"

namespace kivo::loopback {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// One event's text, shared by every stream it goes to.
using Chunk = std::shared_ptr<const std::string>;

namespace {

// A client that has shown the credential and then sends nothing for this long loses its
// connection.
constexpr auto idle_timeout = std::chrono::seconds(30);
constexpr auto write_timeout = std::chrono::seconds(30);
// How long a closing connection waits for the client to close its side.
constexpr auto linger_timeout = std::chrono::seconds(5);

constexpr std::string_view event_stream_head =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache, no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n"
    "\r\n";

constexpr std::string_view continue_head = "HTTP/1.1 100 Continue\r\n\r\n";

bool asks_to_continue(std::string_view expect) {
  return text::iequals_ascii(expect, "100-continue");
}

// The two ends of a connection on 127.0.0.1: the other one, then this one.
struct Ends {
  platform::os::Endpoint4 peer, local;
};

std::optional<Ends> ends_of(const tcp::socket& socket) {
  beast::error_code remote_ec, local_ec;
  auto remote = socket.remote_endpoint(remote_ec);
  auto local = socket.local_endpoint(local_ec);
  if (remote_ec || local_ec || !remote.address().is_v4() || !local.address().is_v4()) return std::nullopt;
  return Ends{{remote.address().to_v4().to_uint(), remote.port()}, {local.address().to_v4().to_uint(), local.port()}};
}

// Whether the other end of an accepted connection belongs to this process's own account; the
// kernel keeps the owner with the connecting socket.
bool own_account(const tcp::socket& socket) {
  const auto ends = ends_of(socket);
  return ends && platform::os::tcp_peer_is_same_user(ends->peer, ends->local);
}

// A string body that, given a cap, keeps only the first `cap` bytes and stops the read there
// (reported as body_limit with `cut` set) instead of refusing the whole request.
struct CappedBody {
  struct value_type {
    std::string text;
    std::uint64_t cap = std::numeric_limits<std::uint64_t>::max();
    bool cut = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (!length) return;
      longer_ = *length > body_.cap;
      body_.text.reserve(static_cast<std::size_t>(std::min(*length, body_.cap)));
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      const auto size = beast::buffer_bytes(buffers);
      for (auto piece : beast::buffers_range_ref(buffers)) {
        const auto room = body_.cap - body_.text.size();
        const auto take = std::min<std::uint64_t>(room, piece.size());
        body_.text.append(static_cast<const char*>(piece.data()), static_cast<std::size_t>(take));
        if (take < piece.size()) longer_ = true;
      }
      if (longer_ && body_.text.size() >= body_.cap) {
        body_.cut = true;
        ec = http::error::body_limit;
      }
      return size;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    bool longer_ = false;
  };
};

}  // namespace

namespace detail {

// Lets other threads reach the I/O thread only while the server is alive.
struct Gate {
  std::mutex mutex;
  asio::io_context* io = nullptr;
  ServerCore* server = nullptr;
};

struct PendingAnswer {
  PendingAnswer(std::shared_ptr<Gate> gate, std::uint64_t id) : gate(std::move(gate)), id(id) {}
  ~PendingAnswer();
  void deliver(Response response);

  std::shared_ptr<Gate> gate;
  std::uint64_t id;
  std::atomic<bool> answered{false};
};

}  // namespace detail

namespace {

class Session;
class EventStream;

}  // namespace

namespace detail {

struct ServerCore {
  ServerCore(Guard guard, ServerOptions options) : guard(std::move(guard)), options(std::move(options)) {}

  // Waits for connections, takes every one that waits (take_waiting), and waits again.
  void accept();
  void take_waiting();
  void accept_later();
  // A connection just accepted: served when it is this account's own, else closed at once.
  void take(tcp::socket socket);
  void submit(Request request, std::shared_ptr<Session> session);
  void dispatch(std::uint64_t id, const Request& request);
  void dispatch_next();
  void deliver(std::uint64_t id, Response response);
  void broadcast(const Chunk& chunk);
  void open_stream(tcp::socket socket);
  void forget_stream(const EventStream* stream);
  // The two budgets of connections: every new one enrolls as anonymous, a credential moves it
  // to the trusted ones, and it leaves when it ends or is evicted.
  void enroll(Session* session);
  void promote(Session* session);

  // Connections that are not event streams, oldest first. I/O thread only. Declared before `io`,
  // as sessions that handlers still hold leave when `io` is destroyed.
  std::list<Session*> anonymous;
  std::list<Session*> trusted;
  // Declared before the rest so that it is destroyed after it: sockets and timers below belong to it.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_retry{io};
  const Guard guard;
  const ServerOptions options;
  std::atomic<std::uint16_t> port{0};
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::thread thread;

  // I/O thread only: connections waiting for their answer, the open event streams, and (one at
  // a time) the requests waiting for their turn and the one being answered.
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, std::shared_ptr<Session>> waiting;
  std::vector<std::shared_ptr<EventStream>> streams;
  std::deque<std::pair<std::uint64_t, Request>> queued;
  std::optional<std::uint64_t> answering;
};

}  // namespace detail

using detail::ServerCore;

namespace {

void add_common_headers(http::fields& fields) {
  fields.set(http::field::cache_control, "no-store");
  fields.set("X-Content-Type-Options", "nosniff");
  fields.set("Referrer-Policy", "no-referrer");
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, ServerCore& server) : stream_(std::move(socket)), server_(server) {
    beast::error_code ec;
    auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec && remote.address().is_v4()) {
      peer_ = Peer{.address = remote.address().to_string(), .ipv4 = remote.address().to_v4().to_uint(), .port = remote.port()};
    }
  }

  ~Session() { leave_roster(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Its place in one of the server's two lists.
  void join_roster(std::list<Session*>& roster) {
    leave_roster();
    roster_ = &roster;
    slot_ = roster.insert(roster.end(), this);
  }
  void leave_roster() {
    if (roster_) roster_->erase(slot_);
    roster_ = nullptr;
  }

  // Waiting for the head of its next request.
  bool idle() const { return idle_; }

  // Makes room for another connection: this one ends now, whatever it was doing.
  void evict() {
    leave_roster();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  void read_next() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.header_limit));
    if (server_.options.cut_long_body) {
      parser_->get().body().cap = server_.options.body_limit;
      parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    } else {
      parser_->body_limit(server_.options.body_limit);
    }
    idle_ = true;
    // A connection nobody has shown the credential on is someone else's: it gets little time.
    if (trusted_) {
      stream_.expires_after(idle_timeout);
    } else {
      stream_.expires_after(server_.options.anonymous_idle_timeout);
    }
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void answer(Response response) {
    if (response.event_stream) {
      server_.open_stream(stream_.release_socket());
      return;
    }
    if (response.file) {
      auto message = std::make_shared<http::response<FileSpanBody>>(
          std::piecewise_construct, std::make_tuple(std::move(*response.file)),
          std::make_tuple(static_cast<http::status>(response.status), 11));
      fill(*message, response);
      write(message);
      return;
    }
    auto message = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(response.status), 11, std::move(response.body));
    fill(*message, response);
    write(message);
  }

 private:
  // The guard's Host and credential checks need only the head; a refused request's body is
  // never read (nor asked for with "100 Continue"). A body announced longer than the limit is
  // found with the head, whose fields are all read by then: the guard still goes first, so that
  // only a client it admits learns of the limit.
  void on_header(beast::error_code ec) {
    idle_ = false;
    const bool too_long = ec == http::error::body_limit;
    if (ec && !too_long) return on_read(ec);
    const auto& head = parser_->get();
    auto target = std::string(head.target());
    auto question = target.find('?');
    request_ = Request{
        .method = std::string(head.method_string()),
        .path = target.substr(0, question),
        .query = question == std::string::npos ? std::string() : target.substr(question + 1),
        .peer = peer_,
    };
    for (const auto& field : head) request_.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    keep_alive_ = server_.options.keep_alive && head.keep_alive();
    if (!server_.guard.admits(server_.port, request_)) {
      keep_alive_ = false;
      return answer(server_.guard.refused);
    }
    if (!trusted_ && server_.guard.credential && server_.guard.credential(request_)) {
      trusted_ = true;
      server_.promote(this);
      stream_.expires_after(idle_timeout);  // its body may take longer than the short wait
    }
    if (too_long) return on_read(ec);
    if (parser_->is_done()) return on_read({});
    const auto expect = head[http::field::expect];
    if (!asks_to_continue(std::string_view(expect.data(), expect.size()))) return read_body();
    asio::async_write(stream_, asio::buffer(continue_head), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->read_body();
    });
  }

  void read_body() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::header_limit) return refuse(http::status::request_header_fields_too_large);
    if (ec == http::error::body_limit && parser_->get().body().cut) {
      keep_alive_ = false;  // the rest of the body stays unread
      request_.body = std::move(parser_->get().body().text);
      return server_.submit(std::exchange(request_, Request{}), shared_from_this());
    }
    if (ec == http::error::body_limit) {
      if (!server_.guard.too_long) return refuse(http::status::payload_too_large);
      keep_alive_ = false;  // the rest of the body stays unread
      return answer(*server_.guard.too_long);
    }
    if (ec) {
      // A malformed request gets an answer; a client that went away or fell silent does not.
      bool malformed = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message;
      return malformed ? refuse(http::status::bad_request) : close();
    }
    request_.body = std::move(parser_->release().body().text);
    server_.submit(std::exchange(request_, Request{}), shared_from_this());
  }

  void refuse(http::status status) {
    keep_alive_ = false;
    auto message =
        std::make_shared<http::response<http::string_body>>(status, 11, std::string(obsolete_reason(status)));
    add_common_headers(*message);
    message->keep_alive(false);
    message->prepare_payload();
    write(message);
  }

  template <class Message>
  void fill(Message& message, const Response& response) {
    add_common_headers(message);
    message.set(http::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers) message.set(name, value);
    message.keep_alive(keep_alive_);
    message.prepare_payload();
  }

  template <class Body>
  void write(std::shared_ptr<http::response<Body>> message) {
    write_on(message, std::make_shared<http::response_serializer<Body>>(*message));
  }

  // A piece at a time, the time limit counted from the last piece the client took: a player
  // reads a long film at the pace it plays it.
  template <class Body>
  void write_on(std::shared_ptr<http::response<Body>> message,
                std::shared_ptr<http::response_serializer<Body>> serializer) {
    stream_.expires_after(write_timeout);
    http::async_write_some(stream_, *serializer,
                           [self = shared_from_this(), message, serializer](beast::error_code ec, std::size_t) {
                             if (ec) return self->close();
                             if (!serializer->is_done()) return self->write_on(message, serializer);
                             if (!self->keep_alive_) return self->close();
                             self->read_next();
                           });
  }

  // Ends the sending side, then reads and drops what the client still sends (the body of a
  // refused request) until it closes its side: closing a socket with unread data would reset the
  // connection and could cost the client the answer.
  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(linger_timeout);
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(discard_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) self->drain();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<CappedBody>> parser_;
  Request request_;  // the one being read: its head, then its body
  ServerCore& server_;
  Peer peer_;
  bool keep_alive_ = false;
  bool trusted_ = false;  // a request on it has shown the credential
  bool idle_ = false;
  std::list<Session*>* roster_ = nullptr;
  std::list<Session*>::iterator slot_;
  std::array<char, 4096> discard_{};
};

class EventStream : public std::enable_shared_from_this<EventStream> {
 public:
  EventStream(tcp::socket socket, ServerCore& server)
      : socket_(std::move(socket)), deadline_(socket_.get_executor()), server_(server) {}

  void start() {
    beast::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    static const Chunk head = std::make_shared<const std::string>(event_stream_head);
    ends_ = ends_of(socket_);
    note_reader();  // where the reader's progress is counted from
    push(head);
    watch();
  }

  void push(const Chunk& chunk) {
    if (closed_) return;
    if (backlog_ + chunk->size() > server_.options.stream_backlog_ceiling) return close();
    const bool was_waiting = backlog_ > 0;
    const bool was_behind = behind();
    // Text given to a stream that had nothing waiting: the reader's time to take it starts now.
    if (!was_waiting) last_taken_ = std::chrono::steady_clock::now();
    queue_.push_back(chunk);
    backlog_ += chunk->size();
    if (!was_waiting || behind() != was_behind) watch_reader();
    write_next();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    deadline_.cancel();
    server_.forget_stream(this);
  }

 private:
  // The client never sends anything on an event stream; a finished read means it went away.
  void watch() {
    socket_.async_read_some(asio::buffer(discard_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->watch();
    });
  }

  // Whether more text waits than a reader that keeps up leaves waiting.
  bool behind() const { return backlog_ > server_.options.stream_backlog_limit; }

  // How long the reader may take nothing before the stream is dropped: a short while once it is
  // behind, else the write time-out.
  std::chrono::milliseconds allowed() const { return behind() ? server_.options.stream_catch_up : write_timeout; }
  std::chrono::steady_clock::time_point due() const { return last_taken_ + allowed(); }

  // Sets the one timer of the stream: a few looks at the socket while text waits, the last at the
  // deadline the reader's last progress gives; nothing waiting, none.
  void watch_reader() {
    if (closed_) return;
    if (backlog_ == 0) {
      deadline_.cancel();
      return;
    }
    deadline_.expires_at(std::min(due(), std::chrono::steady_clock::now() + allowed() / looks_per_deadline));
    deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->check_reader();
    });
  }

  // At a look or at the deadline (or from a wait that finished before it was moved on).
  void check_reader() {
    if (closed_ || backlog_ == 0) return;
    note_reader();
    if (std::chrono::steady_clock::now() < due()) return watch_reader();
    // The reader may have taken text whose write has not reported yet (this thread was busy):
    // a socket with room again has been read from.
    if (!socket_has_room()) return close();
    last_taken_ = std::chrono::steady_clock::now();
    watch_reader();
  }

  // Notes whether the reader took text since the last look. The socket shows room again only once
  // a good part of its buffer has drained (a third of some megabytes), which a slow reader takes
  // many seconds to read. What left this socket moves in steps of the reader's window (some
  // hundred kilobytes, half a minute's worth at a few KiB/s); of that, what the reader's own socket
  // no longer holds moves with each read it makes. Either moving on is progress.
  void note_reader() {
    // This socket is looked at first: text that moves on to the reader's socket in between is then
    // counted twice as not yet read, never as read.
    int held = 0;
    if (::ioctl(socket_.native_handle(), SIOCOUTQ, &held) != 0) return;
    // A write whose report is still on its way counts as not yet handed.
    const auto left = static_cast<std::int64_t>(handed_) - held;
    std::optional<std::int64_t> read;
    if (ends_) {
      if (auto unread = platform::os::tcp_peer_unread(ends_->peer, ends_->local)) read = left - *unread;
    }
    const bool moved = (left_ && left > *left_) || (read && read_ && *read > *read_);
    if (!left_ || left > *left_) left_ = left;
    if (read && (!read_ || *read > *read_)) read_ = read;
    if (moved) last_taken_ = std::chrono::steady_clock::now();
  }

  bool socket_has_room() {
    pollfd probe{.fd = socket_.native_handle(), .events = POLLOUT, .revents = 0};
    return ::poll(&probe, 1, 0) == 1 && (probe.revents & POLLOUT) != 0;
  }

  // Hands the socket what it takes of the waiting text, at most a few dozen events a call, so that
  // each write reports how far the reader got.
  void write_next() {
    if (busy_ || closed_ || queue_.empty()) return;
    buffers_.clear();
    std::size_t skip = taken_of_front_;
    for (const auto& chunk : queue_) {
      // Written as they are, without a copy: every stream shares each chunk.
      buffers_.push_back(asio::buffer(*chunk) + skip);
      skip = 0;
      if (buffers_.size() == buffers_per_write) break;
    }
    busy_ = true;
    socket_.async_write_some(buffers_, [self = shared_from_this()](beast::error_code ec, std::size_t sent) {
      self->busy_ = false;
      self->taken(sent);
      if (ec) return self->close();
      self->write_next();
    });
  }

  void taken(std::size_t sent) {
    if (sent == 0) return;
    handed_ += sent;
    backlog_ -= sent;
    taken_of_front_ += sent;
    while (!queue_.empty() && taken_of_front_ >= queue_.front()->size()) {
      taken_of_front_ -= queue_.front()->size();
      queue_.pop_front();
    }
    last_taken_ = std::chrono::steady_clock::now();
    // The deadline only moves later: the wait under way finds that out when it ends.
    if (backlog_ == 0) deadline_.cancel();
  }

  // As many buffers as one gathering write of the socket takes.
  static constexpr std::size_t buffers_per_write = 64;
  // How often, within the time a reader is given, its socket is looked at while text waits.
  static constexpr int looks_per_deadline = 4;

  tcp::socket socket_;
  asio::steady_timer deadline_;
  ServerCore& server_;
  std::deque<Chunk> queue_;  // every chunk not yet wholly taken by the socket
  std::size_t taken_of_front_ = 0;  // of queue_.front(), the bytes the socket has taken
  std::vector<asio::const_buffer> buffers_;  // the write under way's
  std::size_t backlog_ = 0;  // bytes the socket has not taken yet
  std::uint64_t handed_ = 0;  // bytes the socket has taken
  // Of those, the most seen to have left it, and to have been read by the reader (note_reader).
  std::optional<std::int64_t> left_, read_;
  std::optional<Ends> ends_;
  bool busy_ = false;
  // When the reader last took something, or when text came to a stream that had none waiting.
  std::chrono::steady_clock::time_point last_taken_;
  bool closed_ = false;
  std::array<char, 256> discard_{};
};

}  // namespace

namespace detail {

PendingAnswer::~PendingAnswer() {
  if (!answered) deliver(Response{.status = 500, .body = "no answer"});
}

void PendingAnswer::deliver(Response response) {
  if (answered.exchange(true)) return;
  std::lock_guard lock(gate->mutex);
  if (gate->io == nullptr) return;
  asio::post(*gate->io, [server = gate->server, id = id, response = std::move(response)]() mutable {
    server->deliver(id, std::move(response));
  });
}

}  // namespace detail

void Responder::send(Response response) const { state_->deliver(std::move(response)); }

void ServerCore::accept() {
  acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) return accept_later();
    take_waiting();
  });
}

void ServerCore::take_waiting() {
  for (;;) {
    // Asio's own accept leaves the new descriptor inheritable; accept4 makes it close-on-exec
    // from its first moment.
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return accept();
      return accept_later();
    }
    tcp::socket socket(io);
    beast::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    take(std::move(socket));
  }
}

void ServerCore::accept_later() {
  // Out of descriptors or similar: try again shortly instead of spinning.
  accept_retry.expires_after(std::chrono::milliseconds(100));
  accept_retry.async_wait([this](beast::error_code ec) {
    if (!ec) take_waiting();
  });
}

void ServerCore::take(tcp::socket socket) {
  if (!own_account(socket)) {
    beast::error_code ignored;
    socket.close(ignored);
    return;
  }
  auto session = std::make_shared<Session>(std::move(socket), *this);
  enroll(session.get());
  session->read_next();
}

void ServerCore::enroll(Session* session) {
  session->join_roster(anonymous);
  // The newest connection always gets its chance; the oldest silent one makes room.
  while (anonymous.size() > options.anonymous_limit) anonymous.front()->evict();
}

void ServerCore::promote(Session* session) {
  session->join_roster(trusted);
  if (trusted.size() <= options.connection_limit) return;
  for (auto* other : trusted) {
    if (other != session && other->idle()) {
      other->evict();
      return;
    }
  }
}

void ServerCore::submit(Request request, std::shared_ptr<Session> session) {
  auto id = next_id++;
  waiting.emplace(id, std::move(session));
  if (!options.one_at_a_time) return dispatch(id, request);
  queued.emplace_back(id, std::move(request));
  dispatch_next();
}

void ServerCore::dispatch(std::uint64_t id, const Request& request) {
  auto pending = std::make_shared<detail::PendingAnswer>(gate, id);
  try {
    guard.route(request, Responder(pending));
  } catch (const std::exception& e) {
    pending->deliver(Response{.status = 500, .body = e.what()});
  }
}

void ServerCore::dispatch_next() {
  if (answering || queued.empty()) return;
  auto [id, request] = std::move(queued.front());
  queued.pop_front();
  answering = id;
  dispatch(id, request);
}

void ServerCore::deliver(std::uint64_t id, Response response) {
  if (answering == id) {
    answering.reset();
    // The next request's turn comes after this answer is on its way.
    asio::post(io, [this] { dispatch_next(); });
  }
  auto found = waiting.find(id);
  if (found == waiting.end()) return;
  auto session = std::move(found->second);
  waiting.erase(found);
  session->answer(std::move(response));
}

void ServerCore::broadcast(const Chunk& chunk) {
  // A stream that overflows removes itself from `streams`, so walk a copy.
  auto open = streams;
  for (auto& stream : open) stream->push(chunk);
}

void ServerCore::open_stream(tcp::socket socket) {
  // Closing removes the stream from `streams`.
  while (!streams.empty() && streams.size() >= options.stream_limit) streams.front()->close();
  auto stream = std::make_shared<EventStream>(std::move(socket), *this);
  streams.push_back(stream);
  stream->start();
}

void ServerCore::forget_stream(const EventStream* stream) {
  std::erase_if(streams, [stream](const auto& open) { return open.get() == stream; });
}

Server::Server(Guard guard, ServerOptions options)
    : impl_(std::make_unique<ServerCore>(std::move(guard), std::move(options))) {}

Server::~Server() {
  {
    std::lock_guard lock(impl_->gate->mutex);
    impl_->gate->io = nullptr;
    impl_->gate->server = nullptr;
  }
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // The I/O thread is gone; what it owned is closed here while the io_context still lives.
  impl_->streams.clear();
  impl_->waiting.clear();
  impl_->queued.clear();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

std::expected<std::uint16_t, std::string> Server::start(std::uint16_t port) {
  auto& acceptor = impl_->acceptor;
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  // Opened here rather than by Asio, which leaves the listener inheritable: a program started
  // meanwhile (the web view's processes) would hold the port for as long as it runs.
  if (const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP); fd < 0) {
    ec.assign(errno, boost::system::system_category());
  } else {
    acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) ::close(fd);
  }
  // Lets a restarted program take its port back while connections of the last run linger in
  // TIME_WAIT. On Linux this never lets two sockets listen on one port (that would take
  // SO_REUSEPORT, which is not set).
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close(ec);
    return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  }
  impl_->port = acceptor.local_endpoint(ec).port();
  {
    std::lock_guard lock(impl_->gate->mutex);
    impl_->gate->io = &impl_->io;
    impl_->gate->server = impl_.get();
  }
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] {
    try {
      impl->io.run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: server stopped: %s\n", impl->options.name.c_str(), e.what());
    }
  });
  return impl_->port.load();
}

std::uint16_t Server::port() const { return impl_->port.load(); }

void Server::broadcast(std::string chunk) {
  std::lock_guard lock(impl_->gate->mutex);
  if (impl_->gate->io == nullptr) return;
  asio::post(*impl_->gate->io, [impl = impl_.get(), chunk = std::make_shared<const std::string>(std::move(chunk))] {
    impl->broadcast(chunk);
  });
}

}  // namespace kivo::loopback
