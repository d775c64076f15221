// Helpers shared by the rule filter tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testutil/temp_dir.h"

namespace ostrel::rules::testing {

// A temporary directory (removed with the object) with a helper that writes files into it.
class TempDir {
 public:
  std::filesystem::path path() const { return dir_.path(); }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  testutil::TempDir dir_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string DataPath(const std::string& rel) { return std::string(OSTREL_DATA_DIR) + "/" + rel; }

}  // namespace ostrel::rules::testing
