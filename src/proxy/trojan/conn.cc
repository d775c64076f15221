/*
 * Writes the Trojan request header lazily, joined to the first payload, and forwards everything
 * else to the node connection. WriteHeader moves a state from Pending through Writing to Written.
 * A write that arrives while another coroutine is still sending the header parks on a timer that
 * never expires by itself; cancel wakes it once the state becomes Written. Write then reports the
 * whole buffer sent with the header, or sends it directly when the header was already out.
 */
#include "proxy/trojan/conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/trojan/common.h"

namespace ostrel::trojan {

namespace {

// A packet session names no target; its header carries 0.0.0.0:0, which nodes accept and
// ignore (every frame carries its own target).
constexpr char kNoTarget[] = {tunnel::AtypIPv4, 0, 0, 0, 0, 0, 0};

}  // namespace

OutboundConn::OutboundConn(std::unique_ptr<tunnel::Conn> conn, std::string hash,
                           std::shared_ptr<const tunnel::Metadata> metadata)
    : conn_(std::move(conn)), hash_(std::move(hash)), metadata_(std::move(metadata)) {}

asio::awaitable<OutboundConn::HeaderResult> OutboundConn::WriteHeader(asio::const_buffer payload) {
  if (headerWrittenOnce_ == HeaderState::Written) co_return HeaderResult{};
  if (headerWrittenOnce_ == HeaderState::Writing) {
    // The timer is made only when someone has to wait; its expiry at time_point::max means
    // async_wait ends only through cancel.
    if (!headerDone_) headerDone_.emplace(conn_->get_executor(), asio::steady_timer::time_point::max());
    // Every wake re-checks the state, so only the switch to Written lets a waiter go.
    while (headerWrittenOnce_ == HeaderState::Writing) {
      co_await headerDone_->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // A waiter returns written=false with no error even when the first write failed, so its Write
    // then sends its own bytes directly.
    co_return HeaderResult{};
  }
  headerWrittenOnce_ = HeaderState::Writing;
  std::string buf;
  // Room for the hash, command and address (300 bytes covers any address form) and the payload, at
  // least 8192.
  buf.reserve(std::max<std::size_t>(8192, hash_.size() + 300 + payload.size()));
  buf.append(hash_).append(CRLF);
  if (!metadata_ || !metadata_->Address || metadata_->Address->AddressType == 0) {
    buf.push_back(static_cast<char>(metadata_ ? metadata_->Command : tunnel::CommandUDPAssociate));
    buf.append(kNoTarget, sizeof kNoTarget);
  } else if (auto err = metadata_->WriteTo(buf)) {
    // Nothing was sent, but the state still becomes Written so waiters wake and no later call
    // retries the header.
    headerWrittenOnce_ = HeaderState::Written;
    if (headerDone_) headerDone_->cancel();
    co_return HeaderResult{false, err};
  }
  buf.append(CRLF);
  buf.append(static_cast<const char*>(payload.data()), payload.size());
  auto res = co_await conn_->Write(asio::buffer(buf));
  // Written is set whatever the outcome of the write, so the header is never sent twice.
  headerWrittenOnce_ = HeaderState::Written;
  if (headerDone_) headerDone_->cancel();
  co_return HeaderResult{!res.err, res.err};
}

asio::awaitable<tunnel::IoResult> OutboundConn::Write(asio::const_buffer buf) {
  auto header = co_await WriteHeader(buf);
  if (header.err) co_return tunnel::IoResult{0, Error::Wrap("trojan failed to flush header with payload", header.err)};
  // The payload went out inside the header write, so the caller is told its whole buffer was
  // written.
  if (header.written) co_return tunnel::IoResult{buf.size(), {}};
  // An empty buffer after the header needs no socket write.
  if (buf.size() == 0) co_return tunnel::IoResult{};
  co_return co_await conn_->Write(buf);
}

}  // namespace ostrel::trojan
