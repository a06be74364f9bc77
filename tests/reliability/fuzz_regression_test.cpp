// Replays every fuzz input kept in the repository through the same programs
// the fuzz targets run: the reproducers of faults the fuzzers found
// (fuzz/corpus/regressions/<target>/, each named after its fault) and the
// seed corpora (fuzz/corpus/<target>/). Each must run with every invariant
// holding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "program.h"

namespace prnfwd::reliability {
namespace {

namespace fs = std::filesystem;

struct CorpusFile {
  std::string target;  // "sequence" or "packet"
  std::string kind;    // "regression" or "seed"
  fs::path path;
};

void PrintTo(const CorpusFile& file, std::ostream* os) { *os << file.path.string(); }

void Collect(const fs::path& folder, const std::string& target, const std::string& kind,
             std::vector<CorpusFile>* out) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) return;
  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  for (const fs::path& path : paths) out->push_back({target, kind, path});
}

std::vector<CorpusFile> AllFiles() {
  const fs::path corpus(PRNFWD_FUZZ_CORPUS);
  std::vector<CorpusFile> files;
  for (const char* target : {"sequence", "packet"}) {
    Collect(corpus / "regressions" / target, target, "regression", &files);
    Collect(corpus / target, target, "seed", &files);
  }
  return files;
}

std::string TestName(const ::testing::TestParamInfo<CorpusFile>& info) {
  std::string name = info.param.kind + "_" + info.param.target + "_" + info.param.path.stem().string();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name + "_" + std::to_string(info.index);
}

class FuzzRegressionTest : public ::testing::TestWithParam<CorpusFile> {};

TEST_P(FuzzRegressionTest, RunsWithEveryInvariantHolding) {
  const CorpusFile& file = GetParam();
  std::ifstream in(file.path, std::ios::binary);
  ASSERT_TRUE(in) << file.path;
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string failure = file.target == "packet" ? RunSinglePacketProgram(bytes.data(), bytes.size())
                                                      : RunSequenceProgram(bytes.data(), bytes.size());
  EXPECT_EQ(failure, "") << file.path;
}

INSTANTIATE_TEST_SUITE_P(Corpus, FuzzRegressionTest, ::testing::ValuesIn(AllFiles()), TestName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FuzzRegressionTest);

}  // namespace
}  // namespace prnfwd::reliability
