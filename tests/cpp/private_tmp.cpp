// Every test program runs with a temporary directory of its own and fails if anything is left in
// it at the end: whatever the engine or a browser forgets to remove shows up, whatever its name.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

constexpr const char* kMarker = "TAMBERLIND_TEST_PRIVATE_TMP";

class PrivateTempDir : public ::testing::Environment {
 public:
  void SetUp() override {
    // A test that starts this program again as its helper shares its parent's directory.
    if (std::getenv(kMarker) != nullptr) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "suite-tmp-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << "mkdtemp " << pattern;
    dir_ = pattern;
    ::setenv("TMPDIR", pattern.c_str(), 1);
    ::setenv(kMarker, "1", 1);
  }

  void TearDown() override {
    if (dir_.empty()) return;
    std::string left;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end;
         it.increment(ec)) {
      left += " " + it->path().filename().string();
    }
    std::filesystem::remove_all(dir_, ec);
    EXPECT_TRUE(left.empty()) << "left in the temporary directory:" << left;
  }

 private:
  std::filesystem::path dir_;
};

// gtest takes ownership.
[[maybe_unused]] const ::testing::Environment* const kRegistered =
    ::testing::AddGlobalTestEnvironment(new PrivateTempDir);

}  // namespace
