// DNS messages for loopback tests that ask the test DNS server through a proxy: an A query
// in wire form, the A addresses of an answer, and one exchange through a SOCKS5 UDP client.
// Link PkgConfig::LDNS.
#pragma once

#include <ldns/ldns.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "testutil/socks_udp.h"

namespace ostrel::testutil {

inline std::string DnsQueryA(const std::string& name, std::uint16_t id) {
  ldns_pkt* q = nullptr;
  if (ldns_pkt_query_new_frm_str(&q, name.c_str(), LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD) != LDNS_STATUS_OK)
    return {};
  ldns_pkt_set_id(q, id);
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  std::string out;
  if (ldns_pkt2wire(&wire, q, &size) == LDNS_STATUS_OK) out.assign(reinterpret_cast<char*>(wire), size);
  std::free(wire);
  ldns_pkt_free(q);
  return out;
}

struct DnsAnswer {
  bool ok = false;  // a DNS message at all
  std::uint16_t id = 0;
  std::vector<std::string> a;  // the A records' addresses
};

inline DnsAnswer ParseDnsAnswer(const std::string& wire) {
  DnsAnswer out;
  ldns_pkt* p = nullptr;
  if (ldns_wire2pkt(&p, reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()) != LDNS_STATUS_OK) return out;
  out.ok = true;
  out.id = ldns_pkt_id(p);
  ldns_rr_list* answers = ldns_pkt_answer(p);
  for (std::size_t i = 0; answers && i < ldns_rr_list_rr_count(answers); ++i) {
    ldns_rr* rr = ldns_rr_list_rr(answers, i);
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_A || ldns_rr_rd_count(rr) < 1) continue;
    char* text = ldns_rdf2str(ldns_rr_rdf(rr, 0));
    if (text) out.a.emplace_back(text);
    std::free(text);
  }
  ldns_pkt_free(p);
  return out;
}

// Asks `name` (A) through the SOCKS5 UDP client of the DNS server at 127.0.0.1:`dnsPort`;
// the answer's addresses joined by blanks, or what went wrong.
inline std::string AskA(SocksUdpClient& client, int dnsPort, const std::string& name, std::uint16_t id) {
  client.SendTo("127.0.0.1", dnsPort, DnsQueryA(name, id));
  std::string from;
  auto got = client.Recv(&from);
  if (!got) return "no answer";
  if (from != SocksAddr("127.0.0.1", dnsPort)) return "answer from elsewhere";
  auto answer = ParseDnsAnswer(*got);
  if (!answer.ok || answer.id != id) return "not the answer";
  std::string ips;
  for (auto& a : answer.a) ips += (ips.empty() ? "" : " ") + a;
  return ips;
}

}  // namespace ostrel::testutil
