/*
 * Checks the command line parser by running argument lists through it and comparing everything it
 * yields: the return value, each option field, and the text on the output and error streams. Most
 * of the work is a table whose rows say how the options should differ from a default
 * ServiceOptions, and the Grammar test runs each row through Parse with fresh options. Options are
 * compared after failed parses too, so the rows also fix what a refused value leaves behind.
 * Separate tests cover the defaults and an absent program path.
 */
#include "core/service_options.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/platform.h"

namespace {

#ifdef _WIN32
// The ports are literals here rather than values taken from ServiceOptions, so a changed default
// or usage example fails the tests.
constexpr const char* kExpectedDefaultPort = "COM3";
constexpr const char* kExpectedExamplePort = "COM4";
#else
constexpr const char* kExpectedDefaultPort = "/dev/ttyACM0";
constexpr const char* kExpectedExamplePort = "/dev/ttyACM1";
#endif

// Stands in argv[0]. The usage text shows it unshortened, with its directory.
constexpr const char* kProgram = "bin/vantrel";

// Compared as a whole with the output, so any change of wording, spacing or line breaks in the
// help must be made here as well. The leading std::string() makes each + a string addition; a
// literal and a const char* cannot be added.
std::string ExpectedUsage() {
  return std::string() +
         "Vantrel - USB Camera Control HTTP Service\n"
         "\n"
         "Usage: bin/vantrel [OPTIONS]\n"
         "\n"
         "Options:\n"
         "  --port, -p <port>      Set HTTP server port (default: 17989)\n"
         "  --serial, -s <port>    Set Serial Bridge port (default: " +
         kExpectedDefaultPort +
         ")\n"
         "  --baud, -b <rate>      Set Serial Bridge baud rate (default: 115200)\n"
         "  --serial-scheme <v>    Set camera endpoint scheme: http|https (default: http)\n"
         "  --serial-host <host>   Set camera endpoint host header/SNI (default: 127.0.0.1)\n"
         "  --serial-target-port <port> Set camera endpoint TCP port (default: 80 for http, 443 "
         "for https)\n"
         "  --serial-insecure      Disable TLS peer verification (https mode only)\n"
         "  --help, -h             Show this help message\n"
         "\n"
         "Example:\n"
         "  bin/vantrel --port 17989 --serial " +
         kExpectedExamplePort +
         " --baud 921600 --serial-scheme https --serial-target-port 443\n";
}

struct Parsed {
  bool result;
  ServiceOptions options;
  std::string out;
  std::string err;
};

// Builds an argv with the program first, so argc is args.size() + 1. The pointers refer to the
// strings in args, which live until the call is over. No null pointer follows the last entry, so
// the parser has to stop at argc.
Parsed Parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv{kProgram};
  for (const auto& a : args) argv.push_back(a.c_str());
  Parsed p{false, ServiceOptions(), {}, {}};
  std::ostringstream out, err;
  p.result = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), p.options, out, err);
  p.out = out.str();
  p.err = err.str();
  return p;
}

// Compares field by field, so a failure names the field. A new field in ServiceOptions goes
// unchecked until it is added here.
void ExpectSameOptions(const ServiceOptions& want, const ServiceOptions& got) {
  EXPECT_EQ(want.httpPort, got.httpPort);
  EXPECT_EQ(want.serialPort, got.serialPort);
  EXPECT_EQ(want.baudRate, got.baudRate);
  EXPECT_EQ(want.serialPortSpecified, got.serialPortSpecified);
  EXPECT_EQ(want.helpShown, got.helpShown);
  EXPECT_EQ(want.serialHost, got.serialHost);
  EXPECT_EQ(want.tlsVerify, got.tlsVerify);
  EXPECT_EQ(want.serialScheme, got.serialScheme);
  EXPECT_EQ(want.serialTargetPort, got.serialTargetPort);
}

TEST(ServiceOptionsTest, DefaultsMatchThePlatform) {
  ServiceOptions o;
  EXPECT_EQ(17989, o.httpPort);
  EXPECT_EQ(kExpectedDefaultPort, o.serialPort);
  EXPECT_EQ(115200, o.baudRate);
  EXPECT_FALSE(o.serialPortSpecified);
  EXPECT_FALSE(o.helpShown);
  EXPECT_EQ("127.0.0.1", o.serialHost);
  EXPECT_TRUE(o.tlsVerify);
  // "auto" exists only as the starting value: the table shows that the command line refuses it.
  EXPECT_EQ("auto", o.serialScheme);
  EXPECT_EQ(80, o.serialTargetPort);
}

// One row of the table. The expect function edits a default ServiceOptions into the wanted one, so
// a row names just the fields that change.
struct GrammarCase {
  const char* name;
  std::vector<std::string> args;
  bool result;
  std::function<void(ServiceOptions&)> expect;  // applied to the defaults
  std::string err;
  bool usage = false;  // stdout must hold exactly the usage text
};

const std::string kUnknownHint = "Use --help for usage information\n";
const std::string kPortRange = "Error: Port must be between 1 and 65535\n";
// For rows where nothing is stored. "abc" as a port leaves the default, whereas "0" is stored
// first and refused afterwards, so that row expects httpPort 0.
auto Unchanged = [](ServiceOptions&) {};

// Numbers are read from the front: blanks and a sign are passed over and reading stops at the
// first other character, so "  +12ab" gives 12, while "x1" has no leading digits and is invalid. A
// value outside int32, such as 2147483648, gets the invalid-number message and not the range
// message, and is not stored.
std::vector<GrammarCase> GrammarTable() {
  const std::string serialMissing =
      std::string("Error: --serial requires a port name (e.g., ") + kExpectedDefaultPort + ")\n";
  return {
      {"no arguments", {}, true, Unchanged, ""},
      {"every option",
       {"--port", "8080", "-s", "COM7", "-b", "921600", "--serial-host", "cam.local",
        "--serial-insecure", "--serial-scheme", "http"},
       true,
       [](ServiceOptions& o) {
         o.httpPort = 8080;
         o.serialPort = "COM7";
         o.serialPortSpecified = true;
         o.baudRate = 921600;
         o.serialHost = "cam.local";
         o.tlsVerify = false;
         o.serialScheme = "http";
       },
       ""},
      {"short port, last value counts", {"-p", "1", "--port", "65535"}, true,
       [](ServiceOptions& o) { o.httpPort = 65535; }, ""},
      {"port with blanks, sign and trailing letters", {"-p", "  +12ab"}, true,
       [](ServiceOptions& o) { o.httpPort = 12; }, ""},
      {"scheme in upper case moves 80 to 443", {"--serial-scheme", "HTTPS"}, true,
       [](ServiceOptions& o) {
         // The scheme is stored in lower case, whatever case was typed.
         o.serialScheme = "https";
         o.serialTargetPort = 443;
       },
       ""},
      {"custom target port survives the scheme",
       {"--serial-target-port", "8443", "--serial-scheme", "https"}, true,
       [](ServiceOptions& o) {
         // Only the other scheme's default port is moved. 8443 is neither 80 nor 443, so it stays.
         o.serialScheme = "https";
         o.serialTargetPort = 8443;
       },
       ""},
      {"target port 80 then https becomes 443",
       {"--serial-target-port", "80", "--serial-scheme", "https"}, true,
       [](ServiceOptions& o) {
         // The test is on the value, not on whether it was given: an explicit 80 looks the same as
         // the default and is moved.
         o.serialScheme = "https";
         o.serialTargetPort = 443;
       },
       ""},
      {"https then target port 80 stays 80",
       {"--serial-scheme", "https", "--serial-target-port", "80"}, true,
       [](ServiceOptions& o) {
         // The port is adjusted at the moment the scheme is read, and not again at the end. To use
         // https on port 80, the port must therefore come after the scheme.
         o.serialScheme = "https";
         o.serialTargetPort = 80;
       },
       ""},
      {"http moves 443 back to 80", {"--serial-scheme", "https", "--serial-scheme", "Http"}, true,
       [](ServiceOptions& o) { o.serialScheme = "http"; }, ""},
      {"serial takes a dash value, then options go on", {"--serial", "--port", "-p", "81"}, true,
       [](ServiceOptions& o) {
         // The argument after --serial is its value even if it looks like an option, so reading
         // resumes at "-p".
         o.serialPort = "--port";
         o.serialPortSpecified = true;
         o.httpPort = 81;
       },
       ""},
      {"empty serial port is taken as is", {"-s", ""}, true,
       [](ServiceOptions& o) {
         o.serialPort = "";
         o.serialPortSpecified = true;
       },
       ""},
      {"scheme auto is refused", {"--serial-scheme", "auto"}, false, Unchanged,
       "Error: --serial-scheme must be http or https\n"},
      {"port 0", {"--port", "0"}, false, [](ServiceOptions& o) { o.httpPort = 0; }, kPortRange},
      {"port 65536", {"--port", "65536"}, false, [](ServiceOptions& o) { o.httpPort = 65536; },
       kPortRange},
      {"port -1", {"-p", "-1"}, false, [](ServiceOptions& o) { o.httpPort = -1; }, kPortRange},
      {"port word", {"--port", "abc"}, false, Unchanged, "Error: Invalid port number 'abc'\n"},
      {"port beyond int32", {"--port", "2147483648"}, false, Unchanged,
       "Error: Invalid port number '2147483648'\n"},
      {"port below int32", {"--port", "-2147483649"}, false, Unchanged,
       "Error: Invalid port number '-2147483649'\n"},
      {"port empty", {"--port", ""}, false, Unchanged, "Error: Invalid port number ''\n"},
      {"port missing", {"--port"}, false, Unchanged, "Error: --port requires a port number\n"},
      {"baud 0", {"--baud", "0"}, false, [](ServiceOptions& o) { o.baudRate = 0; },
       "Error: Invalid baud rate\n"},
      {"baud word", {"-b", "fast"}, false, Unchanged, "Error: Invalid baud rate 'fast'\n"},
      {"baud missing", {"-b"}, false, Unchanged, "Error: --baud requires a rate value\n"},
      {"serial missing", {"--serial"}, false, Unchanged, serialMissing},
      {"scheme missing", {"--serial-scheme"}, false, Unchanged,
       "Error: --serial-scheme requires a value\n"},
      {"host missing", {"--serial-host"}, false, Unchanged,
       "Error: --serial-host requires a host value\n"},
      {"target port missing", {"--serial-target-port"}, false, Unchanged,
       "Error: --serial-target-port requires a port value\n"},
      {"target port word", {"--serial-target-port", "x1"}, false, Unchanged,
       "Error: Invalid serial target port 'x1'\n"},
      {"target port 0", {"--serial-target-port", "0"}, false,
       [](ServiceOptions& o) { o.serialTargetPort = 0; },
       "Error: serial target port must be between 1 and 65535\n"},
      {"joined value is unknown, reading stops", {"--port=80", "--help"}, false, Unchanged,
       "Error: Unknown option '--port=80'\n" + kUnknownHint},
      {"option in other letter case is unknown", {"--PORT", "80"}, false, Unchanged,
       "Error: Unknown option '--PORT'\n" + kUnknownHint},
      {"bare word is unknown", {"serve"}, false, Unchanged,
       "Error: Unknown option 'serve'\n" + kUnknownHint},
      {"unknown before help is an error", {"-x", "--help"}, false, Unchanged,
       "Error: Unknown option '-x'\n" + kUnknownHint},
      {"first error ends the reading", {"--port", "0", "--bogus"}, false,
       [](ServiceOptions& o) { o.httpPort = 0; }, kPortRange},
      {"help after a port, bad arguments after help ignored", {"-p", "90", "--help", "--bogus"},
       false,
       [](ServiceOptions& o) {
         // Values read before the help option are kept. The result is false as for an error, but
         // the error text is empty and helpShown is set, which is how a caller tells the two
         // apart.
         o.httpPort = 90;
         o.helpShown = true;
       },
       "", true},
      {"short help", {"-h"}, false, [](ServiceOptions& o) { o.helpShown = true; }, "", true},
  };
}

TEST(ServiceOptionsTest, Grammar) {
  for (const GrammarCase& c : GrammarTable()) {
    SCOPED_TRACE(c.name);
    const Parsed p = Parse(c.args);
    // Fresh defaults for each row, so no row depends on another.
    ServiceOptions want;
    c.expect(want);
    EXPECT_EQ(c.result, p.result);
    ExpectSameOptions(want, p.options);
    EXPECT_EQ(c.err, p.err);
    EXPECT_EQ(c.usage ? ExpectedUsage() : std::string(), p.out);
  }
}

TEST(ServiceOptionsTest, MissingProgramPathDoesNotCrash) {
  ServiceOptions o;
  std::ostringstream out, err;
  // With argc 0 there is nothing to read, which counts as success, and argv may be null.
  EXPECT_TRUE(ParseCommandLine(0, nullptr, o, out, err));
  const char* const argv[] = {nullptr, "-h"};
  EXPECT_FALSE(ParseCommandLine(2, argv, o, out, err));
  // A null program path is printed as empty text, which leaves two blanks after "Usage:".
  EXPECT_NE(std::string::npos, out.str().find("Usage:  [OPTIONS]\n"));
}

}  // namespace
