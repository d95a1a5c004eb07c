/*
 * Turns the kernel's text files under /proc into process metrics and sets the build information
 * gauge. At each collection ProcessCollector reads the files afresh and hands their text to the
 * Parse functions, which touch no files themselves. A failed read or parse leaves out the families
 * that depend on it and lets the others through. Clock rate, page size and boot time are taken
 * once, when the collector is made, and scale the raw figures of every later reading.
 */
#include "pkg/metrics/process.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vantrel::metrics {

namespace {

// Streams to the end of the file without asking for its size, as files in /proc commonly report a
// size of 0. An empty file gives an empty string; nullopt means it could not be opened.
std::optional<std::string> ReadWholeFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// The fields are views into `text`, which must outlive them. Runs of separators yield no empty
// fields: " 12  7\n" gives "12" and "7".
std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

std::optional<double> ToNumber(std::string_view field) {
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
  // The whole field must be digits: "12kB", "-1" and an empty field all give nullopt. Without the
  // check on `end`, "12kB" would pass as 12.
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return static_cast<double>(n);
}

// Fields of /proc/<pid>/stat counted from the state (field 3), the first after the
// command name.
constexpr size_t kUtime = 14 - 3;
constexpr size_t kStime = 15 - 3;
constexpr size_t kThreads = 20 - 3;
constexpr size_t kStartTime = 22 - 3;
constexpr size_t kVsize = 23 - 3;
// The highest index used, so ParseProcessStat checks the field count against this one alone.
constexpr size_t kRss = 24 - 3;

MetricFamily Single(std::string name, std::string help, Type type, double value) {
  return MetricFamily{.Name = std::move(name), .Help = std::move(help), .Type = type, .Samples = {{"", {}, value}}};
}

// Counts the entries of the directory, one per descriptor. With ".", "..", "0", "1", "2" and "5",
// where 5 is the listing's own, the result is 3.
std::optional<double> CountOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  const int own = ::dirfd(dir);
  double count = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // The descriptor of the listing itself is no descriptor of the program's.
    if (std::string_view(e->d_name) == std::to_string(own)) continue;
    ++count;
  }
  ::closedir(dir);
  return count;
}

class ProcessCollector final : public Collector {
 public:
  void Collect(std::vector<MetricFamily>& out) const override {
    collectStat(out);
    if (auto fds = CountOpenFds()) {
      out.push_back(Single("process_open_fds", "Number of open file descriptors.", Type::Gauge, *fds));
    }
    if (auto limits = ReadWholeFile("/proc/self/limits")) {
      if (auto max = ParseMaxOpenFiles(*limits)) {
        out.push_back(Single("process_max_fds", "Maximum number of open file descriptors.", Type::Gauge, *max));
      }
    }
  }

 private:
  // Adds all five families or none: they come from one parse, which also needs the boot time.
  void collectStat(std::vector<MetricFamily>& out) const {
    auto text = ReadWholeFile("/proc/self/stat");
    if (!text || !bootTime_) return;
    auto stat = ParseProcessStat(*text, ticksPerSecond_, pageBytes_, *bootTime_);
    if (!stat) return;
    out.push_back(Single("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", Type::Counter,
                         stat->CpuSeconds));
    out.push_back(Single("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                         Type::Gauge, stat->StartTimeSeconds));
    out.push_back(
        Single("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::Gauge, stat->VirtualBytes));
    out.push_back(
        Single("process_resident_memory_bytes", "Resident memory size in bytes.", Type::Gauge, stat->ResidentBytes));
    out.push_back(Single("process_threads", "Number of OS threads in the process.", Type::Gauge, stat->Threads));
  }

  // Runs once, as the initializer of bootTime_. If it fails, collectStat adds nothing for the life
  // of this collector.
  static std::optional<double> readBootTime() {
    auto text = ReadWholeFile("/proc/stat");
    if (!text) return std::nullopt;
    auto boot = ParseBootTime(*text);
    return boot ? std::optional<double>(*boot) : std::nullopt;
  }

  // The stat file gives times in clock ticks and resident memory in pages; these two factors turn
  // them into seconds and bytes.
  double ticksPerSecond_ = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double pageBytes_ = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // The boot time does not change while the system runs: read once.
  std::optional<double> bootTime_ = readBootTime();
};

}  // namespace

Result<ProcessStat> ParseProcessStat(std::string_view text, double ticksPerSecond, double pageBytes, double bootTime) {
  // Searches from the end because the command name may itself contain ")": in "7 (a) b) S 1" the
  // fields must start at "S".
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return Fail("/proc/self/stat: no command name in parentheses");
  const std::vector<std::string_view> f = SplitFields(text.substr(close + 1));
  if (f.size() <= kRss)
    return Fail(fmt::format("/proc/self/stat: {} fields after the command name, want {}", f.size(), kRss + 1));
  // Converts only the fields that are used. Others on the line, such as the terminal's process
  // group, can be -1, which ToNumber refuses.
  const auto utime = ToNumber(f[kUtime]), stime = ToNumber(f[kStime]), threads = ToNumber(f[kThreads]),
             start = ToNumber(f[kStartTime]), vsize = ToNumber(f[kVsize]), rss = ToNumber(f[kRss]);
  if (!utime || !stime || !threads || !start || !vsize || !rss) return Fail("/proc/self/stat: a field is not a number");
  // At 100 ticks a second, utime 250 and stime 50 make 3 CPU seconds, and a start of 5000 ticks is
  // 50 seconds after boot.
  return ProcessStat{
      .CpuSeconds = (*utime + *stime) / ticksPerSecond,
      .StartTimeSeconds = bootTime + *start / ticksPerSecond,
      .VirtualBytes = *vsize,
      .ResidentBytes = *rss * pageBytes,
      .Threads = *threads,
  };
}

Result<double> ParseBootTime(std::string_view procStat) {
  for (size_t pos = 0; pos < procStat.size();) {
    size_t end = procStat.find('\n', pos);
    // A last line without a newline still counts; `pos` then moves past the end and the loop
    // stops.
    if (end == std::string_view::npos) end = procStat.size();
    const std::vector<std::string_view> f = SplitFields(procStat.substr(pos, end - pos));
    // Compares the whole first field, so a line that merely contains "btime" does not match. The
    // first matching line decides, even if its number is bad.
    if (f.size() == 2 && f[0] == "btime") {
      if (auto t = ToNumber(f[1])) return *t;
      return Fail("/proc/stat: btime is not a number");
    }
    pos = end + 1;
  }
  return Fail("/proc/stat: no btime line");
}

Result<double> ParseMaxOpenFiles(std::string_view limits) {
  constexpr std::string_view kName = "Max open files";
  const size_t at = limits.find(kName);
  if (at == std::string_view::npos) return Fail("/proc/self/limits: no \"Max open files\" line");
  std::string_view rest = limits.substr(at + kName.size());
  // Cuts at the line's end, so that a missing value is reported and not taken from the next line.
  // Without a newline, the rest of the text is kept.
  rest = rest.substr(0, rest.find('\n'));
  const std::vector<std::string_view> f = SplitFields(rest);
  // The soft limit comes first after the name, then the hard limit: "1024 4096 files" gives 1024.
  if (f.empty()) return Fail("/proc/self/limits: \"Max open files\" has no soft limit");
  if (f[0] == "unlimited") return std::numeric_limits<double>::infinity();
  if (auto n = ToNumber(f[0])) return *n;
  return Fail("/proc/self/limits: the soft limit of \"Max open files\" is not a number");
}

std::unique_ptr<Collector> NewProcessCollector() { return std::make_unique<ProcessCollector>(); }

std::string_view BuildVersion() { return VANTREL_VERSION; }

// Call once per registry: a second call registers the same name again, which is fatal in
// addFamily.
void RegisterBuildInfo(Registry& registry) {
  registry.NewGaugeFamily("vantrel_build_info", "The node's build: always 1, with the version as a label.", {"version"})
      .WithLabelValues({BuildVersion()})
      .Set(1);
}

}  // namespace vantrel::metrics
