// DNS messages for loopback tests that ask the test DNS server through a proxy: an A query
// in wire form, and the A addresses of an answer. Link PkgConfig::LDNS.
#pragma once

#include <ldns/ldns.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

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

}  // namespace ostrel::testutil
