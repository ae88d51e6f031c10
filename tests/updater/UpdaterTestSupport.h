// Helpers of the updater's tests: temporary folders, real minisign signatures, tar.gz archives made with
// libarchive, and the fault-injecting HTTPS server (https_server.py) with a test CA made at run time.
#pragma once

#include "support/Watchman.h"
#include "updater/transport/Http.h"
#include "updater/verify/Verified.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <string>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quorbel::testing {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::vector<uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

inline std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// Single-quotes `text` for the tests' shell commands, so that every character is taken literally.
inline std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command; its status.
inline int shell(const std::string& command) {
    return std::system(command.c_str());
}

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "quorbel-test-XXXXXX").string();
        m_path = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        // Tests may leave read-only folders behind.
        shell("chmod -R u+rwx '" + m_path.string() + "' 2>/dev/null");
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }
    fs::path operator/(const std::string& name) const { return m_path / name; }

  private:
    fs::path m_path;
};

// A file system of its own (a small tmpfs, a ramfs), mounted at `at` while the object lives (root only).
class MountedFileSystem {
  public:
    MountedFileSystem(const fs::path& at, const std::string& type, const std::string& options = "")
        : m_at(at) {
        fs::create_directories(at);
        m_mounted = geteuid() == 0 && shell("mount -t " + type + (options.empty() ? "" : " -o " + options) +
                                            " quorbel-test '" + at.string() + "' 2>/dev/null") == 0;
    }
    ~MountedFileSystem() {
        if (m_mounted)
            shell("umount '" + m_at.string() + "'");
    }
    MountedFileSystem(const MountedFileSystem&) = delete;
    MountedFileSystem& operator=(const MountedFileSystem&) = delete;
    bool mounted() const { return m_mounted; }

  private:
    fs::path m_at;
    bool m_mounted = false;
};

// An unprivileged user for tests that need the kernel's permission checks, which root passes all: tests
// running as root switch to this user id (no account needed) in a child process; others stay themselves.
inline constexpr uid_t test_uid = 4321;

inline uid_t test_user() {
    return geteuid() == 0 ? test_uid : geteuid();
}

// In a child process: becomes the test user; false when that failed.
inline bool become_test_user() {
    return geteuid() != 0 || (setgroups(0, nullptr) == 0 && setgid(test_uid) == 0 && setuid(test_uid) == 0);
}

// Gives the tree at `path` to the test user.
inline void give_to_test_user(const fs::path& path) {
    auto user = std::to_string(test_user());
    EXPECT_EQ(shell("chown -R -h " + user + ":" + user + " '" + path.string() + "'"), 0);
}

struct AsUser {
    std::string outcome;  // what the body returned
    std::string messages; // what it wrote to standard error
};

// Runs `body` as the test user in a child process.
inline AsUser as_test_user(const std::function<std::string()>& body) {
    FILE* messages = std::tmpfile();
    int fds[2];
    if (!messages || pipe(fds) != 0)
        return {"<no pipe>", ""};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fileno(messages), STDERR_FILENO);
        auto outcome = become_test_user() ? body() : std::string("<cannot become the test user>");
        auto written = write(fds[1], outcome.data(), outcome.size());
        (void)written;
        _exit(0);
    }
    close(fds[1]);
    AsUser result;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        result.outcome.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    std::rewind(messages);
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, messages)) > 0;)
        result.messages.append(buffer, n);
    std::fclose(messages);
    return result;
}

// A minisign key pair made with the real tool, and signatures made with it.
class MinisignKey {
  public:
    explicit MinisignKey(const fs::path& dir) : m_dir(dir) {
        fs::create_directories(dir);
        EXPECT_EQ(shell("minisign -G -W -p '" + (dir / "key.pub").string() + "' -s '" +
                        (dir / "key.sec").string() + "' </dev/null >/dev/null"),
                  0);
    }
    // Takes over an existing key pair (copied into `dir`).
    MinisignKey(const fs::path& dir, const fs::path& secret, const fs::path& pub) : m_dir(dir) {
        fs::create_directories(dir);
        fs::copy_file(secret, dir / "key.sec", fs::copy_options::overwrite_existing);
        fs::copy_file(pub, dir / "key.pub", fs::copy_options::overwrite_existing);
    }
    // The public key setting: base64 of the whole .pub file.
    std::string pubkey() const { return base64(read_text(m_dir / "key.pub")); }
    fs::path secret() const { return m_dir / "key.sec"; }

    enum class Legacy { No, Yes };
    // The signature text of a manifest: base64 of the whole signature file.
    std::string sign(std::string_view data, Legacy legacy = Legacy::No,
                     const std::string& trusted_comment = "QuorBel test") const {
        return base64(signature_file(data, legacy, trusted_comment));
    }
    std::string signature_file(std::string_view data, Legacy legacy = Legacy::No,
                               const std::string& trusted_comment = "QuorBel test") const {
        auto file = m_dir / "signed.bin";
        write_text(file, data);
        EXPECT_EQ(shell(std::string("minisign -S ") + (legacy == Legacy::Yes ? "-l " : "") + "-s '" +
                        secret().string() + "' -m '" + file.string() + "' -x '" + file.string() +
                        ".sig' -t '" + trusted_comment + "' </dev/null >/dev/null"),
                  0);
        return read_text(file.string() + ".sig");
    }

  private:
    fs::path m_dir;
};

// One entry of a test archive.
struct TarEntry {
    std::string path;
    enum class Kind { File, Directory, Symlink, Hardlink } kind = Kind::File;
    std::string data; // file contents, or the target of a link
    int mode = 0644;
    int64_t mtime = 1700000000;
};

inline TarEntry file_entry(std::string path, std::string data, int mode = 0644) {
    return {std::move(path), TarEntry::Kind::File, std::move(data), mode};
}
inline TarEntry dir_entry(std::string path, int mode = 0755) {
    return {std::move(path), TarEntry::Kind::Directory, "", mode};
}
inline TarEntry symlink_entry(std::string path, std::string target) {
    return {std::move(path), TarEntry::Kind::Symlink, std::move(target), 0777};
}
inline TarEntry hardlink_entry(std::string path, std::string target) {
    return {std::move(path), TarEntry::Kind::Hardlink, std::move(target), 0644};
}

// A gzip-compressed pax tar of the entries, in order.
inline std::string make_tar_gz(const std::vector<TarEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    std::vector<char> out(64 << 20);
    size_t used = 0;
    archive_write_open_memory(a, out.data(), out.size(), &used);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_mtime(entry, e.mtime, 0);
        switch (e.kind) {
        case TarEntry::Kind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
            break;
        case TarEntry::Kind::Directory:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case TarEntry::Kind::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.data.c_str());
            break;
        case TarEntry::Kind::Hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.data.c_str());
            break;
        }
        archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
        EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
        if (e.kind == TarEntry::Kind::File && !e.data.empty())
            archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return std::string(out.data(), used);
}

// The release file that tools/release writes beside the marker (platform/bundle's release_file_name).
inline std::string release_file(const std::vector<std::string>& paths, const std::string& version = "0.2.0",
                                const std::string& platform = "linux-x86_64",
                                const std::string& identifier = "app.quorbel.desktop") {
    std::string text = "identifier " + identifier + "\nversion " + version + "\nplatform " + platform + "\n";
    for (const auto& path : paths)
        text += "path " + path + "\n";
    return text;
}

// `entries` with the release file of the release that verified() offers appended, listing every path of the
// entries: at the top of the archive's bundle folder or, when it has a Contents folder, in
// Contents/Resources.
inline std::vector<TarEntry> released(std::vector<TarEntry> entries, const std::string& version = "0.2.0",
                                      const std::string& platform = "linux-x86_64") {
    if (entries.empty() || entries[0].path.starts_with("/"))
        return entries;
    auto top = entries[0].path.substr(0, entries[0].path.find('/'));
    std::string folder;
    std::vector<std::string> paths;
    for (const auto& entry : entries) {
        if (!entry.path.starts_with(top + "/"))
            continue;
        auto relative = fs::path(entry.path.substr(top.size() + 1)).lexically_normal().string();
        for (auto at = relative.find('/'); at != std::string::npos; at = relative.find('/', at + 1))
            paths.push_back(relative.substr(0, at));
        if (!relative.empty() && relative.back() != '/')
            paths.push_back(relative);
        if (relative.starts_with("Contents/"))
            folder = "Contents/Resources/";
    }
    if (!folder.empty())
        paths.insert(paths.end(), {"Contents", "Contents/Resources"});
    paths.push_back(folder + ".bundle-release");
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    entries.push_back(
        file_entry(top + "/" + folder + ".bundle-release", release_file(paths, version, platform)));
    return entries;
}

// The first bytes of a program built for the ELF machine `machine` (EM_X86_64, ...): a 64-bit
// little-endian ELF header, then `rest`.
inline std::string elf_program(uint16_t machine, const std::string& rest = "code") {
    std::string header = std::string("\x7f"
                                     "ELF\x02\x01\x01",
                                     7) +
                         std::string(9, '\0');
    header += std::string{'\x02', '\0', static_cast<char>(machine & 0xff), static_cast<char>(machine >> 8)};
    return header + std::string(44, '\0') + rest;
}

// An XML Info.plist holding the string `keys` ("CFBundleIdentifier", ...) in order.
inline std::string plist_of(const std::vector<std::pair<std::string, std::string>>& keys) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n";
    for (const auto& [key, value] : keys)
        text += "<key>" + key + "</key><string>" + value + "</string>\n";
    return text + "</dict></plist>\n";
}

// The Info.plist of a release that another bundler made of 0.2.0, as the reference fixtures hold it.
inline std::vector<std::pair<std::string, std::string>>
bundler_plist_keys(const std::string& version = "0.2.0") {
    return {{"CFBundleName", "QuorBel"},
            {"CFBundleIdentifier", "app.quorbel.desktop"},
            {"CFBundleShortVersionString", version},
            {"CFBundleExecutable", "quorbel"}};
}

// A release bundle as another bundler makes it: QuorBel.app/Contents with `info_plist`, the program
// `program` in MacOS beside a helper, a library with its links in Frameworks and a few resources. No marker,
// no release file.
inline std::vector<TarEntry> bundler_release(const std::string& info_plist,
                                             const std::string& program = elf_program(0x3e)) {
    return {
        dir_entry("QuorBel.app/"),
        dir_entry("QuorBel.app/Contents/"),
        file_entry("QuorBel.app/Contents/Info.plist", info_plist),
        dir_entry("QuorBel.app/Contents/MacOS/"),
        file_entry("QuorBel.app/Contents/MacOS/quorbel", program, 0755),
        file_entry("QuorBel.app/Contents/MacOS/quorbel-helper", "helper", 0755),
        dir_entry("QuorBel.app/Contents/Frameworks/"),
        file_entry("QuorBel.app/Contents/Frameworks/libquorbel-core.so.0.2.0", "library", 0755),
        symlink_entry("QuorBel.app/Contents/Frameworks/libquorbel-core.so.0", "libquorbel-core.so.0.2.0"),
        symlink_entry("QuorBel.app/Contents/Frameworks/libquorbel-core.so", "libquorbel-core.so.0"),
        dir_entry("QuorBel.app/Contents/Resources/"),
        dir_entry("QuorBel.app/Contents/Resources/icons/"),
        file_entry("QuorBel.app/Contents/Resources/icons/icon_00000.png", "\x89PNG"),
        file_entry("QuorBel.app/Contents/Resources/data.json", "{}"),
    };
}

// An offer of `version` for `platform` to a running `current`, its archive signed with `signatures` (the
// first as the manifest's "signature", the others as its "signatures").
inline updater::Offer offer_signed_by(std::vector<std::string> signatures, std::string_view version = "0.2.0",
                                      std::string platform = "linux-x86_64", std::string current = "0.1.10") {
    updater::Offer offer;
    offer.version = *updater::parse_version(version);
    offer.platform_key = std::move(platform);
    offer.current_version = std::move(current);
    offer.archive.signature = signatures.at(0);
    offer.archive.more_signatures.assign(signatures.begin() + 1, signatures.end());
    return offer;
}

// The folder of the test build's fixtures (tests/fixtures/make-test-fixtures.sh): the key pair whose public
// half the test build's configuration trusts, and with it the installation helper built into it. Empty
// outside the test build.
inline std::string test_fixtures() {
#ifdef QUORBEL_TEST_FIXTURES_DIR
    return QUORBEL_TEST_FIXTURES_DIR;
#else
    return {};
#endif
}

// The key the tests sign updates with: the test build's trusted one, so that the installation helper
// verifies them too, or a fresh one outside the test build.
inline const MinisignKey& test_signing_key() {
    static TempDir keys;
    static MinisignKey key = [] {
        auto fixtures = fs::path(test_fixtures());
        if (!fixtures.empty() && fs::exists(fixtures / "minisign.key"))
            return MinisignKey(keys.path() / "trusted", fixtures / "minisign.key", fixtures / "minisign.pub");
        return MinisignKey(keys.path() / "verified");
    }();
    return key;
}

// The archive as an installation takes it: signed with the tests' key by the real minisign tool and verified
// by the updater's own verifier, as a download hands it over, offered as 0.2.0 for linux-x86_64 (the release
// that released() marks). Any bytes sign, so a broken archive reaches the unpacker this way too.
inline updater::VerifiedArchive verified(std::string_view bytes) {
    const auto& key = test_signing_key();
    updater::ByteBuffer buffer;
    EXPECT_TRUE(buffer.append(bytes.data(), bytes.size()));
    auto archive = updater::verify_archive(std::move(buffer), nullptr, offer_signed_by({key.sign(bytes)}),
                                           {{key.pubkey()}, "QuorBel"});
    if (!archive) {
        ADD_FAILURE() << archive.error();
        std::abort();
    }
    return std::move(*archive);
}
inline updater::VerifiedArchive verified(const std::vector<uint8_t>& bytes) {
    return verified(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Starts a helper process in the helper group (Watchman.h), so that it ends with the test at the latest.
inline pid_t spawn(const std::vector<std::string>& arguments, int stdout_fd = -1) {
    std::vector<char*> argv;
    for (const auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (pid_t group = helper_group(); group > 0) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, group);
    }
    pid_t pid = -1;
    posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Test TLS material (make-test-fixtures.sh) and the HTTPS server over a document folder.
class TestServer {
  public:
    TestServer() {
        EXPECT_EQ(shell("'" + std::string(QUORBEL_SOURCE_DIR) + "/tests/fixtures/make-test-fixtures.sh' '" +
                        (m_dir / "fixtures").string() + "' 1 >/dev/null"),
                  0);
        fs::create_directories(docroot());
        int pipe_fds[2];
        EXPECT_EQ(pipe(pipe_fds), 0);
        m_pid = spawn({"python3", std::string(QUORBEL_SOURCE_DIR) + "/tests/updater/https_server.py",
                       (m_dir / "fixtures/tls/server.crt").string(),
                       (m_dir / "fixtures/tls/server.key").string(), docroot().string()},
                      pipe_fds[1]);
        close(pipe_fds[1]);
        FILE* out = fdopen(pipe_fds[0], "r");
        char line[64] = {};
        if (fgets(line, sizeof line, out))
            std::sscanf(line, "PORT %d", &m_port);
        if (fgets(line, sizeof line, out))
            std::sscanf(line, "PROXY %d", &m_proxy_port);
        if (fgets(line, sizeof line, out))
            std::sscanf(line, "PLAIN %d", &m_plain_port);
        if (fgets(line, sizeof line, out))
            std::sscanf(line, "SILENT %d", &m_silent_port);
        fclose(out);
        EXPECT_GT(m_port, 0) << "the test server did not start";
    }
    ~TestServer() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }

    fs::path docroot() const { return m_dir / "docroot"; }
    std::string ca_file() const { return (m_dir / "fixtures/tls/ca.crt").string(); }
    // The CA and the server certificate it serves with (tls/ca.crt, server.crt, server.key), for other
    // servers that the same clients trust.
    fs::path tls_folder() const { return m_dir / "fixtures/tls"; }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(m_port) + path;
    }
    int port() const { return m_port; }
    // A plain HTTP proxy that tunnels CONNECT requests to any host.
    std::string proxy() const { return "http://127.0.0.1:" + std::to_string(m_proxy_port); }
    // The same routes over plain HTTP.
    std::string plain_url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_plain_port) + path;
    }
    // An https URL on a port that accepts connections and never answers, not even the TLS handshake.
    std::string silent_url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(m_silent_port) + path;
    }
    void put(const std::string& name, std::string_view data) const { write_text(docroot() / name, data); }

    // What the server was asked since the last call: [{"path": ..., "headers": [[name, value], ...]}, ...].
    nlohmann::json requests() const {
        struct Collect : updater::ResponseHandler {
            std::string body;
            bool on_head(const updater::ResponseHead&) override { return true; }
            bool on_body(std::span<const uint8_t> piece) override {
                body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                return true;
            }
        } collect;
        updater::HttpRequest request;
        request.url = url("/requests");
        request.route.extra_ca_file = ca_file();
        request.route.limits.stall = std::chrono::seconds(30);
        auto got = updater::http_get(request, collect);
        EXPECT_TRUE(got);
        return nlohmann::json::parse(collect.body);
    }

    // The values of header `name` in a request's headers.
    static std::vector<std::string> header(const nlohmann::json& headers, const std::string& name) {
        std::vector<std::string> values;
        for (const auto& h : headers) {
            if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0)
                values.push_back(h[1]);
        }
        return values;
    }

  private:
    TempDir m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
    int m_proxy_port = 0;
    int m_plain_port = 0;
    int m_silent_port = 0;
};

// Whole flows of the updater: one signed release of the bundle on a test server (the archive at
// /files/app.tar.gz, its manifest at `endpoint`), and 0.1.10's bundle in a folder of the test's own.
class ReleasedBundleTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server = new TestServer;
        keys = new TempDir;
        key = new MinisignKey(keys->path() / "key");
        archive =
            make_tar_gz(released({dir_entry("QuorBel/"), file_entry("QuorBel/quorbel", "new program", 0755),
                                  file_entry("QuorBel/.bundle-identifier", "app.quorbel.desktop\n")}));
        server->put("app.tar.gz", archive);
    }
    static void TearDownTestSuite() {
        delete key;
        delete keys;
        delete server;
    }

    void SetUp() override {
        fs::create_directories(bundle);
        write_text(bundle / "quorbel", "old program");
        write_text(bundle / ".bundle-identifier", "app.quorbel.desktop\n");
    }

    static inline TestServer* server;
    static inline TempDir* keys;
    static inline MinisignKey* key;
    static inline std::string archive;
    TempDir dir;
    fs::path bundle = dir / "QuorBel";
    std::string endpoint = server->url("/files/latest.json");
};

} // namespace quorbel::testing
