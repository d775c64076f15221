/*
 * A UDP DNS responder: the constructor binds, Start spawns a receive loop, and each datagram goes
 * through State::Answer, which parses it with ldns, records the asked name and builds zero, one or
 * two reply packets. A records, CNAMEs, the fault setting and counters live in State under one
 * mutex, so AddA, AddCname, SetFault, Queries and QueriedNames can be called from other threads
 * while the loop runs. State is shared by the DnsServer and the coroutine, and Stop closes the
 * socket on its executor so the loop ends on the resulting error.
 */
#include "service/dns_server.h"

#include <ldns/ldns.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <map>
#include <mutex>
#include <stdexcept>

namespace ostrel::service {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Lowercases and drops one trailing dot, so "Host.Test." and "host.test" map to the same entry.
std::string Key(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

// Frees ldns packets on every return path of Answer.
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;

// Parses a record in text form with default TTL 60 into the answer section; text that fails to
// parse is dropped silently.
void PushRr(ldns_pkt* pkt, const std::string& text) {
  ldns_rr* rr = nullptr;
  if (ldns_rr_new_frm_str(&rr, text.c_str(), 60, nullptr, nullptr) == LDNS_STATUS_OK) {
    ldns_pkt_push_rr(pkt, LDNS_SECTION_ANSWER, rr);
  }
}

// Returns an empty string when encoding fails; the buffer ldns allocates is released with
// std::free.
std::string Wire(const ldns_pkt* pkt) {
  std::uint8_t* wire = nullptr;
  std::size_t len = 0;
  if (ldns_pkt2wire(&wire, pkt, &len) != LDNS_STATUS_OK) return {};
  std::string out(reinterpret_cast<const char*>(wire), len);
  std::free(wire);
  return out;
}

}  // namespace

struct DnsServer::State {
  explicit State(asio::any_io_executor ex) : socket(ex) {}

  udp::socket socket;
  mutable std::mutex mu;  // guards everything below
  std::map<std::string, std::vector<std::string>> a;
  std::map<std::string, std::string> cname;
  Fault fault = Fault::None;
  int faultTimes = 0;
  int faultRcode = 2;
  std::size_t queries = 0;
  std::vector<std::string> names;

  // The replies to send for one query (none when silent).
  std::vector<std::string> Answer(const std::uint8_t* data, std::size_t n) {
    ldns_pkt* raw = nullptr;
    if (ldns_wire2pkt(&raw, data, n) != LDNS_STATUS_OK) {
      if (raw) ldns_pkt_free(raw);
      return {};
    }
    PktPtr query(raw);
    ldns_rr_list* questions = ldns_pkt_question(query.get());
    if (!questions || ldns_rr_list_rr_count(questions) != 1) return {};
    ldns_rr* q = ldns_rr_list_rr(questions, 0);
    char* owner = ldns_rdf2str(ldns_rr_owner(q));
    std::string asked = owner ? owner : "";
    std::free(owner);

    // The lock is taken after parsing and held while the reply is built, so the counters, fault
    // countdown and maps stay consistent for each query.
    std::lock_guard lk(mu);
    ++queries;
    names.push_back(asked);
    Fault active = Fault::None;
    // A negative faultTimes keeps the fault active indefinitely, a positive one counts down, and 0
    // disables it: SetFault(Fault::Silent, 2) drops the next two queries, then answers resume.
    if (fault != Fault::None && faultTimes != 0) {
      active = fault;
      if (faultTimes > 0) --faultTimes;
    }
    if (active == Fault::Silent) return {};

    PktPtr reply(ldns_pkt_new());
    ldns_pkt_set_id(reply.get(), ldns_pkt_id(query.get()));
    ldns_pkt_set_qr(reply.get(), true);
    ldns_pkt_set_aa(reply.get(), true);
    ldns_pkt_set_rd(reply.get(), ldns_pkt_rd(query.get()));
    ldns_pkt_set_ra(reply.get(), true);
    ldns_pkt_set_opcode(reply.get(), LDNS_PACKET_QUERY);
    ldns_pkt_push_rr(reply.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(q));

    // The Rcode fault returns only the question with the configured rcode, skipping lookup.
    if (active == Fault::Rcode) {
      ldns_pkt_set_rcode(reply.get(), static_cast<std::uint8_t>(faultRcode));
      return {Wire(reply.get())};
    }
    std::string name = Key(asked);
    bool known = false;
    // Follows CNAME links at most 8 times, adding one CNAME record per hop, so a cyclic chain
    // still terminates.
    for (int hops = 0; hops < 8; ++hops) {
      if (auto c = cname.find(name); c != cname.end()) {
        known = true;
        PushRr(reply.get(), name + ". 60 IN CNAME " + Key(c->second) + ".");
        name = Key(c->second);
        continue;
      }
      break;
    }
    if (auto it = a.find(name); it != a.end()) {
      known = true;
      // A records are added only for type-A questions; a known name asked with another type gets
      // an empty reply without NXDOMAIN.
      if (ldns_rr_get_type(q) == LDNS_RR_TYPE_A) {
        for (const auto& ip : it->second) PushRr(reply.get(), name + ". 60 IN A " + ip);
      }
    }
    if (!known) ldns_pkt_set_rcode(reply.get(), LDNS_RCODE_NXDOMAIN);

    std::vector<std::string> out;
    // WrongIdFirst sends first a copy with a changed id, rcode 0 and an extra A record, then the
    // real reply.
    if (active == Fault::WrongIdFirst) {
      PktPtr bogus(ldns_pkt_clone(reply.get()));
      ldns_pkt_set_id(bogus.get(), static_cast<std::uint16_t>(ldns_pkt_id(query.get()) ^ 0x5a5a));
      ldns_pkt_set_rcode(bogus.get(), 0);
      PushRr(bogus.get(), Key(asked) + ". 60 IN A 198.51.100.7");
      out.push_back(Wire(bogus.get()));
    }
    out.push_back(Wire(reply.get()));
    return out;
  }
};

namespace {

// Each received datagram's replies are sent in order before the next receive; send errors are
// ignored, and receive errors other than abort or a closed socket are skipped.
asio::awaitable<void> Serve(std::shared_ptr<DnsServer::State> st) {
  std::array<std::uint8_t, 4096> buf;
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await st->socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !st->socket.is_open()) co_return;
      continue;
    }
    for (auto& reply : st->Answer(buf.data(), n)) {
      co_await st->socket.async_send_to(asio::buffer(reply), from, asio::as_tuple(asio::use_awaitable));
    }
  }
}

}  // namespace

// Binding happens here, so Port and Address work before Start; a bad address, port text or bind
// throws.
DnsServer::DnsServer(asio::any_io_executor ex, const std::string& address) : state_(std::make_shared<State>(ex)) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("dns server address without port: " + address);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  udp::endpoint ep(asio::ip::make_address(host), static_cast<unsigned short>(std::stoi(address.substr(colon + 1))));
  state_->socket.open(ep.protocol());
  state_->socket.bind(ep);
}

DnsServer::~DnsServer() { Stop(); }

void DnsServer::Start() { asio::co_spawn(state_->socket.get_executor(), Serve(state_), asio::detached); }

// The close is posted to the socket's executor; the captured shared_ptr keeps State alive until it
// runs.
void DnsServer::Stop() {
  asio::post(state_->socket.get_executor(), [st = state_] {
    boost::system::error_code ec;
    st->socket.close(ec);
  });
}

std::string DnsServer::Address() const {
  auto ep = state_->socket.local_endpoint();
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

unsigned short DnsServer::Port() const { return state_->socket.local_endpoint().port(); }

void DnsServer::AddA(const std::string& name, const std::string& ip) {
  std::lock_guard lk(state_->mu);
  // Appends, so repeated AddA calls for one name answer with several A records; AddCname instead
  // replaces the target.
  state_->a[Key(name)].push_back(ip);
}

void DnsServer::AddCname(const std::string& name, const std::string& target) {
  std::lock_guard lk(state_->mu);
  state_->cname[Key(name)] = target;
}

void DnsServer::SetFault(Fault fault, int times, int rcode) {
  std::lock_guard lk(state_->mu);
  state_->fault = fault;
  state_->faultTimes = times;
  state_->faultRcode = rcode;
}

std::size_t DnsServer::Queries() const {
  std::lock_guard lk(state_->mu);
  return state_->queries;
}

std::vector<std::string> DnsServer::QueriedNames() const {
  std::lock_guard lk(state_->mu);
  return state_->names;
}

}  // namespace ostrel::service
