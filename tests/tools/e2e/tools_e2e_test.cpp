// The three tools run for real: simulator -> service -> sink through loopback
// sockets, and each tool on its own.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "common/scenario.hpp"
#include "e2e/e2e.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "tools/frames.hpp"

namespace quillon::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tools::frames::Bytes;

// Splits at newlines. A final newline adds no empty element, so the size of the result equals the
// number of printed lines, and empty text gives an empty vector. The line counts checked below
// rely on this.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in{text};
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// Fixture for running the tools as child processes inside the test's temporary directory. Relative
// names on a command line, such as cut.pcap or saved, therefore refer to files under dir().
class Tools : public BinaryTest {
 protected:
  // Passes env as it stands at the moment of the call, so a test that needs another environment
  // must change env before it starts the tool.
  std::unique_ptr<testing::Process> tool(const char* program,
                                         const std::vector<std::string>& args) {
    return std::make_unique<testing::Process>(program, args, env, dir().path().string());
  }

  // A sink on a free port; returns it and its URL.
  std::pair<std::unique_ptr<testing::Process>, std::string> startSink(
      std::vector<std::string> args) {
    // Port 0 makes the system pick a free port, so no fixed number can collide with another
    // process. The chosen port is then read back from the sink's own output.
    args.insert(args.end(), {"--port", "0"});
    auto sink = tool(QUILLON_SINK, args);
    // The awaited text follows the URL on the listening line. Once it has arrived the whole port
    // number has been printed, and the search below can't pick up a half-written one.
    EXPECT_TRUE(sink->waitForOut("/ (answering", 10s)) << sink->err();
    std::smatch match;
    // The match keeps iterators into the searched string, so the output needs a named copy that
    // outlives match.
    const std::string out = sink->out();
    EXPECT_TRUE(
        std::regex_search(out, match, std::regex{R"(listening on (http://127\.0\.0\.1:\d+)/)"}));
    // A failed search has already been recorded as a test failure. It yields an empty URL here
    // because a function that returns a value can't use the ASSERT macros.
    return {std::move(sink), match.empty() ? "" : match[1].str()};
  }

  // Asks for an orderly end and requires exit status 0 within five seconds. A process that dies of
  // the signal instead of handling it fails the test.
  static void stop(testing::Process& p) {
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(5s), 0) << p.out() << p.err();
  }
};

// Follows one fault along the whole chain: the simulator sets it in a datagram, the service turns
// it into a report, and the sink prints and saves that report. The receiving end is started first
// at each step, so nothing is sent to a port that isn't open yet.
TEST_F(Tools, SimulatorThroughServiceToSinkShowsTheFaultAndTheSilence) {
  auto [sink, url] = startSink({"--save", (dir() / "saved").string()});
  const auto ports = freeUdpPorts(2);
  // Service and simulator read this same file, which is how they agree on the two UDP ports. The
  // endpoint is the sink's URL from above. The one-second timeout and zero hold-down let the
  // silence be reported well within the ten-second waits.
  const std::string config = writeConfig(
      fmt::format(
          "logging:\n  default_level: info\n  stdout_level: info\nport_diag: {}\nport_swv: {}\n"
          "timeout_in_seconds: 1\nhold_down_in_seconds: 0\nmv_endpoint: {}/api/devicestatus\n",
          ports[0], ports[1], url) +
          "chain_monitoring:\n  interval_in_sec: 1\n  spool_directory: " + spool() + "\n",
      false);
  // Waiting for the start message keeps the simulator's first datagrams from arriving before the
  // service is up.
  auto service = start({"-config", config});
  ASSERT_TRUE(service->waitForOut("Started quillon on RSU KOLT48B 1234", 10s)) << service->out();

  auto sim = tool(QUILLON_NVR_SIM, {"-config", config, "-diag-interval", "0.2", "-silence",
                                    "swv:inf", "-fault", "DIAG_CAM_ABv5_Cam3_Fault"});
  EXPECT_TRUE(sink->waitForOut("not healthy: ETH_CCTV_DIAG_CAM_ABv5_Cam3_Fault=true", 10s))
      << sink->out();
  // The software-version kind stays silent: its watchdog reports the recorder offline.
  EXPECT_TRUE(sink->waitForOut(" offline          unavailable   0 properties", 10s)) << sink->out();
  // The simulator prints the property without the ETH_CCTV_ prefix that it carries in the report.
  EXPECT_THAT(sim->out(), HasSubstr("off healthy: DIAG_CAM_ABv5_Cam3_Fault"));

  // The saved body of a diagnostic report carries the fault as the service wrote it.
  std::string saved;
  // Directory order is unspecified, so this keeps whichever diagnostic body comes last. That is
  // enough, since the fault is on the simulator's command line and so holds from its first
  // datagram.
  for (const auto& entry : std::filesystem::directory_iterator(dir() / "saved"))
    if (entry.path().filename().string().ends_with("-diagnostic.json"))
      saved = testing::ReadFile(entry.path());
  EXPECT_THAT(saved, HasSubstr(R"("propertyName":"ETH_CCTV_DIAG_CAM_ABv5_Cam3_Fault",)"
                               R"("propertyIsAvailable":true,"propertyValue":"true")"));

  // The decoder's spool lines for the simulator's datagram are the service's,
  // but for the life sign, which moves on.
  tools::Scenario scenario;
  // Rebuilds the simulator's datagram in this process from the same fault option, so the decoder
  // can be fed the bytes without a socket.
  ASSERT_TRUE(tools::ApplyScenarioOption(scenario, "fault", "DIAG_CAM_ABv5_Cam3_Fault"));
  auto decode = tool(QUILLON_DECODE,
                     {"-only", "spool", "-hex", tools::ToHex(tools::DiagDatagram(scenario, 0))});
  ASSERT_EQ(decode->wait(10s), 0) << decode->err();
  auto expected = linesOf(decode->out());
  ASSERT_EQ(expected.size(), 143U);  // the '#' line and 142 properties
  // Drops the '#' line and the first property, which is the life sign from byte 0 of the datagram.
  // That leaves 141 lines which don't change from one datagram to the next.
  expected.erase(expected.begin(), expected.begin() + 2);
  // The spool file is written at the service's own pace and may lag behind the reports, so the
  // comparison is repeated. Lines are looked up anywhere in the file, because it may hold other
  // lines and another order.
  EXPECT_TRUE(eventually([&] {
    const auto spoolLines = linesOf(testing::ReadFile(dir() / "spool" / "quillon.txt"));
    return std::ranges::all_of(expected, [&](const std::string& line) {
      return std::ranges::find(spoolLines, line) != spoolLines.end();
    });
  })) << testing::ReadFile(dir() / "spool" / "quillon.txt");

  // Senders stop before their receivers, so no process is still sending to one that has gone.
  stop(*sim);
  stop(*service);
  stop(*sink);
}

// Five packets cover the decoder's choices: a good diagnostic datagram, one a byte short, one of
// the right size to another port, a good software-version datagram, and a last one that is cut in
// the first run.
TEST_F(Tools, DecodeReadsACaptureSkipsTheWrongSizeAndStopsAtTheCut) {
  using namespace tools::frames;
  // Wraps size bytes of one value in UDP, IPv4 and Ethernet, from source port 40000.
  const auto frame = [](std::uint16_t port, std::size_t size, std::uint8_t fill) {
    return ethernet(ipv4(udp(40000, port, Bytes(size, fill))), 0x0800);
  };
  // With this magic number the first value of a pair counts microseconds, so 12000 shows up as
  // .012 in the expected time stamps.
  const std::string whole = captureFile(0xA1B2C3D4, {{12000, frame(5000, 32, 0x00)},
                                                     {13000, frame(5000, 31, 0x00)},
                                                     {14000, frame(53, 32, 0x00)},
                                                     {15000, frame(5001, 256, 0x01)},
                                                     {16000, frame(5000, 32, 0xFF)}});
  testing::WriteFile(dir() / "whole.pcap", whole);
  // The fifth frame is 14 + 20 + 8 + 32 = 74 bytes long. Taking 20 off leaves 54, so its record
  // header promises more than the file holds.
  testing::WriteFile(dir() / "cut.pcap", whole.substr(0, whole.size() - 20));

  env["VARN_RSU_NR"] = "4711";
  auto cut = tool(QUILLON_DECODE, {"-pcap", "cut.pcap"});
  // The status is 1 although packets were decoded: output written before the cut is kept, and the
  // error shows in the status.
  ASSERT_EQ(cut->wait(10s), 1) << cut->err();
  const std::string out = cut->out();
  EXPECT_THAT(out, HasSubstr("# packet 1 at 2024-03-05T07:08:09.012Z from 10.0.0.9:40000 to "
                             "10.0.0.1:5000: diagnostic datagram, 32 bytes\n"
                             R"({"ZKR-Header":{"rollingStockNumber":"4711",)"
                             R"("timeOfGeneration":"2024-03-05T07:08:09.012Z"},)"));
  EXPECT_THAT(out, HasSubstr("# packet 4 at 2024-03-05T07:08:09.015Z from 10.0.0.9:40000 to "
                             "10.0.0.1:5001: software version datagram, 256 bytes\n"));
  // The software-version payload was filled with 0x01, so its four-part versions read 1.1.1.1.
  EXPECT_THAT(out, HasSubstr(R"("propertyValue":"1.1.1.1")"));
  // Packet 2 has the wrong size, packet 3 the wrong port and packet 5 is incomplete. None of them
  // may leave a trace on standard output; the complaints go to standard error.
  EXPECT_THAT(out, Not(HasSubstr("packet 2 ")));
  EXPECT_THAT(out, Not(HasSubstr("packet 3 ")));
  EXPECT_THAT(out, Not(HasSubstr("packet 5 ")));
  EXPECT_EQ(linesOf(out).size(), 2U + 2 + 142 + 41);  // two heads, two bodies, their spool lines
  EXPECT_THAT(cut->err(), HasSubstr("packet 2 at 2024-03-05T07:08:09.013Z from 10.0.0.9:40000 to "
                                    "10.0.0.1:5000: diagnostic datagram of 31 bytes, expected 32: "
                                    "skipped"));
  EXPECT_THAT(cut->err(), HasSubstr("after packet 4: truncated dump file"));

  // Without the variable the rolling stock number falls back to 0000, as checked below.
  env.erase("VARN_RSU_NR");
  // Moving the diagnostic port to 53 brings in packet 3 and leaves out the 31-byte packet to 5000,
  // so this run ends with status 0.
  auto clean = tool(QUILLON_DECODE, {"-pcap", "whole.pcap", "-only", "json", "-port-diag", "53"});
  ASSERT_EQ(clean->wait(10s), 0) << clean->err();
  EXPECT_THAT(clean->out(), HasSubstr("# packet 3 "));
  EXPECT_THAT(clean->out(), HasSubstr(R"("rollingStockNumber":"0000")"));
  EXPECT_THAT(clean->out(), Not(HasSubstr("multi,string")));
}

// Pins the exit status as well as the text: 0 for a decoded datagram, 1 for input that was read
// but has the wrong size, 2 for a faulty command line or a file that can't be opened.
TEST_F(Tools, DecodeHexAndFilesAndTheirMistakes) {
  testing::WriteFile(dir() / "swv.bin", std::string(256, '\x02'));
  // An empty inOut or inErr checks nothing, because each string contains the empty one. Without
  // -kind the length decides: 64 hex digits make 32 bytes, a diagnostic datagram, while the 256
  // bytes of swv.bin make a software-version one, and 2 bytes fit neither.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string inOut;
    std::string inErr;
  } cases[] = {
      {{"-hex", std::string(64, 'f'), "-unit", "12"}, 0, R"("rollingStockNumber":"12")", ""},
      {{"-file", "swv.bin", "-only", "spool"},
       0,
       "ETH_CCTV_Cam6SwV_mBvk2" + std::string(24, ' ') + "2.2.2.2",
       ""},
      {{"-file", "swv.bin", "-kind", "diag"},
       1,
       "",
       "diagnostic datagram of 256 bytes, expected 32: skipped"},
      {{"-hex", "2A 01"},
       1,
       "",
       "2 bytes is neither a diagnostic (32) nor a software-version (256)"},
      {{"-hex", "2A 0"}, 2, "", "-hex: no pair of hex digits"},
      {{"-file", "missing.bin"}, 2, "", "missing.bin: cannot open"},
      {{"-hex", "00", "-pcap", "x"}, 2, "", "give one of -hex, -file and -pcap"},
      {{}, 2, "", "give one of -hex, -file and -pcap"},
  };
  for (const auto& c : cases) {
    auto decode = tool(QUILLON_DECODE, c.args);
    EXPECT_EQ(decode->wait(10s), c.status) << ::testing::PrintToString(c.args) << decode->err();
    EXPECT_THAT(decode->out(), HasSubstr(c.inOut)) << ::testing::PrintToString(c.args);
    EXPECT_THAT(decode->err(), HasSubstr(c.inErr)) << ::testing::PrintToString(c.args);
  }
}

// The reply follows the command line whatever the body holds, and files are named from a running
// number and the kind of report, not from the request path.
TEST_F(Tools, SinkAnswersAsToldAndKeepsBodiesUnderItsOwnNames) {
  auto [sink, url] = startSink({"--status", "503", "--delay", "300", "--save", "saved"});
  httplib::Client client{url};
  const std::string offline =
      R"({"ZKR-Header":{"rollingStockNumber":"9","timeOfGeneration":"2024-03-05T07:08:09.012Z"},)"
      R"("Device":[{"deviceIdentification":"CCTV","deviceIsAvailable":false,"DeviceProperty":[]}]})";
  // Taken before the request, so the measured time includes the sink's whole delay of 300 ms.
  const auto before = std::chrono::steady_clock::now();
  // The path tries to climb out of the save directory; the check for escape near the end shows
  // that no such file appeared.
  auto put = client.Put("/../../escape", offline, "application/json");
  // A result is true once a reply has arrived, even a 503. It must be checked before it is
  // dereferenced.
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 503);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  auto junk = client.Put("/api/devicestatus", "not json", "application/json");
  // A value off healthy is printed, but no escape sequence reaches the terminal.
  auto hostile = client.Put(
      "/",
      R"({"ZKR-Header":{"timeOfGeneration":"\u001b[2J"},"Device":[{"deviceIsAvailable":true,)"
      R"("DeviceProperty":[{"propertyName":"ETH_CCTV_DIAG_DVR_FIpWatch","propertyValue":"\u001b]0;x\u0007"}]}]})",
      "application/json");
  ASSERT_TRUE(hostile);
  ASSERT_TRUE(junk);
  EXPECT_EQ(junk->status, 503);

  ASSERT_TRUE(sink->waitForOut("unreadable body", 5s)) << sink->out();
  EXPECT_THAT(sink->out(),
              HasSubstr("2024-03-05T07:08:09.012Z offline          unavailable   0 properties -> "
                        "saved/000001-offline.json\n"));
  EXPECT_THAT(sink->out(),
              HasSubstr("unreadable body of 8 bytes to /api/devicestatus: "
                        "unexpected character at byte 1 -> saved/000002-unreadable.json"));
  // ESC and BEL come out as question marks while the printable rest stays: ESC ]0;x BEL becomes
  // ?]0;x?.
  EXPECT_THAT(sink->out(),
              HasSubstr("?[2J unknown          available     1 properties, not healthy: "
                        "ETH_CCTV_DIAG_DVR_FIpWatch=?]0;x?"));
  // The body is kept byte for byte as sent, not written anew from the parsed report.
  EXPECT_EQ(testing::ReadFile(dir() / "saved" / "000001-offline.json"), offline);
  EXPECT_FALSE(std::filesystem::exists(dir().path().parent_path() / "escape"));
  stop(*sink);
}

// A loopback socket that receives what the simulator sends, with bounded waits.
class Receiver {
 public:
  // The socket is bound once the constructor returns. Datagrams sent from then on queue in the
  // kernel, so a test may read them after the sender has exited.
  Receiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // An in-out argument: it must hold the buffer's size before getsockname. The call is what
    // reveals the port that the system chose for port 0.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Bounds recv to five seconds, so a missing datagram fails the test instead of hanging it.
    const timeval timeout{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Receiver() { ::close(fd_); }
  int port() const { return port_; }
  // Returns one datagram per call, or nullopt on a timeout or error. The buffer is larger than
  // both datagram sizes, 32 and 256, so an overlong datagram of up to 2048 bytes would show its
  // true length.
  std::optional<Bytes> receive() const {
    Bytes buffer(2048);
    const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// With equal intervals the count of 6 is shared by both kinds, three datagrams each. Both
// receivers exist before the simulator starts, so none is lost.
TEST_F(Tools, SimulatorCountsTheLifeSignAndPrintsALinePerDatagram) {
  Receiver diag;
  Receiver swv;
  auto sim = tool(QUILLON_NVR_SIM,
                  {"-port-diag", std::to_string(diag.port()), "-port-swv",
                   std::to_string(swv.port()), "-life-sign", "254", "-diag-interval", "0.05",
                   "-swv-interval", "0.05", "-count", "6", "-version", "DVRSysSwV=2.5.0.17"});
  ASSERT_EQ(sim->wait(10s), 0) << sim->err();
  // The life sign is one byte: it starts at 254, reaches 255 and wraps to 0.
  for (std::uint8_t expected : {254, 255, 0}) {
    auto datagram = diag.receive();
    ASSERT_TRUE(datagram);
    ASSERT_EQ(datagram->size(), 32U);
    EXPECT_EQ((*datagram)[0], expected);
  }
  auto version = swv.receive();
  ASSERT_TRUE(version);
  ASSERT_EQ(version->size(), 256U);
  EXPECT_EQ(Bytes(version->begin(), version->begin() + 4), (Bytes{2, 5, 0, 17}));
  const auto lines = linesOf(sim->out());
  ASSERT_EQ(lines.size(), 6U) << sim->out();
  EXPECT_THAT(lines[0], HasSubstr(fmt::format("diag  32 B to 127.0.0.1:{}  life sign 254, healthy",
                                              diag.port())));
  EXPECT_THAT(sim->out(),
              HasSubstr(fmt::format("swv  256 B to 127.0.0.1:{}  DVRSysSwV 2.5.0.17", swv.port())));
}

// A stop signal is a normal end with status 0, while a bad option ends the program with status 2.
TEST_F(Tools, SimulatorStopsOnEachStopSignalAndRefusesBadOptions) {
  Receiver diag;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    auto sim =
        tool(QUILLON_NVR_SIM, {"-port-diag", std::to_string(diag.port()), "-silence", "swv:inf"});
    // The first printed datagram shows that the simulator is running. A signal sent earlier could
    // arrive before it is ready to handle it.
    ASSERT_TRUE(sim->waitForOut("life sign 0", 10s)) << sim->err();
    sim->signal(sig);
    EXPECT_EQ(sim->wait(5s), 0) << sig;
  }
  auto bad = tool(QUILLON_NVR_SIM, {"-fault", "DIAG_CAM_ABv5_FCam_Fault"});
  EXPECT_EQ(bad->wait(5s), 2);
  EXPECT_THAT(bad->err(), HasSubstr("-fault: no flag property DIAG_CAM_ABv5_FCam_Fault"));
}

}  // namespace
}  // namespace quillon::e2e
