// The default location in the user's temporary directory. Each case points the
// temporary directory at a scratch folder before the log is touched.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/diag_log.h"
#include "tests/core/core_test_util.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using namespace coretest;
namespace fs = std::filesystem;

#ifdef _WIN32
// GetTempPathA reports the folder whether it exists or not; it is then created.
constexpr bool kTempMustExist = false;
const char* const kTempVariables[] = {"TMP", "TEMP"};
void SetVariable(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }
// How the ANSI code page spells `p`, or nothing when it cannot.
std::optional<std::string> NarrowName(const fs::path& p) {
  const std::wstring& wide = p.native();
  char buffer[1024];
  BOOL lossy = FALSE;
  const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(),
                                    static_cast<int>(wide.size()), buffer, sizeof buffer, nullptr,
                                    &lossy);
  if (n <= 0 || lossy) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}
#else
constexpr bool kTempMustExist = true;
const char* const kTempVariables[] = {"TMPDIR"};
void SetVariable(const char* name, const std::string& value) {
  if (value.empty()) unsetenv(name); else setenv(name, value.c_str(), 1);
}
std::optional<std::string> NarrowName(const fs::path& p) { return p.string(); }
#endif

// Points the temporary directory elsewhere and puts it back afterwards.
class DiagLogDefaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kTempVariables) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value != nullptr ? value : "");
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) SetVariable(name.c_str(), value);
  }
  static void PointTempAt(const fs::path& dir) {
    for (const char* name : kTempVariables) SetVariable(name, NarrowName(dir).value());
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Must run before any other use of the log in its process (ctest runs each
// case in a process of its own; a whole-binary run keeps file order).
TEST_F(DiagLogDefaultTest, FirstWritesWithoutInitStartTheLogOnce) {
  ScratchDir scratch;
  PointTempAt(scratch.path());
  const fs::path expected = scratch.path() / "tavik_diag.log";
  CoutCapture capture;
  std::thread a([] { DiagLog::Write("A", "one"); });
  std::thread b([] { DiagLog::Write("B", "two"); });
  a.join();
  b.join();
  EXPECT_TRUE(fs::equivalent(expected, DiagLog::CurrentPath())) << DiagLog::CurrentPath();
  EXPECT_EQ(1u, Count(capture.Text(), "[Diag] log file: ")) << capture.Text();
  const std::string text = ReadFile(expected);
  EXPECT_EQ(1u, Count(text, "[A] one"));
  EXPECT_EQ(1u, Count(text, "[B] two"));
}

TEST_F(DiagLogDefaultTest, InitWithoutPathCreatesOnFirstLineOrAppendsSilently) {
  ScratchDir scratch;
  PointTempAt(scratch.path());
  const fs::path expected = scratch.path() / "tavik_diag.log";
  {
    CoutCapture capture;
    DiagLog::Init(false, "ignored");
    EXPECT_EQ("", capture.Text());
    EXPECT_FALSE(fs::exists(expected));
    DiagLog::Write("T", "created");
    EXPECT_EQ(ConsoleLine(DiagLog::CurrentPath()), capture.Text());
    EXPECT_TRUE(fs::equivalent(expected, DiagLog::CurrentPath()));
  }
  {
    // A file left from an earlier run: kept, and no console line.
    CoutCapture capture;
    DiagLog::Init(false, "");
    DiagLog::Write("T", "appended");
    EXPECT_EQ("", capture.Text());
    const std::string text = ReadFile(expected);
    EXPECT_EQ(1u, Count(text, "[T] created"));
    EXPECT_EQ(1u, Count(text, "[T] appended"));
  }
}

TEST_F(DiagLogDefaultTest, MissingTemporaryFolder) {
  ScratchDir scratch;
  const fs::path nested = scratch.path() / "a" / "b";
  PointTempAt(nested);
  const fs::path path = DiagLog::DefaultPath();
  EXPECT_EQ("tavik_diag.log", path.filename().string());
  if (kTempMustExist) {
    // Both temporary-folder sources refuse it: the executable's folder is used.
    EXPECT_EQ(DiagLog::ExecutableDirectory(), path.parent_path());
    EXPECT_FALSE(fs::exists(nested));
  } else {
    EXPECT_TRUE(fs::equivalent(nested, path.parent_path())) << path;
  }
}

// The log path is text in the system's narrow encoding from the temporary
// folder to the file functions, also for letters outside ASCII.
TEST_F(DiagLogDefaultTest, NonAsciiTemporaryFolder) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / fs::u8path(u8"caf\u00e9 \u20ac");
  const fs::path file = dir / "tavik_diag.log";
  const std::optional<std::string> narrow = NarrowName(file);
  if (!narrow) GTEST_SKIP() << "the code page cannot spell " << file.u8string();
  fs::create_directories(dir);
  PointTempAt(dir);
  CoutCapture capture;
  DiagLog::Init(false, "");
  EXPECT_EQ(*narrow, DiagLog::DefaultPath());
  EXPECT_EQ(*narrow, DiagLog::CurrentPath());
  DiagLog::Write("T", "outside ascii");
  EXPECT_EQ("[Diag] log file: " + *narrow + "\n", capture.Text());
  EXPECT_EQ(1u, Count(ReadFile(file), "[T] outside ascii"));
}

}  // namespace
