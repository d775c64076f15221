// The GeoIP country database: a MaxMind DB file (GeoIP2/GeoLite2 Country layout) opened once
// and read by many tasks at the same time.
#pragma once

#include <memory>
#include <string>

#include "common/errors/error.h"
#include "proxy/tunnel/metadata.h"

struct MMDB_s;

namespace ostrel::rules {

class GeoIPReader {
 public:
  ~GeoIPReader();
  GeoIPReader(const GeoIPReader&) = delete;
  GeoIPReader& operator=(const GeoIPReader&) = delete;

  // The ISO 3166-1 two-letter code of the country record for `ip` ("CN"), empty when the
  // address has no record or the look-up fails. Safe for concurrent callers.
  std::string Country(const tunnel::IP& ip) const;

 private:
  friend struct GeoIPOpenResult FromGeoIP(const std::string& name);
  GeoIPReader();
  std::unique_ptr<MMDB_s> db_;
  bool open_ = false;
};

struct GeoIPOpenResult {
  std::shared_ptr<const GeoIPReader> reader;
  Error err;
};

// Opens the database at path `name`: "load GeoIP file failed" when nothing exists there,
// the reader's own error when the file does not open as a database.
GeoIPOpenResult FromGeoIP(const std::string& name);

}  // namespace ostrel::rules
