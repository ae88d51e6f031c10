// The proxies a request takes: the caller's, else the desktop's in order, else the environment's; failing
// over between them, credentials in a proxy's URL, a proxy's refusal and the server's name left to a SOCKS5
// proxy. Against real proxies from Debian on loopback (tinyproxy, Dante's SOCKS server) and the test server's
// own CONNECT tunnel.
#include "updater/UpdaterTestSupport.h"
#include "updater/check/Check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

using namespace quorbel::testing;
using namespace quorbel::updater;
using namespace std::chrono_literals;

namespace {

// A loopback port that nothing listens on once this returns.
int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

bool accepts(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return ok;
}

// A proxy server from Debian on a free loopback port, logging every connection it passes to a file of its
// own; it ends with the object.
class DebianProxy {
  public:
    enum class Kind { Tinyproxy, Dante };

    DebianProxy(Kind kind, std::string basic_auth = {}) : m_kind(kind), m_port(free_port()) {
        auto log = (m_dir / "log").string();
        auto config = m_dir / "config";
        if (kind == Kind::Tinyproxy) {
            m_program = "/usr/bin/tinyproxy";
            write_text(config, "Port " + std::to_string(m_port) +
                                   "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" + log +
                                   "\"\nLogLevel Connect\nMaxClients 20\n" +
                                   (basic_auth.empty() ? "" : "BasicAuth " + basic_auth + "\n"));
        } else {
            m_program = "/usr/sbin/danted";
            // "error" logs the name of a host that Dante could not resolve.
            write_text(config, "logoutput: " + log +
                                   "\ninternal: 127.0.0.1 port = " + std::to_string(m_port) +
                                   "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n" +
                                   (geteuid() == 0 ? "user.unprivileged: nobody\n" : "") +
                                   "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect error }\n"
                                   "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect error }\n");
            // Dante opens its log as the unprivileged user.
            chmod(m_dir.path().c_str(), 0777);
        }
        if (access(m_program.c_str(), X_OK) != 0)
            return;
        m_pid = kind == Kind::Tinyproxy
                    ? spawn({m_program, "-d", "-c", config.string()})
                    : spawn({m_program, "-f", config.string(), "-p", (m_dir / "pid").string(), "-N", "1"});
        for (int i = 0; i < 100 && !accepts(m_port); ++i)
            std::this_thread::sleep_for(50ms);
    }
    ~DebianProxy() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    DebianProxy(const DebianProxy&) = delete;
    DebianProxy& operator=(const DebianProxy&) = delete;

    bool running() const { return m_pid > 0 && accepts(m_port); }
    const std::string& program() const { return m_program; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

    // Whether a connection to the loopback `port` passed through since the last call, waiting a little for
    // the log line when `expected`; forgets what it read.
    bool passed(int port, bool expected) {
        // tinyproxy writes "CONNECT 127.0.0.1:443" or "GET http://127.0.0.1:80/", Dante "-> ...
        // 127.0.0.1.443".
        return logged(m_kind == Kind::Tinyproxy ? "127.0.0.1:" + std::to_string(port)
                                                : "127.0.0.1." + std::to_string(port) + "\n",
                      expected);
    }

    // Whether Dante was asked to resolve `host` itself since the last call (its error names the host it
    // could not resolve); waits and forgets as `passed` does.
    bool resolved(const std::string& host, bool expected) {
        return logged("could not resolve hostname \"" + host + "\"", expected);
    }

  private:
    bool logged(const std::string& mark, bool expected) {
        bool seen = false;
        for (int i = 0; i < (expected ? 40 : 1) && !seen; ++i) {
            if (i)
                std::this_thread::sleep_for(50ms);
            auto text = fs::exists(m_dir / "log") ? read_text(m_dir / "log") : std::string();
            seen = text.find(mark, m_read) != std::string::npos;
            if (seen || !expected)
                m_read = text.size();
        }
        return seen;
    }

    Kind m_kind;
    TempDir m_dir;
    int m_port;
    std::string m_program;
    pid_t m_pid = -1;
    std::string::size_type m_read = 0;
};

struct Env {
    std::string name;
    Env(std::string n, const std::string& value) : name(std::move(n)) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    ~Env() { unsetenv(name.c_str()); }
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;
};

class ProxyRoute : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server = new TestServer;
        server->put(
            "latest.json",
            R"({"version":"0.2.0","platforms":{"linux-x86_64":{"signature":"c2ln","url":"https://dl.example/a"}}})");
        open = new DebianProxy(DebianProxy::Kind::Tinyproxy);
        guarded = new DebianProxy(DebianProxy::Kind::Tinyproxy, "alice s3cret");
        socks = new DebianProxy(DebianProxy::Kind::Dante);
    }
    static void TearDownTestSuite() {
        delete socks;
        delete guarded;
        delete open;
        delete server;
    }
    void SetUp() override {
        for (auto* proxy : {open, guarded, socks}) {
            if (!proxy->running())
                GTEST_SKIP() << proxy->program() << " is not installed or did not start (scripts/setup.sh)";
        }
        server->requests();
    }

    static inline TestServer* server;
    static inline DebianProxy* open;
    static inline DebianProxy* guarded;
    static inline DebianProxy* socks;
};

int port_of(const std::string& url) {
    auto colon = url.rfind(':');
    return std::stoi(url.substr(colon + 1, url.find('/', colon) - colon - 1));
}

} // namespace

TEST_F(ProxyRoute, TheCallersThenTheDesktopsInOrderThenTheEnvironments) {
    const auto manifest = server->url("/files/latest.json");
    const auto plain = server->plain_url("/files/latest.json");
    const auto dead_target = "https://127.0.0.1:" + std::to_string(free_port()) + "/latest.json";
    const auto dead = "http://127.0.0.1:" + std::to_string(free_port());
    // No resolver knows the name; only a proxy that is handed it can say so.
    const std::string unknown_host = "update.quorbel.invalid";
    const auto named_target = "https://" + unknown_host + ":" + std::to_string(free_port()) + "/latest.json";
    const auto refused = [&](const char* status) {
        return "the proxy " + guarded->address() + " refused the request: " + status +
               " (its user name or password is missing or wrong)";
    };
    // DanteResolves: Dante was handed the server's name to resolve, and nobody passed the request on.
    enum Via { Direct, Tunnel, Tinyproxy, Guarded, Dante, DanteResolves, Nobody };
    struct Row {
        const char* what;
        std::vector<std::string> desktop;
        std::vector<std::pair<std::string, std::string>> environment;
        std::optional<std::string> option;
        std::string outcome; // "<update 0.2.0>" or the error
        Via via;
        std::string endpoint = {};
    };
    const Row rows[] = {
        {"the desktop's proxy", {server->proxy()}, {}, {}, "<update 0.2.0>", Tunnel},
        {"the desktop says direct: the environment's proxy does not count",
         {"direct://"},
         {{"HTTPS_PROXY", dead}},
         {},
         "<update 0.2.0>",
         Direct},
        {"no answer from the desktop: the environment's proxy",
         {},
         {{"https_proxy", "http://" + open->address()}},
         {},
         "<update 0.2.0>",
         Tinyproxy},
        {"no answer, no variables: direct", {}, {}, {}, "<update 0.2.0>", Direct},
        {"the caller's proxy comes before the desktop's",
         {server->proxy()},
         {},
         "http://" + open->address(),
         "<update 0.2.0>",
         Tinyproxy},
        {"an unreachable proxy: the next one",
         {dead, "http://" + open->address()},
         {},
         {},
         "<update 0.2.0>",
         Tinyproxy},
        {"a proxy whose name does not resolve: the next one",
         {"http://proxy.quorbel.invalid:3128", server->proxy()},
         {},
         {},
         "<update 0.2.0>",
         Tunnel},
        {"kinds that libcurl cannot use are skipped",
         {"ftp://127.0.0.1:21", "pac+http://127.0.0.1/proxy.pac", server->proxy()},
         {},
         {},
         "<update 0.2.0>",
         Tunnel},
        {"SOCKS5 as GIO gives it",
         {"socks5://" + socks->address(), "socks4a://" + socks->address(), "socks4://" + socks->address()},
         {},
         {},
         "<update 0.2.0>",
         Dante},
        // GIO leaves the name to a SOCKS5 proxy: resolving it here would tell the local DNS which server this
        // copy talks to, behind the user's back.
        {"SOCKS5 from the desktop: the proxy resolves the server's name, never the local resolver",
         {"socks5://" + socks->address()},
         {},
         {},
         "error sending request for url (" + named_target + ")",
         DanteResolves,
         named_target},
        {"credentials in the proxy's URL",
         {"http://alice:s3cret@" + guarded->address()},
         {},
         {},
         "<update 0.2.0>",
         Guarded},
        {"credentials in the environment's proxy",
         {},
         {{"HTTPS_PROXY", "http://alice:s3cret@" + guarded->address()}},
         {},
         "<update 0.2.0>",
         Guarded},
        {"credentials for a plain http request",
         {"http://alice:s3cret@" + guarded->address()},
         {},
         {},
         "<update 0.2.0>",
         Guarded,
         plain},
        {"never direct unless the desktop says so",
         {dead},
         {},
         {},
         "error sending request for url (" + manifest + ")",
         Nobody},
        {"direct after an unreachable proxy when listed",
         {dead, "direct://"},
         {},
         {},
         "<update 0.2.0>",
         Direct},
        {"only kinds that libcurl cannot use",
         {"ftp://127.0.0.1:21"},
         {},
         {},
         "error sending request for url (" + manifest + ")",
         Nobody},
        // A 407 is an answer: the next proxy is not asked, and neither is the next endpoint.
        {"no credentials for a proxy that wants them",
         {"http://" + guarded->address(), server->proxy()},
         {},
         {},
         refused("407 Proxy Authentication Required"),
         Guarded},
        // tinyproxy answers wrong credentials with 401.
        {"wrong credentials",
         {"http://alice:wrong@" + guarded->address()},
         {},
         {},
         refused("401 Unauthorized"),
         Guarded},
        {"wrong credentials in the environment",
         {},
         {{"https_proxy", "http://alice:wrong@" + guarded->address()}},
         {},
         refused("401 Unauthorized"),
         Guarded},
        {"a 407 in place of a plain http answer",
         {"http://" + guarded->address()},
         {},
         {},
         refused("407 Proxy Authentication Required"),
         Guarded,
         plain},
        // The proxy answered that it cannot reach the server: that is no reason to try the next proxy.
        {"the proxy cannot reach the server",
         {"http://" + open->address(), server->proxy()},
         {},
         {},
         "error sending request for url (" + dead_target + ")",
         Tinyproxy,
         dead_target},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto endpoint = row.endpoint.empty() ? manifest : row.endpoint;
        Settings settings;
        // The same endpoint twice: a request that failed asks the next one, a refusal by the proxy does not.
        settings.endpoints = {endpoint, endpoint};
        settings.pubkey = "a2V5";
        CheckContext context;
        context.current_version = parse_version("0.1.10").value();
        context.extra_ca_file = server->ca_file();
        std::vector<std::string> asked;
        context.proxies_for = [&](const std::string& url) {
            asked.push_back(url);
            return row.desktop;
        };
        CheckOptions options;
        options.proxy = row.option;
        std::string outcome;
        testing::internal::CaptureStderr();
        {
            std::vector<std::unique_ptr<Env>> environment;
            for (const auto& [name, value] : row.environment)
                environment.push_back(std::make_unique<Env>(name, value));
            auto found = check_for_update(settings, options, context);
            outcome = !found   ? found.error()
                      : *found ? "<update " + (*found)->offer.version.text() + ">"
                               : "<null>";
        }
        auto logged = testing::internal::GetCapturedStderr();
        EXPECT_EQ(outcome, row.outcome);
        // The caller's proxy is the whole answer; the desktop is asked about the URL the request is for.
        auto requests_made = row.outcome.starts_with("error sending") ? 2u : 1u;
        EXPECT_EQ(asked, std::vector<std::string>(row.option ? 0u : requests_made, endpoint));
        for (const auto& text : {outcome, logged}) {
            EXPECT_EQ(text.find("s3cret"), std::string::npos);
            EXPECT_EQ(text.find("alice"), std::string::npos);
        }

        int target = port_of(endpoint);
        auto connects = server->requests();
        bool tunnelled = std::ranges::any_of(connects, [&](const auto& r) {
            return r["path"] == "CONNECT 127.0.0.1:" + std::to_string(target);
        });
        EXPECT_EQ(tunnelled, row.via == Tunnel);
        EXPECT_EQ(open->passed(target, row.via == Tinyproxy), row.via == Tinyproxy);
        EXPECT_EQ(guarded->passed(target, row.via == Guarded), row.via == Guarded);
        if (row.via == DanteResolves)
            EXPECT_TRUE(socks->resolved(unknown_host, true));
        else
            EXPECT_EQ(socks->passed(target, row.via == Dante), row.via == Dante);
        // Directly or through a proxy, the server saw the request unless the route ended before it.
        bool served = std::ranges::any_of(connects, [](const auto& r) {
            return !r["path"].template get<std::string>().starts_with("CONNECT");
        });
        EXPECT_EQ(served, row.outcome == "<update 0.2.0>");
    }
}

TEST(ProxyDisplayName, ShowsHostAndPortOnly) {
    const std::pair<const char*, const char*> rows[] = {
        {"http://127.0.0.1:8888", "127.0.0.1:8888"},
        {"http://alice:s3cret@127.0.0.1:8888", "127.0.0.1:8888"},
        {"socks5h://a%40b:p@ss@proxy.example:1080/", "proxy.example:1080"},
        {"proxy.example:3128", "proxy.example:3128"},
        {"alice:s3cret@proxy.example", "proxy.example"},
    };
    for (auto [proxy, shown] : rows)
        EXPECT_EQ(proxy_display_name(proxy), shown) << proxy;
}
