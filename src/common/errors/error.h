// Errors as values. An Error is empty (no error) or carries a fixed English text,
// optionally with the underlying system error code and a wrapped cause.
#pragma once

#include <boost/system/error_code.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel {

class Error {
 public:
  Error() noexcept = default;

  // An error with a text of its own.
  explicit Error(std::string message) : state_(std::make_shared<State>(State{std::move(message), {}, {}})) {}

  // An error with a text and the system code it came from (kept for classification).
  Error(std::string message, const boost::system::error_code& code)
      : state_(std::make_shared<State>(State{std::move(message), code, {}})) {}

  // Wraps `cause`: the text is the new one, the cause stays reachable and its code is kept.
  static Error Wrap(std::string message, const Error& cause) {
    Error e;
    e.state_ = std::make_shared<State>(State{std::move(message), cause.Code(), cause.state_});
    return e;
  }

  // The error of a system call: empty when `code` is not an error; the text is the code's message.
  static Error From(const boost::system::error_code& code) {
    if (!code) return {};
    return Error(code.message(), code);
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }

  const std::string& Message() const noexcept {
    static const std::string kEmpty;
    return state_ ? state_->message : kEmpty;
  }
  // Go-style name; the text form of the error.
  const std::string& String() const noexcept { return Message(); }

  boost::system::error_code Code() const noexcept { return state_ ? state_->code : boost::system::error_code{}; }

  // The wrapped cause, empty when there is none.
  Error Cause() const {
    Error e;
    if (state_) e.state_ = state_->cause;
    return e;
  }

  // True when this error or one of its causes carries `code`.
  bool Is(const boost::system::error_code& code) const noexcept {
    for (auto s = state_; s; s = s->cause) {
      if (s->code == code) return true;
    }
    return false;
  }

  // A clean end of stream.
  bool IsEof() const noexcept;

 private:
  struct State {
    std::string message;
    boost::system::error_code code;
    std::shared_ptr<const State> cause;
  };
  std::shared_ptr<const State> state_;
};

}  // namespace ostrel

#include <boost/asio/error.hpp>

inline bool ostrel::Error::IsEof() const noexcept { return state_ && (state_->code == boost::asio::error::eof); }
