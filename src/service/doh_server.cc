/*
 * Answers DNS-over-HTTPS requests. handle is the HttpsServer handler for each request: it checks
 * mode, path, method and content type in that order, then passes a well-formed body to answer.
 * answer parses the body with ldns and builds the reply from the shared State table. Set writes
 * that table under State::mu while queries read it, so both can run at once.
 */
#include "service/doh_server.h"

#include <ldns/ldns.h>

#include <algorithm>
#include <cctype>

namespace ostrel::service {

namespace http = boost::beast::http;

namespace {

// Lookup key: one final dot is dropped and ASCII letters are lowercased, so "Example.COM." becomes
// "example.com".
std::string canonical(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

HttpsServer::Response plain(unsigned status, std::string body) {
  HttpsServer::Response res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "text/plain");
  res.body() = std::move(body);
  return res;
}

// Record text that does not parse, such as a table entry that is no IP address, is skipped without
// an error.
void pushRR(ldns_pkt* pkt, const std::string& text) {
  ldns_rr* rr = nullptr;
  if (ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr) == LDNS_STATUS_OK) {
    ldns_pkt_push_rr(pkt, LDNS_SECTION_ANSWER, rr);
  }
}

// The wire answer to a wire query; `ok` is false when the query does not parse.
std::string answer(DohServer::State& state, const std::string& query, bool& ok) {
  ok = false;
  ldns_pkt* q = nullptr;
  if (ldns_wire2pkt(&q, reinterpret_cast<const uint8_t*>(query.data()), query.size()) != LDNS_STATUS_OK) return {};
  ldns_rr_list* questions = ldns_pkt_question(q);
  // Zero or several questions count as a query that does not parse.
  if (!questions || ldns_rr_list_rr_count(questions) != 1) {
    ldns_pkt_free(q);
    return {};
  }
  ldns_rr* question = ldns_rr_list_rr(questions, 0);
  char* owner_text = ldns_rdf2str(ldns_rr_owner(question));
  std::string owner = owner_text ? owner_text : ".";
  free(owner_text);

  // The reply copies the ID and RD flag from the query and echoes the question, so the client can
  // match it to its query.
  ldns_pkt* res = ldns_pkt_new();
  ldns_pkt_set_id(res, ldns_pkt_id(q));
  ldns_pkt_set_qr(res, true);
  ldns_pkt_set_rd(res, ldns_pkt_rd(q));
  ldns_pkt_set_ra(res, true);
  ldns_pkt_push_rr(res, LDNS_SECTION_QUESTION, ldns_rr_clone(question));

  std::vector<std::string> ips;
  bool known = false;
  {
    std::lock_guard lock(state.mu);
    auto it = state.table.find(canonical(owner));
    if (it != state.table.end()) {
      known = true;
      ips = it->second;
    }
  }
  // kCnameOnly answers a CNAME for every name. Otherwise an unknown name gets NXDOMAIN, and a
  // known one gets one A record per address with TTL 300. A known name asked for another type gets
  // NOERROR with no answers.
  if (state.options.mode == DohServer::Mode::kCnameOnly) {
    pushRR(res, owner + " 300 IN CNAME alias.invalid.");
  } else if (!known) {
    ldns_pkt_set_rcode(res, LDNS_RCODE_NXDOMAIN);
  } else if (ldns_rr_get_type(question) == LDNS_RR_TYPE_A) {
    for (const auto& ip : ips) pushRR(res, owner + " 300 IN A " + ip);
  }

  uint8_t* wire = nullptr;
  size_t size = 0;
  std::string out;
  if (ldns_pkt2wire(&wire, res, &size) == LDNS_STATUS_OK) {
    out.assign(reinterpret_cast<char*>(wire), size);
    ok = true;
  }
  free(wire);
  ldns_pkt_free(res);
  ldns_pkt_free(q);
  return out;
}

// kSilent returns no response before any delay, so the connection stays open and unanswered. Path,
// method and content type are checked before kStatus, so a wrong request still gets 404, 405 or
// 415 in that mode.
boost::asio::awaitable<std::optional<HttpsServer::Response>> handle(std::shared_ptr<DohServer::State> state,
                                                                    HttpsServer::Request req) {
  using Mode = DohServer::Mode;
  if (state->options.mode == Mode::kSilent) co_return std::nullopt;
  if (state->options.delay.count() > 0) co_await Delay(state->options.delay);
  if (req.target() != "/dns-query") co_return plain(404, "not found");
  if (req.method() != http::verb::post) co_return plain(405, "POST only");
  if (req[http::field::content_type] != "application/dns-message") co_return plain(415, "unsupported media type");
  if (state->options.mode == Mode::kStatus) co_return plain(state->options.status, "refused");

  std::string body;
  if (state->options.mode == Mode::kGarbage) {
    body = "\x01\x02\x03";
  } else {
    bool ok = false;
    body = answer(*state, req.body(), ok);
    if (!ok) co_return plain(400, "bad dns message");
  }
  HttpsServer::Response res{http::status::ok, 11};
  res.set(http::field::content_type, state->options.content_type);
  res.body() = std::move(body);
  co_return res;
}

}  // namespace

DohServer::DohServer(boost::asio::any_io_executor ex, const CertKey& cert, Options options)
    : state_(std::make_shared<State>()),
      server_(std::move(ex), cert.cert_pem, cert.key_pem,
              [state = state_](HttpsServer::Request req) { return handle(state, std::move(req)); }) {
  state_->options = std::move(options);
}

// Replaces any earlier entry for the name. An empty list makes the name known, so it gets NOERROR
// with no answers rather than NXDOMAIN.
void DohServer::Set(const std::string& name, std::vector<std::string> ips) {
  std::lock_guard lock(state_->mu);
  state_->table[canonical(name)] = std::move(ips);
}

std::string DohServer::Endpoint(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(Port()) + "/dns-query";
}

}  // namespace ostrel::service
