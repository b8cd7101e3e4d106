/*
 * Drives the static DiagLog calls against a scratch directory and checks both the bytes in the
 * file and the text sent to the console. DiagLog keeps its chosen path between calls, so the
 * fixture calls Init on its own file before each test, and a test that moves the path elsewhere
 * relies on the next SetUp to set it again. Tests write lines, read the file back and split it at
 * the platform's line end. Console text is captured around the calls that may announce the file.
 */
#include "core/diag_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "tests/core/core_test_util.h"

namespace {

using namespace coretest;
namespace fs = std::filesystem;

#ifdef _WIN32
const std::string kEol = "\r\n";
#else
const std::string kEol = "\n";
#endif

// Lines of a log file; each must end with the platform's line end.
std::vector<std::string> SplitLines(const std::string& text) {
  // Empty text gives no lines. A tail without a line end is reported as a failure and left out, so
  // "a", kEol, "b" returns just "a".
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find(kEol, start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated line: " << text.substr(start);
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + kEol.size();
  }
  return lines;
}

// Writes one byte and lets resize_file stretch the file, so a file of 5 MiB needs no large write.
// The inner block closes the stream first, so the byte is on disk before the size changes. A
// failed ASSERT leaves this helper only; the calling test goes on.
void MakeFileOfSize(const fs::path& p, std::uintmax_t size) {
  { std::ofstream(p, std::ios::binary).put('x'); }
  fs::resize_file(p, size);
  ASSERT_EQ(size, fs::file_size(p));
}

class DiagLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_.path() / "tavik_diag.log";
    CoutCapture capture;
    // Init with a path prints a console line; the capture keeps it out of the test output.
    DiagLog::Init(true, log_.string());
  }
  // Writes the messages under tag T to a log that starts afresh: the file is
  // announced once and holds these lines only.
  void ExpectFreshStart(const std::vector<std::string>& messages) {
    CoutCapture capture;
    for (const std::string& message : messages) DiagLog::Write("T", message);
    EXPECT_EQ(ConsoleLine(log_), capture.Text());
    const auto lines = SplitLines(ReadFile(log_));
    ASSERT_EQ(messages.size(), lines.size());
    // The first 12 characters are the time stamp, as in 23:59:59.123, and are cut off because they
    // vary. The list of messages must not be empty, since messages[0] is read here.
    EXPECT_EQ(" [T] " + messages[0], lines[0].substr(12));
  }

  ScratchDir dir_;
  fs::path log_;
};

TEST_F(DiagLogTest, LineLayoutAndLineEnd) {
  DiagLog::Write("SerialBridge", "evt=link_up port=COM3");
  DiagLog::Write("", "no tag");
  const std::string text = ReadFile(log_);
  ASSERT_EQ(2u, SplitLines(text).size()) << text;
  const auto lines = SplitLines(text);
  const std::regex stamp(R"(([01]\d|2[0-3]):[0-5]\d:[0-5]\d\.\d{3})");
  std::smatch m;
  // The match object keeps iterators into the string, so lines has to be a named vector that
  // outlives m.
  ASSERT_TRUE(std::regex_match(lines[0], m,
                               std::regex(R"((\S{12}) \[SerialBridge\] evt=link_up port=COM3)")));
  EXPECT_TRUE(std::regex_match(m[1].str(), stamp)) << m[1];
  ASSERT_TRUE(std::regex_match(lines[1], m, std::regex(R"((\S{12}) \[\] no tag)")));
  EXPECT_TRUE(std::regex_match(m[1].str(), stamp)) << m[1];
  // A doubled carriage return would appear if "\r\n" went through a text-mode stream on Windows,
  // which expands "\n" once more.
  EXPECT_EQ(std::string::npos, text.find("\r\r"));
  EXPECT_TRUE(std::regex_match(DiagLog::Timestamp(), stamp));
}

TEST_F(DiagLogTest, InitWithPathEmptiesTheFileAndPrintsOnce) {
  { std::ofstream(log_, std::ios::binary) << "old content" << kEol; }
  CoutCapture capture;
  DiagLog::Init(true, log_.string());
  EXPECT_EQ(0u, fs::file_size(log_));
  EXPECT_EQ(log_.string(), DiagLog::CurrentPath());
  DiagLog::Write("T", "first");
  DiagLog::Write("T", "second");
  EXPECT_EQ(ConsoleLine(log_), capture.Text());  // Init's line only
  EXPECT_EQ(2u, SplitLines(ReadFile(log_)).size());
}

TEST_F(DiagLogTest, SizeLimitIsExactlyFiveMebibytes) {
  {
    // The size is checked before the line is added, so a file one byte short still takes a whole
    // line and may end above the limit. This line adds 12 + 13 characters and the line end, well
    // under the 100 allowed below.
    MakeFileOfSize(log_, DiagLog::kMaxBytes - 1);
    CoutCapture capture;
    DiagLog::Write("T", "appended");
    EXPECT_EQ("", capture.Text());
    const std::uintmax_t size = fs::file_size(log_);
    EXPECT_GT(size, DiagLog::kMaxBytes - 1);
    EXPECT_LT(size, DiagLog::kMaxBytes + 100);
  }
  // The literal 5 * 1024 * 1024 pins the value of kMaxBytes itself; at exactly this size the next
  // write starts the file again.
  MakeFileOfSize(log_, 5242880);
  ExpectFreshStart({"fresh start"});
}

TEST_F(DiagLogTest, DeletedFileIsRecreatedWithConsoleLine) {
  DiagLog::Write("T", "before");
  fs::remove(log_);
  ExpectFreshStart({"after", "again"});
}

TEST_F(DiagLogTest, UnopenableFileDropsLinesSilently) {
  const fs::path missing = dir_.path() / "no-such-dir" / "tavik_diag.log";
  CoutCapture capture;
  DiagLog::Init(true, missing.string());
  EXPECT_NO_THROW(DiagLog::Write("T", "dropped"));
  EXPECT_EQ("", capture.Text());
  EXPECT_FALSE(fs::exists(missing));
  // The path stays chosen: once the folder exists the next line lands there.
  fs::create_directories(missing.parent_path());
  // The console line comes when the file is created, not at Init, and the dropped line was not
  // kept for later: one line is found.
  DiagLog::Write("T", "kept");
  EXPECT_EQ(ConsoleLine(missing), capture.Text());
  EXPECT_EQ(1u, SplitLines(ReadFile(missing)).size());
}

TEST_F(DiagLogTest, InitWithoutPathChoosesTheDefaultAndTouchesNothing) {
  const fs::path unused = dir_.path() / "unused.log";
  CoutCapture capture;
  DiagLog::Init(false, unused.string());
  EXPECT_EQ("", capture.Text());
  EXPECT_FALSE(fs::exists(unused));
  EXPECT_EQ(DiagLog::DefaultPath(), DiagLog::CurrentPath());
  EXPECT_EQ("tavik_diag.log", fs::path(DiagLog::DefaultPath()).filename().string());
  EXPECT_TRUE(fs::is_directory(fs::path(DiagLog::DefaultPath()).parent_path()));
}

TEST_F(DiagLogTest, ConcurrentWritersGiveWholeLinesInTimeOrder) {
  constexpr int kPerThread = 300;
  auto writer = [](const std::string& tag) {
    for (int i = 0; i < kPerThread; ++i) DiagLog::Write(tag, "line " + std::to_string(i));
  };
  std::thread a(writer, "A");
  std::thread b(writer, "B");
  a.join();
  b.join();
  const auto lines = SplitLines(ReadFile(log_));
  ASSERT_EQ(2u * kPerThread, lines.size());
  const std::regex shape(R"(\d\d:\d\d:\d\d\.\d{3} \[([AB])\] line (\d+))");
  int next[2] = {0, 0};
  std::string previous;
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    const int who = m[1] == "A" ? 0 : 1;
    // Each writer has its own counter, so A0, B0, A1 passes while A1 before A0 fails. Lost or
    // doubled lines fail here too.
    EXPECT_EQ(next[who]++, std::stoi(m[2]));
    const std::string stamp = line.substr(0, 12);
    // Same-day wall clock: later lines never carry earlier times.
    if (!previous.empty() && stamp < previous) {
      // Fixed-width stamps sort as text. A step back is accepted only from hour 23, as in
      // 23:59:59.999 followed by 00:00:00.001.
      EXPECT_EQ("23", previous.substr(0, 2)) << previous << " then " << stamp;
    }
    previous = stamp;
  }
  EXPECT_EQ(kPerThread, next[0]);
  EXPECT_EQ(kPerThread, next[1]);
}

TEST(DiagLogPathsTest, ExecutableDirectoryHoldsThisTest) {
  const fs::path dir = DiagLog::ExecutableDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(dir, fs::path(platform::ExecutablePath()).parent_path());
}

}  // namespace
