// A private nginx for the updater's tests: HTTPS on a loopback port with the test CA's certificate, the
// server block's own locations (answers with the headers a publisher's server sends), and the requests it
// logged.
#pragma once

#include "UpdaterTestSupport.h"

#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace quorbel::testing {

inline bool port_open(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool open = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return open;
}

// A loopback port that nobody listened on a moment ago.
inline int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// nginx in the foreground serving `root` over HTTPS on 127.0.0.1:port, everything it writes inside `dir`;
// `more` goes into its server block as it is (location blocks), `http_more` into its http block, and each
// request into the access log as `log_format` says. It runs as a helper of the test (Watchman.h): a daemon
// would leave the helper group and outlive a crash.
class Nginx {
  public:
    Nginx(const fs::path& dir, const fs::path& root, const fs::path& tls, int port,
          const std::string& more = "", const std::string& http_more = "",
          const std::string& log_format = "$status $request_uri")
        : m_dir(dir), m_port(port), m_ca_file((tls / "ca.crt").string()) {
        fs::create_directories(dir / "tmp");
        std::string d = dir.string();
        write_text(
            dir / "nginx.conf",
            std::string(geteuid() == 0 ? "user root root;\n" : "") +
                "worker_processes 1;\ndaemon off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                "/error.log warn;\nevents { worker_connections 64; }\n"
                "http {\n  default_type application/octet-stream;\n  types { application/json json; }\n"
                "  log_format lines '" +
                log_format + "';\n  access_log " + d + "/access.log lines;\n" + http_more +
                "  client_body_temp_path " + d + "/tmp/body;\n  proxy_temp_path " + d +
                "/tmp/proxy;\n  fastcgi_temp_path " + d + "/tmp/fastcgi;\n  uwsgi_temp_path " + d +
                "/tmp/uwsgi;\n  scgi_temp_path " + d + "/tmp/scgi;\n  server {\n    listen 127.0.0.1:" +
                std::to_string(port) + " ssl;\n    ssl_certificate " + (tls / "server.crt").string() +
                ";\n    ssl_certificate_key " + (tls / "server.key").string() + ";\n    root " +
                root.string() + ";\n" + more + "  }\n}\n");
        m_pid = spawn({"nginx", "-p", d + "/", "-e", d + "/error.log", "-c", d + "/nginx.conf"});
        for (int i = 0; m_pid > 0 && i < 500 && !port_open(port); ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1; // ended without listening; the error log tells why
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_started = m_pid > 0 && port_open(port);
    }
    ~Nginx() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    bool started() const { return m_started; }
    std::string log() const { return read_text(m_dir / "error.log"); }

    // The requests answered since the last call, one line of the log format each (by default "<status>
    // <path>": "503 /busy"), in order. A worker logs a request after its answer has left, before it reads the
    // next one: the last request is a mark of this call's own, and the lines before it are complete.
    std::vector<std::string> requests() {
        struct Ignore : updater::ResponseHandler {
            bool on_head(const updater::ResponseHead&) override { return false; }
            bool on_body(std::span<const uint8_t>) override { return false; }
        } ignore;
        updater::HttpRequest mark;
        mark.url = "https://127.0.0.1:" + std::to_string(m_port) + std::string(mark_path);
        mark.route.extra_ca_file = m_ca_file;
        mark.route.limits.stall = std::chrono::seconds(30);
        EXPECT_TRUE(updater::http_get(mark, ignore)) << "nginx did not answer the log's mark";
        std::vector<std::string> lines;
        for (int i = 0; i < 500; ++i) {
            auto text = read_text(m_dir / "access.log");
            lines.clear();
            for (auto at = std::min(m_read, text.size()); at < text.size();) {
                auto end = text.find('\n', at);
                if (end == std::string::npos)
                    break;
                auto line = text.substr(at, end - at);
                at = end + 1;
                if (line.find(mark_path) != std::string::npos) {
                    m_read = at;
                    return lines;
                }
                lines.push_back(std::move(line));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "nginx did not log the mark";
        return lines;
    }

  private:
    static constexpr std::string_view mark_path = "/quorbel-test-log-mark";

    fs::path m_dir;
    int m_port;
    std::string m_ca_file;
    pid_t m_pid = -1;
    bool m_started = false;
    std::size_t m_read = 0;
};

} // namespace quorbel::testing
