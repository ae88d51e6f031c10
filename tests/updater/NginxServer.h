// A private nginx over HTTPS with the test CA, as a publisher's server answers: ETag and Last-Modified on its
// files, 304 to a request that names them, gzip for the manifest when asked. Its access log records, for
// every request, what the updater sent and what came back, so that tests read the requests as the server saw
// them.
#pragma once

#include "UpdaterTestSupport.h"

#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

namespace quorbel::testing {

// One request as the access log holds it.
struct LoggedRequest {
    std::string path;
    std::string accept_encoding; // "-" when none was sent
    std::string if_none_match;
    std::string if_modified_since;
    int status = 0;
    long bytes_sent = 0; // status line, headers and body, as nginx wrote them (TLS not counted)
    std::string range;   // the Range and If-Range headers sent, "-" when none
    std::string if_range;
    long body_bytes_sent = 0; // the body alone
};

class NginxServer {
  public:
    // `locations`: more of the server block (location blocks).
    explicit NginxServer(const std::string& locations = "") {
        EXPECT_EQ(shell("'" + std::string(QUORBEL_SOURCE_DIR) + "/tests/fixtures/make-test-fixtures.sh' '" +
                        (m_dir / "fixtures").string() + "' 1 >/dev/null"),
                  0);
        fs::create_directories(docroot());
        fs::create_directories(m_dir / "tmp");
        // A port that is free now may be taken before nginx listens: another one is tried then.
        for (int attempt = 0; attempt < 5 && !m_started; ++attempt)
            m_started = start(free_port(), locations);
    }
    ~NginxServer() { stop(); }
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    bool started() const { return m_started; }
    std::string error_log() const { return read_text(m_dir / "error.log"); }
    fs::path docroot() const { return m_dir / "docroot"; }
    std::string ca_file() const { return (m_dir / "fixtures/tls/ca.crt").string(); }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(m_port) + path;
    }
    void put(const std::string& name, std::string_view data) const {
        fs::create_directories((docroot() / name).parent_path());
        write_text(docroot() / name, data);
    }
    // `data` gzip-compressed as `name`.
    void put_gzipped(const std::string& name, std::string_view data) const {
        put(name + ".plain", data);
        EXPECT_EQ(shell("gzip -n -9 -c " + shell_quote((docroot() / (name + ".plain")).string()) + " > " +
                        shell_quote((docroot() / name).string())),
                  0);
        fs::remove(docroot() / (name + ".plain"));
    }

    // The requests since the last call, in order. nginx writes a request's line once it has answered it, so
    // the log is read up to the answer to a request of its own sent last: one worker answers in turn.
    std::vector<LoggedRequest> requests() {
        struct Ignore : updater::ResponseHandler {
            bool on_head(const updater::ResponseHead&) override { return false; }
            bool on_body(std::span<const uint8_t>) override { return false; }
        } ignore;
        updater::HttpRequest fence;
        fence.url = url("/fence");
        fence.route.extra_ca_file = ca_file();
        EXPECT_TRUE(updater::http_get(fence, ignore));
        std::vector<LoggedRequest> seen;
        for (int i = 0; i < 500; ++i) {
            seen = logged();
            if (!seen.empty() && seen.back().path == "/fence")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(!seen.empty() && seen.back().path == "/fence") << "the fence request was not logged";
        if (!seen.empty())
            seen.pop_back();
        m_read = read_text(m_dir / "access.log").size();
        return seen;
    }

  private:
    static int free_port() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        int port = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            port = ntohs(address.sin_port);
        close(fd);
        return port;
    }

    static bool port_open(int port) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool open = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        return open;
    }

    bool start(int port, const std::string& locations) {
        m_port = port;
        std::string d = m_dir.path().string();
        auto tls = m_dir / "fixtures/tls";
        write_text(
            m_dir / "nginx.conf",
            std::string(geteuid() == 0 ? "user root root;\n" : "") + "worker_processes 1;\ndaemon off;\n" +
                "pid " + d + "/nginx.pid;\nerror_log " + d + "/error.log warn;\n" +
                "events { worker_connections 64; }\n"
                "http {\n"
                "  default_type application/octet-stream;\n"
                "  types { application/json json; }\n"
                "  log_format probe '$uri|$http_accept_encoding|$http_if_none_match|"
                "$http_if_modified_since|$status|$bytes_sent|$http_range|$http_if_range|$body_bytes_sent';\n"
                "  access_log " +
                d + "/access.log probe;\n" + "  client_body_temp_path " + d + "/tmp/body;\n" +
                "  proxy_temp_path " + d + "/tmp/proxy;\n" + "  fastcgi_temp_path " + d + "/tmp/fastcgi;\n" +
                "  uwsgi_temp_path " + d + "/tmp/uwsgi;\n" + "  scgi_temp_path " + d + "/tmp/scgi;\n" +
                // What a publisher turns on for a manifest; an archive is compressed already, and it
                // is listed here only so that a request that asked would get it compressed.
                "  gzip on;\n  gzip_min_length 0;\n  gzip_types application/json "
                "application/octet-stream;\n" +
                "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n" +
                "    ssl_certificate " + (tls / "server.crt").string() + ";\n" + "    ssl_certificate_key " +
                (tls / "server.key").string() + ";\n" + "    root " + docroot().string() + ";\n" +
                "    location = /fence { return 204; }\n" + locations + "  }\n}\n");
        m_pid = spawn({"nginx", "-p", d + "/", "-e", d + "/error.log", "-c", d + "/nginx.conf"});
        for (int i = 0; m_pid > 0 && i < 500 && !port_open(port); ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1; // ended without listening; the error log tells why
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (m_pid > 0 && port_open(port))
            return true;
        stop();
        return false;
    }

    void stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

    // nginx writes a quote, a backslash and control characters of a header as \xHH.
    static std::string unescaped(const std::string& text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
                out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
                i += 3;
            } else {
                out += text[i];
            }
        }
        return out;
    }

    std::vector<LoggedRequest> logged() const {
        auto text = read_text(m_dir / "access.log");
        std::vector<LoggedRequest> out;
        std::string_view rest(text);
        rest.remove_prefix(std::min(m_read, rest.size()));
        while (!rest.empty()) {
            auto line = rest.substr(0, rest.find('\n'));
            rest.remove_prefix(std::min(rest.size(), line.size() + 1));
            std::vector<std::string> fields;
            for (std::size_t at = 0;;) {
                auto bar = line.find('|', at);
                fields.emplace_back(line.substr(at, bar - at));
                if (bar == std::string_view::npos)
                    break;
                at = bar + 1;
            }
            if (fields.size() != 9)
                continue;
            out.push_back({fields[0], unescaped(fields[1]), unescaped(fields[2]), unescaped(fields[3]),
                           std::atoi(fields[4].c_str()), std::atol(fields[5].c_str()), unescaped(fields[6]),
                           unescaped(fields[7]), std::atol(fields[8].c_str())});
        }
        return out;
    }

    TempDir m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
    bool m_started = false;
    std::size_t m_read = 0; // bytes of the access log already returned
};

} // namespace quorbel::testing
