/*
 * Supplies the run-time profile: built-in defaults, a JSON file that overrides them key by key,
 * and one process-wide current record. Current loads the record on first use, from the file named
 * by the OSTREL_PROFILE environment variable when that is set and non-empty, and otherwise from
 * the defaults. SetCurrent swaps in a new record but keeps every replaced one alive, so references
 * returned earlier by Current stay valid. Access to the current record goes through one mutex.
 */
#include "common/profile/profile.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace ostrel::profile {

Profile Defaults() {
  Profile p;
  p.socks_listen = "127.0.0.1:10258";
  p.control_listen = "127.0.0.1:8000";
  p.resolvers = {"119.29.29.29", "223.5.5.5", "114.114.114.114"};
  p.doh_endpoints = {
      "https://8.8.8.8/dns-query",        "https://8.8.4.4/dns-query",        "https://1.1.1.1/dns-query",
      "https://1.0.0.1/dns-query",        "https://9.9.9.9/dns-query",        "https://149.112.112.112/dns-query",
      "https://208.67.222.222/dns-query", "https://208.67.220.220/dns-query", "https://94.140.14.14/dns-query",
      "https://94.140.15.15/dns-query",
  };
  p.master_server = "api.ostrel.net";
  p.slave_server = "api2.ostrel.net";
  p.server_path = "/api/v2/login";
  p.home_page_url = "https://www.ostrel.net/";
  p.extension_page_url = "https://www.ostrel.net/extension";
  p.seal_secret = "YoCE3dQ9ebmCpkRIXMzckqyXqIBO1TQc";
  p.access_id = "dHUcCxzsbAuagocY1p09Z50zGapt7Nyt";
  p.access_key = "YuRuChXXKPNgsSF1ZBoZOiL1KLsaeSPU";
  p.settings_secret = "av4v2EJCIWxWP40gqH6qFdoIG7GDwJyY";
  return p;
}

LoadResult LoadFile(const std::string& path) {
  // Starting from the defaults means that any key absent from the file keeps its default value. On
  // a failure, the returned profile holds the keys applied before the failing one.
  LoadResult r{Defaults(), {}};
  std::ifstream in(path);
  if (!in) {
    r.err = Error("profile: cannot open " + path);
    return r;
  }
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(in);
  } catch (const std::exception& e) {
    r.err = Error(std::string("profile: invalid JSON: ") + e.what());
    return r;
  }
  if (!j.is_object()) {
    r.err = Error("profile: not a JSON object");
    return r;
  }
  auto& p = r.profile;
  struct TextKey {
    const char* name;
    std::string* field;
  };
  const TextKey texts[] = {
      {"socks_listen", &p.socks_listen},
      {"control_listen", &p.control_listen},
      {"master_server", &p.master_server},
      {"slave_server", &p.slave_server},
      {"server_path", &p.server_path},
      {"home_page_url", &p.home_page_url},
      {"extension_page_url", &p.extension_page_url},
      {"seal_secret", &p.seal_secret},
      {"access_id", &p.access_id},
      {"access_key", &p.access_key},
      {"settings_secret", &p.settings_secret},
      {"extra_roots", &p.extra_roots},
  };
  struct ListKey {
    const char* name;
    std::vector<std::string>* field;
  };
  const ListKey lists[] = {{"resolvers", &p.resolvers}, {"doh_endpoints", &p.doh_endpoints}};
  // Keys are applied in the order the JSON object yields them. The first bad or unknown key stops
  // loading.
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    for (const auto& k : texts) {
      if (it.key() != k.name) continue;
      known = true;
      if (!it->is_string()) {
        r.err = Error(std::string("profile: ") + k.name + " must be a string");
        return r;
      }
      *k.field = it->get<std::string>();
    }
    for (const auto& k : lists) {
      if (it.key() != k.name) continue;
      known = true;
      if (!it->is_array()) {
        r.err = Error(std::string("profile: ") + k.name + " must be a list of strings");
        return r;
      }
      // A list in the file replaces the default list entirely, so an empty array leaves that list
      // empty.
      k.field->clear();
      for (const auto& v : *it) {
        if (!v.is_string()) {
          r.err = Error(std::string("profile: ") + k.name + " must be a list of strings");
          return r;
        }
        k.field->push_back(v.get<std::string>());
      }
    }
    // Any key outside both tables is rejected, so a misspelled key cannot be silently ignored.
    if (!known) {
      r.err = Error("profile: unknown key " + it.key());
      return r;
    }
  }
  return r;
}

namespace {
std::mutex g_mu;
Profile* g_current = nullptr;
// Records replaced by SetCurrent, kept alive (and reachable) for the references handed out.
std::vector<std::unique_ptr<Profile>>* g_retired = nullptr;
}  // namespace

const Profile& Current() {
  std::lock_guard lock(g_mu);
  if (!g_current) {
    // An unset or empty variable means the defaults are used.
    const char* path = std::getenv("OSTREL_PROFILE");
    if (path && *path) {
      auto r = LoadFile(path);
      // A profile file that cannot be loaded is fatal here: the exception reaches the caller and
      // no record is stored, so the next call tries the file again.
      if (r.err) throw std::runtime_error(r.err.Message());
      g_current = new Profile(std::move(r.profile));
    } else {
      g_current = new Profile(Defaults());
    }
  }
  return *g_current;
}

void SetCurrent(Profile p) {
  std::lock_guard lock(g_mu);
  // The old record is kept alive: references handed out earlier stay valid.
  if (g_current) {
    if (!g_retired) g_retired = new std::vector<std::unique_ptr<Profile>>();
    // The retired record is never freed, so each call to SetCurrent keeps one more profile alive
    // for the life of the process.
    g_retired->emplace_back(g_current);
  }
  g_current = new Profile(std::move(p));
}

}  // namespace ostrel::profile
