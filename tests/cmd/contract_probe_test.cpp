/*
 * Runs the contract-probe program as a child process and checks its whole visible behaviour. It
 * copies the first line of stdin to output.txt in its working directory, prints a fixed result
 * line on stdout and reports its settings on stderr. The fixture supplies a scratch directory, and
 * run() starts the program there with the chosen input, environment and creation mask. Failing
 * runs must exit with 1, leave stdout empty and put only the error on stderr.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/cmd/run_program.hpp"

namespace vantrel::testing {
namespace {

const std::string kProbe = VANTREL_BINARY_DIR "/cmd/contract-probe/contract-probe";
const std::string kResultLine = "{\"test\": \"bob\", \"outputToChain\": true}\n";

// GoogleTest builds a new fixture for each test, so tests do not see each other's files. Several
// run() calls within one test do share output.txt.
class ContractProbeTest : public ::testing::Test {
 protected:
  // An input of nullopt makes the program's read of stdin fail, whereas "" is a readable, empty
  // input that succeeds.
  ProgramRun run(std::optional<std::string> input, std::vector<std::string> env = {}, mode_t mask = 022) {
    ProgramOptions opts;
    opts.env = std::move(env);
    opts.input = std::move(input);
    opts.cwd = dir.Path();
    opts.umask = mask;
    return RunProgram(kProbe, opts);
  }
  [[nodiscard]] std::filesystem::path output() const { return dir.Path() / "output.txt"; }

  ScratchDir dir;
};

TEST_F(ContractProbeTest, CopiesOnlyTheFirstLine) {
  ProgramRun r = run("hello\nworld\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FileText(output()), "hello");
  EXPECT_EQ(r.out, kResultLine);
}

TEST_F(ContractProbeTest, LineEndRules) {
  struct Case {
    std::string input;
    std::string line;
  };
  // Only one line end is removed: "a\r\r\n" keeps its first carriage return, and one in mid-line
  // stays. A final carriage return goes even without a newline after it. Empty input still writes
  // an empty file and succeeds.
  const Case cases[] = {
      {"abc\r\n", "abc"}, {"abc", "abc"},     {"abc\r", "abc"},   {"", ""},           {"\n", ""},
      {"\r\n", ""},       {"a\r\r\n", "a\r"}, {"a\rb\n", "a\rb"}, {"\nsecond\n", ""}, {"tab\there\n", "tab\there"},
  };
  for (const auto& c : cases) {
    ProgramRun r = run(c.input);
    EXPECT_EQ(r.exitCode, 0) << ::testing::PrintToString(c.input) << r.err;
    EXPECT_EQ(FileText(output()), c.line) << ::testing::PrintToString(c.input);
    EXPECT_EQ(r.out, kResultLine);
  }
}

TEST_F(ContractProbeTest, LineLimitIs65535Bytes) {
  struct Case {
    std::string input;
    bool accepted;
  };
  const std::string max(65535, 'x');
  // The newline is not counted but a carriage return is: 65534 bytes plus "\r" make 65535 and
  // pass, while 65535 plus "\r" make 65536 and are refused.
  const Case cases[] = {
      {max + "\n", true},
      {max, true},
      {std::string(65534, 'x') + "\r\n", true},
      {max + "x\n", false},
      {max + "x", false},
      {max + "\r\n", false},  // the carriage return counts towards the limit
      {std::string(200000, 'y') + "\n", false},
  };
  for (const auto& c : cases) {
    // Without this, a file left by an earlier accepted case would fail the check that a refused
    // line creates none.
    std::filesystem::remove(output());
    ProgramRun r = run(c.input);
    SCOPED_TRACE(std::to_string(c.input.size()) + " input bytes");
    if (c.accepted) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      // When the input has no line end, find_first_of returns npos and substr takes the whole
      // string.
      std::string expected = c.input.substr(0, c.input.find_first_of("\r\n"));
      EXPECT_EQ(FileText(output()), expected);
      EXPECT_EQ(r.out, kResultLine);
    } else {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, "error reading stdin: token too long: the first line holds more than 65535 bytes\n");
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(std::filesystem::exists(output()));
    }
  }
}

TEST_F(ContractProbeTest, UnreadableInputLeavesTheFileUntouched) {
  // The old text survives only if the program reads stdin before it opens the file, since opening
  // for writing would empty it.
  WriteText(output(), "previous");
  ProgramRun r = run(std::nullopt);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error reading stdin: read /dev/stdin: bad file descriptor\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(FileText(output()), "previous");
}

TEST_F(ContractProbeTest, ReportsSettingsInOrder) {
  ProgramRun r = run("x\n", {"ENVIRONMENT=dev", "VANTREL_ID=vt-1", "SMART_CONTRACT_NAME=probe", "PATH=/bin"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // All six settings appear in a fixed order, and an unset one prints an empty value. Other
  // variables, such as PATH, are not reported.
  EXPECT_EQ(r.err,
            "Environment: dev\n"
            "InternalId: \n"
            "VantrelId: vt-1\n"
            "VantrelEndpoint: \n"
            "SmartContractId: \n"
            "SmartContractName: probe\n");
}

TEST_F(ContractProbeTest, EnvTableSplitsAtTheFirstEquals) {
  // "COLOR=red=blue" splits into COLOR and "red=blue", and an empty name is kept. An entry without
  // "=" is skipped, the first of two duplicates wins, and the prefix must stand at the very start
  // of the name.
  ProgramRun r = run("x\n", {"SC_ENV_COLOR=red=blue", "SC_ENV_=x", "SC_ENV_NOEQUALS", "SC_ENV_DUP=first",
                             "SC_ENV_DUP=second", "INTERNAL_ID=i-9", "INTERNAL_ID=i-10", "XSC_ENV_NOT=1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> lines = Lines(r.err);
  // Six settings lines plus three table entries.
  ASSERT_EQ(lines.size(), 9u) << r.err;
  EXPECT_EQ(lines[1], "InternalId: i-9");
  std::vector<std::string> envLines(lines.begin() + 6, lines.end());
  // Sorted because the test does not depend on the order within the table.
  std::sort(envLines.begin(), envLines.end());
  EXPECT_EQ(envLines, (std::vector<std::string>{"Env - : x", "Env - COLOR: red=blue", "Env - DUP: first"}));
}

TEST_F(ContractProbeTest, SecretValuesAreWrittenNowhere) {
  const std::string secret = "hunter2-Qx7";
  // The empty and the doubled secret must print the same eight asterisks as the plain one, so the
  // mask does not reveal a value's length. The bare name has no "=" and gets no line.
  ProgramRun r = run("line\n", {"SC_SECRET_ALPHA=" + secret, "SC_SECRET_EMPTY=", "SC_SECRET_LONG=" + secret + secret,
                                "SC_SECRET_BARE", "SC_ENV_PLAIN=visible"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 10u) << r.err;
  std::vector<std::string> tail(lines.begin() + 6, lines.end());
  std::sort(tail.begin(), tail.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Env - PLAIN: visible", "Sec - ALPHA: ********", "Sec - EMPTY: ********",
                                            "Sec - LONG: ********"}));
  // Env lines come before secret lines.
  EXPECT_EQ(lines[6], "Env - PLAIN: visible");
  // Searching for the start of the secret also catches a value that was cut short, on stderr, on
  // stdout and in the file.
  for (const std::string& text : {r.err, r.out, FileText(output())}) {
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  }
}

TEST_F(ContractProbeTest, FileModeFollowsTheCreationMask) {
  struct Case {
    mode_t mask;
    unsigned mode;
  };
  // The result is 0644 with the mask's bits cleared: 077 leaves 0600. Mask 0 still gives 0644,
  // which shows that the program asks for that mode itself and not for 0666.
  for (const Case c : {Case{022, 0644}, Case{077, 0600}, Case{0, 0644}}) {
    // The mode is set only when a file is created, so a leftover file would keep the previous
    // case's bits.
    std::filesystem::remove(output());
    ProgramRun r = run("x\n", {}, c.mask);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(output().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode) << std::oct << c.mask;
  }
}

TEST_F(ContractProbeTest, ExistingFileIsTruncated) {
  // Without truncation, 4995 of these bytes would remain after "short".
  WriteText(output(), std::string(5000, 'z'));
  ProgramRun r = run("short\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FileText(output()), "short");
}

TEST_F(ContractProbeTest, FileThatCannotBeCreated) {
  // A directory of that name makes the open fail even for root. ENVIRONMENT is set, yet stderr
  // holds only the error, so the settings report must come after the file is opened.
  std::filesystem::create_directory(output());
  ProgramRun r = run("x\n", {"ENVIRONMENT=dev"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error writing file: open output.txt: is a directory\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(ContractProbeTest, UnwritableDirectory) {
  ProgramOptions opts;
  opts.input = "x\n";
  std::filesystem::path target;
  if (::geteuid() == 0) {
    // Permission bits do not stop root; sysfs refuses new files to everyone.
    opts.cwd = "/sys";
  } else {
    opts.cwd = dir.Path();
    // Read and execute let the program enter the directory, but without write permission it cannot
    // create a file there.
    std::filesystem::permissions(dir.Path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  ProgramRun r = RunProgram(kProbe, opts);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error writing file: open output.txt: permission denied\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace vantrel::testing
