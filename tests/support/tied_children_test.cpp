// Servers started by a test die with it when it crashes or CTest kills it at its timeout.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "tests/cmd/run_program.hpp"
#include "tests/storage/services.hpp"
#include "tests/support/devstore_process.hpp"
#include "tests/support/process.hpp"
#include "tests/support/python.hpp"
#include "tests/support/redis_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vantrel::testing {
namespace {

// Whether process `pid` has ended: gone, or a zombie that its new parent has not reaped.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto nameEnd = text.rfind(')');
  return nameEnd == std::string::npos || nameEnd + 2 >= text.size() || text[nameEnd + 2] == 'Z';
}

// Polls `done` every 50 ms for up to `bound`; whether it became true.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The pid written to `path` once the line is complete, or -1.
pid_t PidIn(const std::string& path) {
  const std::string text = ReadFile(path);
  if (text.empty() || text.back() != '\n') return -1;
  return static_cast<pid_t>(std::stol(text));
}

void WritePid(const std::string& path, pid_t pid) {
  const std::string partial = path + ".partial";
  std::ofstream(partial) << pid << "\n";
  std::filesystem::rename(partial, path);
}

// A shell that writes its own pid to `pidFile` and becomes a long sleep.
std::vector<std::string> SleeperWritingItsPid(const std::string& pidFile) {
  return {
      "/bin/sh", "-c",
      "echo $$ > '" + pidFile + ".partial' && mv '" + pidFile + ".partial' '" + pidFile + "' && exec /bin/sleep 600"};
}

TEST(TiedChildrenTest, DieWithTheTestProcessThatStartedThem) {
  struct Case {
    std::string name;
    // Runs in the test process that is then killed: starts one child the way a test does,
    // gets its pid into the file, and returns or blocks while the child runs. The fixture
    // objects are never destroyed, as in a test that crashes.
    std::function<void(const std::string& pidFile)> start;
  };
  const Case cases[] = {
      {"ChildProcess",
       [](const std::string& pidFile) {
         auto* child = new ChildProcess;
         child->Start({"/bin/sleep", "600"}, pidFile + ".log");
         WritePid(pidFile, child->Pid());
       }},
      {"dev store", [](const std::string& pidFile) { WritePid(pidFile, (new DevstoreProcess)->Pid()); }},
      {"Redis", [](const std::string& pidFile) { WritePid(pidFile, (new RedisProcess)->Pid()); }},
      {"RunCommand", [](const std::string& pidFile) { (void)RunCommand(SleeperWritingItsPid(pidFile)); }},
      {"RunProgram",
       [](const std::string& pidFile) {
         const auto argv = SleeperWritingItsPid(pidFile);
         ProgramOptions options;
         options.args.assign(argv.begin() + 1, argv.end());
         (void)RunProgram(argv[0], options);
       }},
      {"BackgroundProgram",
       [](const std::string& pidFile) {
         const auto argv = SleeperWritingItsPid(pidFile);
         ProgramOptions options;
         options.args.assign(argv.begin() + 1, argv.end());
         (void)new BackgroundProgram(argv[0], options);
       }},
      {"storage Process",
       [](const std::string& pidFile) { (void)new storagetest::Process(SleeperWritingItsPid(pidFile)); }},
      // A Python test's child, through the Python tests' own helper: the killed process
      // takes the interpreter along, and the interpreter its sleeper.
      {"Python test child",
       [](const std::string& pidFile) {
         (void)RunPython("-c", {"import os, sys\n"
                                "sys.path.insert(0, sys.argv[1])\n"
                                "import process_support\n"
                                "child = process_support.start(['/bin/sleep', '600'])\n"
                                "with open(sys.argv[2] + '.partial', 'w') as f:\n"
                                "    f.write('%d\\n' % child.pid)\n"
                                "os.rename(sys.argv[2] + '.partial', sys.argv[2])\n"
                                "child.wait()\n",
                                VANTREL_SOURCE_DIR "/tests/support", pidFile});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("vantrel-tied");
    const std::string pidFile = dir.Path() + "/child.pid";
    // This test program has one thread here, so the forked copy may do anything.
    const pid_t doomed = ::fork();
    ASSERT_GE(doomed, 0);
    if (doomed == 0) {
      // The fixtures' own directories land in `dir`, which this side removes.
      ::setenv("TMPDIR", dir.Path().c_str(), 1);
      try {
        c.start(pidFile);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", c.name.c_str(), e.what());
        ::_exit(1);
      }
      ::pause();
      ::_exit(0);
    }
    pid_t child = -1;
    const bool started = WaitFor(
        [&] {
          child = PidIn(pidFile);
          return child > 0 || ::waitpid(doomed, nullptr, WNOHANG) == doomed;
        },
        std::chrono::seconds(60));
    if (child <= 0) {
      ::kill(doomed, SIGKILL);
      ::waitpid(doomed, nullptr, 0);
      ADD_FAILURE() << (started ? "the test process ended without starting its child" : "no child within 60 s");
      continue;
    }
    EXPECT_FALSE(Ended(child));
    ::kill(doomed, SIGKILL);
    ::waitpid(doomed, nullptr, 0);
    const bool gone = WaitFor([&] { return Ended(child); }, std::chrono::seconds(30));
    EXPECT_TRUE(gone) << "pid " << child << " outlived the killed test process";
    if (!gone) ::kill(child, SIGKILL);
  }
}

}  // namespace
}  // namespace vantrel::testing
