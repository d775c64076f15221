// ostrel-service --demo and ostrel-headless as two real processes on loopback: sign-in at
// start (from standard input or from the remembered settings), the fallback to the secondary
// host, both hosts failing, and browsing the demo page through the local proxy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "config/user.h"
#include "e2e/curl.h"
#include "e2e/headless_process.h"

namespace ostrel::testutil {
namespace {

// Starts the demo service and the headless client as real processes, then checks sign-in from what
// each one prints and writes. ServiceProcess runs the service with a demo directory and a free
// local proxy port. It exposes the profile, account and page address written there, and turns the
// service's api log lines into "status S code C digest" strings. A ServiceE2E test must call Start
// before Client, because Client builds the headless process from the service's profile. Requests
// reads the whole service output, so counts grow across the cases of one test.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ostrel-service --demo in its own directory, with the local proxy of the profile it writes
// on a free port.
class ServiceProcess : public ChildProcess {
 public:
  explicit ServiceProcess(std::vector<std::string> flags = {}) : socksPort(FreePort()) {
    // Extra flags go after the fixed demo arguments, for example --fail-primary 500.
    std::vector<std::string> args = {"--demo", Demo(), "--socks-listen", "127.0.0.1:" + std::to_string(socksPort)};
    args.insert(args.end(), flags.begin(), flags.end());
    Spawn(OSTREL_SERVICE_BIN, args, {}, "");
  }
  std::string Demo() const { return Dir() + "/demo"; }
  std::string Profile() const { return Slurp(Demo() + "/profile.json"); }
  std::string Account() const { return Slurp(Demo() + "/account.txt"); }
  std::string Url() const {
    auto u = Slurp(Demo() + "/demo-url.txt");
    // Only the first line of the file is used as the address.
    return u.substr(0, u.find('\n'));
  }
  // The body digests of the sign-in requests a listener saw, with status and code.
  std::vector<std::string> Requests(const std::string& listener) const {
    std::vector<std::string> out;
    // Each match yields "status 200 code 200 " followed by 64 hex digits, the form Digest splits
    // again.
    std::regex line("api " + listener + ": (status \\d+ code \\d+) body-sha256 ([0-9a-f]{64})");
    auto text = Output();
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
      out.push_back((*it)[1].str() + " " + (*it)[2].str());
    }
    return out;
  }

  int socksPort;
};

class ServiceE2E : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> flags = {}) {
    service = std::make_unique<ServiceProcess>(flags);
    // Tests read the demo files only after the service has printed ready.
    ASSERT_TRUE(service->WaitLine("ready")) << service->Output();
  }
  void Client(std::vector<std::string> args, const std::string& input, std::vector<std::string> env = {}) {
    // The waits in these tests look for lines below the error level, which are only written when a
    // level is set.
    env.push_back("OSTREL_LOG_LEVEL=info");
    headless = std::make_unique<HeadlessProcess>(service->Profile(), env, args, input);
    ASSERT_TRUE(headless->WaitLine("listening start tcp/udp  127.0.0.1:" + std::to_string(service->socksPort)))
        << headless->Output();
  }
  // Takes the text after the last space, the 64-digit digest.
  static std::string Digest(const std::string& request) { return request.substr(request.rfind(' ') + 1); }

  std::unique_ptr<ServiceProcess> service;
  std::unique_ptr<HeadlessProcess> headless;
};

TEST_F(ServiceE2E, DemoSignsInFromStandardInputAndBrowsesThroughTheNode) {
  Start();
  struct stat st {};
  ASSERT_EQ(::stat((service->Demo() + "/account.txt").c_str(), &st), 0);
  // The account file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto profile = nlohmann::json::parse(service->Profile());
  EXPECT_EQ(profile["extra_roots"], service->Demo() + "/ca.pem");
  EXPECT_EQ(profile["master_server"].get<std::string>().rfind("127.0.0.1:", 0), 0u);

  Client({"--login-stdin"}, service->Account());
  ASSERT_TRUE(headless->WaitLine("login success")) << headless->Output();
  // The digest is compared with itself, so this checks that exactly one request arrived and that
  // it got status 200 code 200.
  EXPECT_EQ(service->Requests("primary"),
            std::vector<std::string>{"status 200 code 200 " + Digest(service->Requests("primary").at(0))});
  EXPECT_TRUE(service->Requests("secondary").empty());

  auto page = CurlThroughSocks(service->socksPort, service->Url());
  EXPECT_EQ(page.exit, 0) << headless->Output();
  EXPECT_NE(page.body.find("OSTREL demo page"), std::string::npos);
}

TEST_F(ServiceE2E, PrimaryAnswering500SendsTheSameBodyToTheSecondary) {
  Start({"--fail-primary", "500"});
  Client({"--login-stdin"}, service->Account());
  ASSERT_TRUE(headless->WaitLine("login success")) << headless->Output() << service->Output();
  auto primary = service->Requests("primary");
  auto secondary = service->Requests("secondary");
  ASSERT_EQ(primary.size(), 1u);
  ASSERT_EQ(secondary.size(), 1u);
  EXPECT_EQ(primary[0].rfind("status 500 code 0 ", 0), 0u);
  EXPECT_EQ(secondary[0].rfind("status 200 code 200 ", 0), 0u);
  // Equal digests show that the secondary received the same request body as the primary.
  EXPECT_EQ(Digest(primary[0]), Digest(secondary[0]));
}

TEST_F(ServiceE2E, BothHostsFailingLogsLoginFailedAndDirectRoutesStillWork) {
  Start({"--fail-primary", "500", "--fail-secondary", "503"});
  Client({"--login-stdin"}, service->Account());
  ASSERT_TRUE(WaitFor([&] { return headless->Output().find("[ERROR]login failed\n") != std::string::npos; },
                      std::chrono::seconds(60)))
      << headless->Output();
  EXPECT_EQ(service->Requests("primary").size(), 1u);
  EXPECT_EQ(service->Requests("secondary").size(), 1u);
  EXPECT_TRUE(headless->Running());
  // The page by address is a local target: dialled directly, no sign-in needed.
  auto url = service->Url();
  // Takes the port after the last colon of the page address and requests the page by 127.0.0.1.
  auto port = url.substr(url.rfind(':') + 1);
  auto page = CurlThroughSocks(service->socksPort, "http://127.0.0.1:" + port);
  EXPECT_NE(page.body.find("OSTREL demo page"), std::string::npos);
}

TEST_F(ServiceE2E, EmptyPasswordLineIsNotContent) {
  Start();
  // User name demo, then an empty password line.
  Client({"--login-stdin"}, "demo\n\n");
  ASSERT_TRUE(WaitFor([&] { return headless->Output().find("[ERROR]not content\n") != std::string::npos; },
                      std::chrono::seconds(30)))
      << headless->Output();
  EXPECT_TRUE(service->Requests("primary").empty());
}

// Without --login-stdin the remembered settings sign in when "remember" is on (a stored user
// name and password count as remembered); otherwise nothing is sent.
TEST_F(ServiceE2E, RememberedSettingsSignIn) {
  Start();
  auto account = service->Account();
  // account.txt holds the user name on its first line and the password on the second.
  auto user = account.substr(0, account.find('\n'));
  auto password = account.substr(account.find('\n') + 1);
  password = password.substr(0, password.find('\n'));
  auto secret = nlohmann::json::parse(service->Profile())["settings_secret"].get<std::string>();
  struct Case {
    const char* name;
    bool remember;
    std::string password;
    bool signsIn;
  };
  const Case cases[] = {
      {"remember on", true, password, true},
      {"user name and password stored", false, password, true},
      {"nothing remembered", false, "", false},
  };
  // Counts expected sign-ins across cases, because the same service output keeps accumulating
  // them.
  std::size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char tmpl[] = "/tmp/ostrel-e2e-home-XXXXXX";
    // Each case gets a fresh home, so settings stored for one case cannot affect the next.
    std::string home = ::mkdtemp(tmpl);
    auto record = config::NewMetadata();
    record.Username = user;
    record.Password = c.password;
    record.Remember = c.remember;
    std::filesystem::create_directories(home + "/.Calvex");
    // The record is written with the profile's settings_secret; a false result is required.
    ASSERT_FALSE(config::WriteFileAt(home + "/.Calvex/", secret, record));
    Client({}, "", {"HOME=" + home});
    if (c.signsIn) {
      EXPECT_TRUE(headless->WaitLine("login success")) << headless->Output();
      ++requests;
    } else {
      // Give a sign-in that should not happen a chance to show up.
      EXPECT_FALSE(headless->WaitLine("login success", 0, std::chrono::seconds(3)));
    }
    EXPECT_EQ(service->Requests("primary").size(), requests);
    // Stops the client before its home is removed, so the next case starts a new one.
    headless.reset();
    std::filesystem::remove_all(home);
  }
}

}  // namespace
}  // namespace ostrel::testutil
