// A Trojan stream or packet session over one node connection: the request header (password
// hash, command, target) leaves exactly once, in the same write as the first bytes.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <string>

#include "proxy/trojan/common.h"

namespace ostrel::trojan {

class OutboundConn final : public tunnel::Conn {
 public:
  // `conn` is the node connection (in practice a TLSConn); `metadata` the session's request.
  OutboundConn(std::unique_ptr<tunnel::Conn> conn, std::string hash, std::shared_ptr<const tunnel::Metadata> metadata);

  struct HeaderResult {
    bool written = false;
    Error err;
  };
  // The first call writes hash CRLF command address CRLF payload in one write; later calls
  // do nothing. A call that finds the header being written returns once that write is over.
  asio::awaitable<HeaderResult> WriteHeader(asio::const_buffer payload);

  // Writes the header with `buf` first, then the bytes as they are.
  asio::awaitable<tunnel::IoResult> Write(asio::const_buffer buf) override;
  asio::awaitable<tunnel::IoResult> Read(asio::mutable_buffer buf) override { return conn_->Read(buf); }
  asio::awaitable<Error> WaitReadable() override { return conn_->WaitReadable(); }
  Error CloseWrite() override { return conn_->CloseWrite(); }
  Error Close() override { return conn_->Close(); }

  std::shared_ptr<const tunnel::Metadata> Metadata() const override { return metadata_; }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::string Hash() const override { return hash_; }
  asio::any_io_executor get_executor() override { return conn_->get_executor(); }

  tunnel::Conn& Inner() noexcept { return *conn_; }

 private:
  enum class HeaderState { Pending, Writing, Written };

  std::unique_ptr<tunnel::Conn> conn_;
  std::string hash_;
  std::shared_ptr<const tunnel::Metadata> metadata_;
  HeaderState headerWrittenOnce_ = HeaderState::Pending;
  std::optional<asio::steady_timer> headerDone_;  // wakes writes that wait for the header
};

}  // namespace ostrel::trojan
