/*
 * Wraps a libmaxminddb handle for country look-ups. FromGeoIP first checks that something exists
 * at the path, then opens the file memory-mapped into the reader's MMDB_s and only then marks it
 * open. Country builds a socket address from the IP and reads the record's country/iso_code
 * string. Because open_ is set only after a successful open, the destructor closes only handles
 * that MMDB_open filled in.
 */
#include "proxy/rules/geoip.h"

#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstring>

namespace ostrel::rules {

GeoIPReader::GeoIPReader() : db_(std::make_unique<MMDB_s>()) {}

GeoIPReader::~GeoIPReader() {
  if (open_) MMDB_close(db_.get());
}

std::string GeoIPReader::Country(const tunnel::IP& ip) const {
  if (ip.empty()) return {};
  // Zeroed so the port and other unused address fields are zero.
  sockaddr_storage ss{};
  if (ip.IsV4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    auto b = ip.To4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    auto b = ip.To16();
    std::memcpy(&sin6->sin6_addr, b.data(), 16);
  }
  int mmdbErr = MMDB_SUCCESS;
  MMDB_lookup_result_s result = MMDB_lookup_sockaddr(db_.get(), reinterpret_cast<const sockaddr*>(&ss), &mmdbErr);
  // A failed look-up and an address with no record both give empty text.
  if (mmdbErr != MMDB_SUCCESS || !result.found_entry) return {};
  MMDB_entry_data_s data{};
  if (MMDB_get_value(&result.entry, &data, "country", "iso_code", nullptr) != MMDB_SUCCESS) return {};
  if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return {};
  // The library's string is not NUL-terminated, so its length comes from data_size.
  return std::string(data.utf8_string, data.data_size);
}

GeoIPOpenResult FromGeoIP(const std::string& name) {
  struct stat st {};
  // A missing path is reported before the database library is touched.
  if (::stat(name.c_str(), &st) != 0) return {nullptr, Error("load GeoIP file failed")};
  std::shared_ptr<GeoIPReader> reader(new GeoIPReader());
  int status = MMDB_open(name.c_str(), MMDB_MODE_MMAP, reader->db_.get());
  if (status != MMDB_SUCCESS) {
    // MMDB_open releases what it allocated on failure; the reader is not closed again.
    return {nullptr, Error(MMDB_strerror(status))};
  }
  reader->open_ = true;
  return {std::move(reader), {}};
}

}  // namespace ostrel::rules
