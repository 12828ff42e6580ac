#pragma once
// The HTTP body of an answer that carries a stretch of a file (FileSpan): read from the file a
// buffer at a time as the connection takes it, so a range of gigabytes costs one buffer. For the
// loopback server's own use. The thread that writes the answer.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include "loopback/message.h"
#include "platform/os/process.h"

namespace kivo::loopback {

struct FileSpanBody {
  using value_type = FileSpan;

  static std::uint64_t size(const value_type& span) { return span.length; }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& span) : span_(span) {}

    void init(boost::beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      const std::uint64_t left = span_.length - sent_;
      if (left == 0) return boost::none;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size()));
      ssize_t got = 0;
      do got = ::pread(span_.file->get(), buffer_.data(), want, static_cast<off_t>(span_.offset + sent_));
      while (got < 0 && errno == EINTR);
      if (got < 0) {
        ec.assign(errno, boost::beast::system_category());
        return boost::none;
      }
      // The file was cut short under the answer: what is not there is never made up.
      if (got == 0) {
        ec = boost::beast::http::error::short_read;
        return boost::none;
      }
      sent_ += static_cast<std::uint64_t>(got);
      return {{const_buffers_type(buffer_.data(), static_cast<std::size_t>(got)), sent_ < span_.length}};
    }

   private:
    const value_type& span_;
    std::uint64_t sent_ = 0;
    std::array<char, 64 * 1024> buffer_;
  };
};

}  // namespace kivo::loopback
