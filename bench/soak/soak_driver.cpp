// soak_driver: the whole service, its real binary, under load for a long
// time. The camera simulator plays the camera on a pty behind "--serial";
// WebSocket clients read every event (a few stop reading, a few come and go);
// the panel's requests arrive at the dispatcher's own rate and a flood comes
// beside them; every few seconds the camera drops its channel or is
// unplugged and plugged in again. Reports resident memory, descriptors and
// threads of the service at the start and every interval, and fails when a
// reading client missed an event or got one out of order, when memory or
// descriptors grew after the warm-up, or when the service did not stop
// cleanly.
//
//   soak_driver [--binary build/release/service/vantrel] [--duration 600]
//               [--interval 60] [--warmup 60] [--clients 100] ...
// "--help" lists every option.

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/soak/soak_load.h"
#include "tests/support/service_process.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ParseOptions overwrites these defaults. The two -1 values mean "not given": both depend on the
// final duration, so they are worked out only after the last argument has been read.
struct Options {
  std::string binary = VANTREL_BINARY;
  double duration = 600;
  double interval = -1;  // default: 60 s, or a quarter of a shorter run
  double warmup = -1;    // default: the same
  int clients = 100;
  int stallers = 4;
  int reconnectors = 4;
  double pacedPerSecond = 20;  // the dispatcher sends one request per 50 ms
  double floodPerSecond = 100;
  double apiPerSecond = 1;
  double disruptEvery = 6;
  size_t imageBytes = 16384;
  long rssSlackKb = 2048;
  long fdSlack = 8;
  bool keep = false;
};

// Printed for "--help" and for any argument that ParseOptions refuses. The defaults in brackets
// are plain text, so a changed default in Options has to be changed here too.
const char kUsage[] =
    "usage: soak_driver [options]\n"
    "  --binary <path>        the service (default: this build's vantrel)\n"
    "  --duration <s>         length of the run (600)\n"
    "  --interval <s>         report interval (60, or a quarter of a shorter run)\n"
    "  --warmup <s>           memory and descriptors count from the first report at\n"
    "                         or after this time (as --interval); the later half of\n"
    "                         the rest must not rise above the earlier half\n"
    "  --clients <n>          WebSocket clients in all (100)\n"
    "  --stallers <n>         of them: clients that stop reading (4)\n"
    "  --reconnectors <n>     of them: clients that reconnect in a loop (4)\n"
    "  --paced <per s>        panel requests at the dispatcher's rate (20)\n"
    "  --flood <per s>        forwarded requests beyond it (100)\n"
    "  --api <per s>          API actions, device switches among them (1)\n"
    "  --disrupt-every <s>    channel down or unplug and replug (6; 0: never)\n"
    "  --image-bytes <n>      size of the camera's thumbnails (16384)\n"
    "  --rss-slack-kb <n>     allowed growth of resident memory (2048)\n"
    "  --fd-slack <n>         allowed growth of open descriptors (8)\n"
    "  --keep                 keep the work folder (service output, diagnostic log)\n";

// Fills `o` from name and value pairs. False means that main prints the usage and exits with 2;
// `o` may then be half filled and must not be used.
bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--keep") {
      o.keep = true;
      continue;
    }
    // Every option from here on needs a value, so a name in last place is refused. "--keep" takes
    // none and is handled before this test.
    if (name == "--help" || i + 1 >= argc) return false;
    const std::string value = argv[++i];
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    // The whole text must be a number: "10s" leaves `end` at the "s" and is refused, and so is
    // anything below zero. A user therefore can't pass the -1 that stands for "not given".
    const bool isNumber = !value.empty() && *end == '\0' && number >= 0;
    // The path is taken before the number test, which it would fail.
    if (name == "--binary") o.binary = value;
    else if (!isNumber) return false;
    else if (name == "--duration") o.duration = number;
    else if (name == "--interval") o.interval = number;
    else if (name == "--warmup") o.warmup = number;
    else if (name == "--clients") o.clients = static_cast<int>(number);
    else if (name == "--stallers") o.stallers = static_cast<int>(number);
    else if (name == "--reconnectors") o.reconnectors = static_cast<int>(number);
    else if (name == "--paced") o.pacedPerSecond = number;
    else if (name == "--flood") o.floodPerSecond = number;
    else if (name == "--api") o.apiPerSecond = number;
    else if (name == "--disrupt-every") o.disruptEvery = number;
    else if (name == "--image-bytes") o.imageBytes = static_cast<size_t>(number);
    else if (name == "--rss-slack-kb") o.rssSlackKb = static_cast<long>(number);
    else if (name == "--fd-slack") o.fdSlack = static_cast<long>(number);
    else return false;
  }
  // A quarter of the run, held between 1 s and 60 s: 600 s gives 60, 100 s gives 25, 2 s gives 1.
  // An interval given as 0 lands here too.
  if (o.interval <= 0) o.interval = std::min(60.0, std::max(1.0, o.duration / 4));
  // Has to follow the line above, whose result it copies. A warm-up given as 0 stays 0, so the
  // first sample already counts.
  if (o.warmup < 0) o.warmup = o.interval;
  // At least one client must be left over as a reader, because CheckDelivery compares readers
  // only. With 4 stallers and 4 reconnectors, 9 clients is the smallest number accepted.
  return o.duration > 0 && o.clients >= o.stallers + o.reconnectors + 1;
}

// One row of the report. The request and client counts are totals since the start, not per
// interval, so the last sample alone is enough to judge the requests of the whole run.
struct Sample {
  double at = 0;
  soak::ProcessFigures figures;
  soak::HttpCounts http;  // panel requests
  soak::HttpCounts api;
  std::vector<soak::ClientReport> clients;
  uint64_t answers = 0;
};

// The values are given by position, so their order must stay that of the fields in HttpCounts. The
// sample lines of `a` come before those of `b`.
soak::HttpCounts Sum(const soak::HttpCounts& a, const soak::HttpCounts& b) {
  soak::HttpCounts sum{a.queued + b.queued, a.refused + b.refused, a.other + b.other,
                       a.failures + b.failures, a.samples};
  sum.samples.insert(sum.samples.end(), b.samples.begin(), b.samples.end());
  return sum;
}

void PrintHeader() {
  // other: any other status; nohttp: no answer at all.
  std::printf("%7s %8s %5s %4s %9s %9s %6s %6s %6s %8s %24s %6s %6s %6s\n", "time_s", "rss_kb", "fds",
              "thr", "queued", "refused", "api", "other", "nohttp", "answers",
              "events/reader min/med/max", "stalls", "drops", "reconn");
}

// `previous` is null for the first row, which then has no CPU figure, as there is no span to
// measure over.
void PrintSample(const Sample& s, const Sample* previous) {
  std::vector<uint64_t> perReader;
  // drops: connections of stalled clients that the service ended.
  uint64_t stalls = 0, drops = 0, reconnects = 0;
  for (const auto& c : s.clients) {
    if (c.role == soak::ClientRole::Reader) perReader.push_back(c.frames);
    stalls += c.stalls;
    if (c.role == soak::ClientRole::Staller) drops += c.ends;
    // The first connection is not a reconnect. Without the test for zero, a client that never
    // connected would wrap the unsigned subtraction round to a huge number.
    if (c.role != soak::ClientRole::Reader && c.connects > 0) reconnects += c.connects - 1;
  }
  std::sort(perReader.begin(), perReader.end());
  // Three numbers of up to 20 digits, two slashes and the terminator take 63 bytes, so the text
  // fits. The dash stays when there are no readers.
  char events[64] = "-";
  if (!perReader.empty()) {
    std::snprintf(events, sizeof(events), "%llu/%llu/%llu",
                  static_cast<unsigned long long>(perReader.front()),
                  static_cast<unsigned long long>(perReader[perReader.size() / 2]),
                  static_cast<unsigned long long>(perReader.back()));
  }
  // The arguments follow the columns of PrintHeader, and the two formats have to change together.
  // Refused API actions are counted under "other", since the "refused" column is for panel
  // requests.
  std::printf("%7.0f %8ld %5ld %4ld %9llu %9llu %6llu %6llu %6llu %8llu %24s %6llu %6llu %6llu", s.at,
              s.figures.rssKb, s.figures.fds, s.figures.threads,
              static_cast<unsigned long long>(s.http.queued), static_cast<unsigned long long>(s.http.refused),
              static_cast<unsigned long long>(s.api.queued),
              static_cast<unsigned long long>(s.http.other + s.api.other + s.api.refused),
              static_cast<unsigned long long>(s.http.failures + s.api.failures),
              static_cast<unsigned long long>(s.answers), events, static_cast<unsigned long long>(stalls),
              static_cast<unsigned long long>(drops), static_cast<unsigned long long>(reconnects));
  // CPU time used since the previous row over the time that passed: 30 s of CPU in 60 s prints
  // 50%. Several busy threads can bring it above 100%.
  if (previous && s.at > previous->at && s.figures.cpuSeconds >= 0) {
    std::printf("  cpu %.0f%%", 100.0 * (s.figures.cpuSeconds - previous->figures.cpuSeconds) /
                                     (s.at - previous->at));
  }
  std::printf("\n");
  std::fflush(stdout);
}

// Every reading client must hold every numbered answer that any reader got,
// up to the last one that all of them have reached. Returns the failures.
std::vector<std::string> CheckDelivery(const std::vector<soak::ClientReport>& clients, uint64_t numbered) {
  std::vector<std::string> failures;
  // Readers may be at different points when the reports are taken. With last numbers 120, 118 and
  // 121 the cut is 118, and answers 119 to 121, which may still be on their way to someone, are
  // not judged.
  uint64_t cut = UINT64_MAX;
  for (const auto& c : clients) {
    if (c.role == soak::ClientRole::Reader) cut = std::min(cut, c.lastSequence);
  }
  // The cut keeps its start value without any reader and is 0 when a reader got no number. Leaving
  // here also keeps `cut + 1` below from wrapping to 0.
  if (cut == UINT64_MAX || cut == 0) {
    failures.push_back("no reading client got a camera answer");
    return failures;
  }
  // Indexed by answer number; slot 0 stays false because 0 means "no number". The reports must
  // have been taken with their sequences, or nothing is marked.
  std::vector<bool> seen(cut + 1, false);
  for (const auto& c : clients) {
    for (uint32_t n : c.sequences) {
      if (n <= cut) seen[n] = true;
    }
  }
  // What at least one client received. Numbers that nobody got were lost before the readers and
  // are not held against them: with a cut of 118 and 3 such numbers, each reader must have 115.
  const uint64_t delivered = static_cast<uint64_t>(std::count(seen.begin(), seen.end(), true));
  int listed = 0;
  for (size_t i = 0; i < clients.size(); ++i) {
    const auto& c = clients[i];
    uint64_t own = 0;
    // Comparing counts is enough: a client stores only rising numbers, so it holds no duplicates,
    // and each of them is marked in `seen`. An equal count therefore means the same set.
    for (uint32_t n : c.sequences) own += n <= cut ? 1 : 0;
    // `listed` goes up only for a reader that falls short, so the first ten are described and one
    // broad loss does not flood the output.
    if (c.role == soak::ClientRole::Reader && own != delivered && listed++ < 10) {
      failures.push_back("reader " + std::to_string(i) + " got " + std::to_string(own) + " of the " +
                         std::to_string(delivered) + " answers up to " + std::to_string(cut));
    }
    // This applies to every role, since stallers and reconnectors must also see rising numbers and
    // well-formed events.
    if (c.outOfOrder > 0 || !c.problem.empty()) {
      failures.push_back("client " + std::to_string(i) + ": " + std::to_string(c.outOfOrder) +
                         " out of order; " + c.problem);
    }
  }
  std::printf("answers numbered by the camera: %llu; delivered to the readers up to #%llu: %llu "
              "(the rest was lost with the link)\n",
              static_cast<unsigned long long>(numbered), static_cast<unsigned long long>(cut),
              static_cast<unsigned long long>(delivered));
  return failures;
}

// Flat: the later half of the run after the warm-up never rises above the
// earlier half by more than the slack. Clients that stop reading hold up to a
// full send queue each until the service closes them, so single samples
// rise and fall; only a rise that stays is a leak.
std::vector<std::string> CheckFlat(const std::vector<Sample>& samples, const Options& o) {
  std::vector<std::string> failures;
  // Stays at the size when no sample reaches the warm-up time, which makes the count below 0.
  size_t first = samples.size();
  for (size_t i = 0; i < samples.size(); ++i) {
    if (samples[i].at + 0.5 >= o.warmup) {
      first = i;
      break;
    }
  }
  // A run too short to judge prints a note and adds no failure.
  if (samples.size() - first < 3) {
    std::printf("too few samples after the warm-up to judge memory and descriptors\n");
    return failures;
  }
  // The split is by time, not by number of samples. Samples every 60 s from 60 to 600 give a
  // middle of 330: 60 to 300 are early, 360 to 600 late.
  const double middle = (samples[first].at + samples.back().at) / 2;
  long rssEarly = 0, rssLate = 0, fdEarly = 0, fdLate = 0;
  for (size_t i = first; i < samples.size(); ++i) {
    const bool late = samples[i].at > middle;
    // The references choose which half's peak this sample may raise.
    long& rss = late ? rssLate : rssEarly;
    long& fds = late ? fdLate : fdEarly;
    rss = std::max(rss, samples[i].figures.rssKb);
    fds = std::max(fds, samples[i].figures.fds);
  }
  std::printf("after the warm-up (from %.0f s): resident at most %ld kB, then %ld kB in the later half "
              "(%+ld, allowed +%ld); descriptors at most %ld, then %ld (%+ld, allowed +%ld)\n",
              samples[first].at, rssEarly, rssLate, rssLate - rssEarly, o.rssSlackKb, fdEarly, fdLate,
              fdLate - fdEarly, o.fdSlack);
  // Growth equal to the slack still passes, and a fall gives a negative difference, which passes
  // too.
  if (rssLate - rssEarly > o.rssSlackKb) failures.push_back("resident memory grew");
  if (fdLate - fdEarly > o.fdSlack) failures.push_back("open descriptors grew");
  return failures;
}

}  // namespace

// Exits with 0 when every check passed, 1 when the set-up or a check failed, and 2 for bad
// options. Failed checks are collected rather than ending the run, so one run reports them all.
int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) {
    std::cerr << kUsage;
    return 2;
  }
  // Writing to a connection whose other end is gone then returns an error instead of ending the
  // driver.
  signal(SIGPIPE, SIG_IGN);
  // mkdtemp writes the chosen name over the six X, so this has to be a writable array.
  char pattern[] = "/tmp/vantrel-soak-XXXXXX";
  if (!mkdtemp(pattern)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = pattern;
  // The service's diagnostic log goes to its temporary folder: ours.
  setenv("TMPDIR", work.c_str(), 1);

  // Declared outside the block because the list is printed after the service, the clients and the
  // camera have been destroyed.
  std::vector<std::string> failures;
  int exitCode = 1;
  {
    // The camera is created and plugged in before the service, so the path given to "--serial"
    // exists when the service starts. Being declared first, it is also destroyed last.
    soak::SoakCamera camera(work / "camera", o.imageBytes);
    camera.Plug();
    const int port = e2e::FreePort();
    e2e::ServiceProcess service(o.binary, o.binary,
                                {"--serial", camera.Link().string(), "--port", std::to_string(port)}, work);
    if (!e2e::HttpGetWhenUp(port, "/usbvideoctrl?action=devices", 60s)) {
      std::cerr << "the service did not answer\n" << service.Stdout() << service.Stderr();
      return 1;
    }
    // The kernel keeps only 15 characters of a process name, so the file name is cut to the same
    // length before it is compared.
    const int pid = soak::FindChild(fs::path(o.binary).filename().string().substr(0, 15));
    const int readers = o.clients - o.stallers - o.reconnectors;
    soak::WsClients clients(port, readers, o.stallers, o.reconnectors, o.duration);
    clients.Start();
    // The load starts only after this wait, so the readers are there for the first answers. A
    // time-out is recorded and the run goes on.
    if (!test_support::WaitUntil([&] { return clients.Connected() >= readers; }, 60s, 50ms)) {
      failures.push_back("not every reader connected");
    }

    std::printf("soak: %s, port %d, pid %d, %.0f s, %d readers, %d stallers, %d reconnectors, "
                "%.0f + %.0f requests/s, %.0f API actions/s, a disruption every %.0f s\n",
                o.binary.c_str(), port, pid, o.duration, readers, o.stallers, o.reconnectors,
                o.pacedPerSecond, o.floodPerSecond, o.apiPerSecond, o.disruptEvery);
    PrintHeader();
    soak::HttpLoad paced(port, o.pacedPerSecond, soak::PanelRequests(false));
    soak::HttpLoad flood(port, o.floodPerSecond, soak::PanelRequests(true));
    soak::HttpLoad api(port, o.apiPerSecond, soak::ApiRequests(camera.Link().string()));
    std::vector<Sample> samples;
    const auto start = Clock::now();
    // Takes a snapshot, stores it and prints it. Reports(false) leaves out the lists of numbers,
    // which grow all through the run and would otherwise be kept again in each sample.
    auto sample = [&] {
      Sample s;
      s.at = std::chrono::duration<double>(Clock::now() - start).count();
      s.figures = soak::ReadProcessFigures(pid);
      s.http = Sum(paced.Counts(), flood.Counts());
      s.api = api.Counts();
      s.clients = clients.Reports(false);
      s.answers = camera.AnswersNumbered();
      samples.push_back(s);
      PrintSample(samples.back(), samples.size() > 1 ? &samples[samples.size() - 2] : nullptr);
    };
    // The state before any load, and the first point for the CPU column. It also means that
    // `samples` is never empty when its last element is read below.
    sample();
    paced.Start();
    if (o.floodPerSecond > 0) flood.Start();
    if (o.apiPerSecond > 0) api.Start();

    // Disruptions in turn: the camera drops the channel and raises it again;
    // it is unplugged and plugged in again; it drops the channel and leaves
    // the service to reconnect.
    int disruption = 0;
    bool restorePending = false;
    Clock::time_point restoreAt;
    auto nextDisruption = start + std::chrono::milliseconds(static_cast<int64_t>(o.disruptEvery * 1000));
    auto nextReport = start + std::chrono::milliseconds(static_cast<int64_t>(o.interval * 1000));
    const auto end = start + std::chrono::milliseconds(static_cast<int64_t>(o.duration * 1000));
    bool alive = true;
    while (Clock::now() < end) {
      std::this_thread::sleep_for(100ms);
      const auto now = Clock::now();
      // The zero time-out only asks whether the process has ended, without waiting. A negative
      // memory figure is taken as the end of the process as well.
      if (service.WaitForExit(0ms).has_value() || soak::ReadProcessFigures(pid).rssKb < 0) {
        alive = false;
        failures.push_back("the service ended during the run");
        break;
      }
      // Serves both kinds of timed disruption: Plug does nothing if the camera is still plugged
      // in, and ChannelUp does nothing if the channel is up.
      if (restorePending && now >= restoreAt) {
        restorePending = false;
        camera.Plug();
        camera.ChannelUp();
      }
      if (o.disruptEvery > 0 && now >= nextDisruption) {
        // Steps from the planned time, not from now, so the 100 ms polling does not add up to a
        // drift.
        nextDisruption += std::chrono::milliseconds(static_cast<int64_t>(o.disruptEvery * 1000));
        // With the default 6 s: channel down at 6 s, unplugged at 12 s, channel down with no
        // restore at 18 s, then from the top at 24 s.
        switch (disruption++ % 3) {
          case 0:
            camera.ChannelDown();
            restorePending = true;
            restoreAt = now + 1s;
            break;
          case 1:
            camera.Unplug();
            restorePending = true;
            restoreAt = now + 1s;
            break;
          default:
            camera.ChannelDown();
            break;
        }
      }
      if (now >= nextReport) {
        nextReport += std::chrono::milliseconds(static_cast<int64_t>(o.interval * 1000));
        sample();
      }
    }
    // All load stops before the last sample, so its totals are final. Plug matters only when the
    // run ended while the camera was unplugged.
    paced.Stop();
    flood.Stop();
    api.Stop();
    camera.Plug();
    if (alive) sample();
    // Taken before the service is told to stop; otherwise each reader would report the shutdown as
    // a lost connection.
    const auto finalReports = clients.Reports(true);
    clients.Stop();

    for (const auto& f : CheckDelivery(finalReports, camera.AnswersNumbered())) failures.push_back(f);
    for (const auto& f : CheckFlat(samples, o)) failures.push_back(f);
    const Sample& last = samples.back();
    if (last.http.queued == 0) failures.push_back("no panel request was queued");
    if (last.http.refused == 0) std::printf("note: the flood never filled the dispatcher's queue\n");
    for (const auto& line : Sum(last.http, last.api).samples) std::printf("first answers other than 200 and 503: %s\n", line.c_str());

    service.Signal(SIGTERM);
    const auto status = service.WaitForExit(120s);
    if (!status || *status != 0) {
      failures.push_back("the service did not stop with code 0 (" +
                         (status ? std::to_string(*status) : std::string("signal or time-out")) + ")");
    }
    if (service.Stdout().find("Service stopped.") == std::string::npos) {
      failures.push_back("no \"Service stopped.\" line");
    }
    // Read after the wait for the exit, because leak reports are written while the process ends.
    const std::string errors = service.Stderr();
    for (const char* sanitizer : {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
      if (errors.find(sanitizer) != std::string::npos) {
        failures.push_back(std::string(sanitizer) + " report on the service's standard error");
      }
    }
    if (!failures.empty()) {
      // Only the tail is shown: of 50000 bytes, those from 30000 on.
      std::cerr << "---- service standard error (last 20000 bytes)\n"
                << errors.substr(errors.size() > 20000 ? errors.size() - 20000 : 0) << "\n";
    }
    exitCode = failures.empty() ? 0 : 1;
  }
  for (const auto& f : failures) std::printf("FAIL: %s\n", f.c_str());
  std::printf("%s\n", exitCode == 0 ? "soak passed" : "soak FAILED");
  if (o.keep || exitCode != 0) {
    std::printf("work folder kept: %s\n", work.c_str());
  } else {
    // A folder that can't be removed does not change the result.
    std::error_code ignored;
    fs::remove_all(work, ignored);
  }
  return exitCode;
}
