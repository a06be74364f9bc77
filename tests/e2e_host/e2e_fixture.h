// A scratch folder per test, with helpers for input files of fixed-seed random
// bytes and for the empty files that stand in for port devices.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "run_tool.h"

namespace e2e {

inline const std::string kTool = PRNFWD_HOST_TOOL;
inline const std::string kScripts = PRNFWD_HOST_SCRIPTS;

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/prnfwd-e2e-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes `size` random bytes drawn from `seed`; returns the path.
  std::string RandomFile(const std::string& name, std::size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<char> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(rng() & 0xFF);
    return WriteFile(name, data);
  }
  std::string WriteFile(const std::string& name, const std::vector<char>& data) {
    const std::string path = Path(name);
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return path;
  }
  std::string WriteText(const std::string& name, const std::string& text) {
    return WriteFile(name, std::vector<char>(text.begin(), text.end()));
  }
  // An empty file for the driver to open as a port device.
  std::string Device(const std::string& name) { return WriteFile(name, {}); }

  static std::vector<char> Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::string dir_;
};

}  // namespace e2e
