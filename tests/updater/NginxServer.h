// A private nginx over HTTPS with the test CA, as a publisher's server answers: ETag and Last-Modified on its
// files, 304 to a request that names them, gzip for the manifest when asked. Its access log records, for
// every request, what the updater sent and what came back, so that tests read the requests as the server saw
// them.
#pragma once

#include "Nginx.h"

#include <cstdlib>
#include <memory>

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
        // A port that is free now may be taken before nginx listens: another one is tried then.
        for (int attempt = 0; attempt < 5 && !started(); ++attempt) {
            m_nginx.reset();
            m_port = free_port();
            m_nginx = std::make_unique<Nginx>(
                m_dir / "nginx", docroot(), m_dir / "fixtures/tls", m_port, locations,
                // What a publisher turns on for a manifest; an archive is compressed already, and it is
                // listed here only so that a request that asked would get it compressed.
                "  gzip on;\n  gzip_min_length 0;\n  gzip_types application/json application/octet-stream;\n",
                "$uri|$http_accept_encoding|$http_if_none_match|$http_if_modified_since|$status|$bytes_sent|"
                "$http_range|$http_if_range|$body_bytes_sent");
        }
    }

    bool started() const { return m_nginx && m_nginx->started(); }
    std::string error_log() const { return m_nginx ? m_nginx->log() : std::string(); }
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

    // The requests since the last call, in order.
    std::vector<LoggedRequest> requests() {
        std::vector<LoggedRequest> out;
        for (const auto& line : m_nginx->requests()) {
            std::vector<std::string> fields;
            for (std::size_t at = 0;;) {
                auto bar = line.find('|', at);
                fields.emplace_back(line.substr(at, bar - at));
                if (bar == std::string::npos)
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

  private:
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

    TempDir m_dir;
    int m_port = 0;
    std::unique_ptr<Nginx> m_nginx;
};

} // namespace quorbel::testing
