// tools/release refuses input that would break every client, and what it makes goes through the real check,
// download and verification, and unpacks with fixed modes.
#include "UpdaterTestSupport.h"
#include "platform/bundle/Bundle.h"
#include "updater/check/Check.h"
#include "updater/download/Download.h"
#include "updater/install/Extract.h"
#include "updater/install/Install.h"
#include "updater/verify/ManifestSignature.h"

#include <sys/stat.h>

using namespace quorbel::testing;
using namespace quorbel::updater;
using nlohmann::json;

namespace {

// The download call takes an events object by reference, but these tests judge only the archive it
// returns, so the callbacks are empty.
class NoEvents final : public DownloadEvents {
  public:
    void started(std::optional<uint64_t>) override {}
    void progress(std::size_t) override {}
    void finished() override {}
};

// The server and both key pairs are made once for the suite and shared by its tests; `work` and
// `binaries` belong to a single test, so its files go away with it.
class ReleaseTool : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server = new TestServer;
        keys = new TempDir;
        key = new MinisignKey(keys->path() / "key");
        other = new MinisignKey(keys->path() / "other");
    }
    static void TearDownTestSuite() {
        // Reverse order of creation: the key files lie inside the `keys` folder, so the keys are
        // deleted before the folder that holds them.
        delete other;
        delete key;
        delete keys;
        delete server;
    }

    // A stand-in for a build: bytes around the configuration text, as a build embeds it.
    fs::path binary(const std::string& version, const std::string& pubkey) {
        // Rows vary just two values, `appVersion` and `pubkey`; the refusals for a wrong version
        // and for an untrusted key depend on them.
        json config = {
            {"appName", "QuorBel"},
            {"appVersion", version},
            {"identifier", "app.quorbel.desktop"},
            {"plugins",
             {{"updater", {{"endpoints", {"https://u.example/latest.json"}}, {"pubkey", pubkey}}}}}};
        // The counter gives each call its own file name, quorbel-1, quorbel-2 and so on, so a
        // later row does not overwrite an earlier binary.
        auto path = work / ("quorbel-" + std::to_string(++binaries));
        // The literal is split after \x7f because E is a hex digit and would otherwise be read as
        // part of the escape. The braces opened just before the configuration are never closed, so
        // a parse that starts at the first brace runs into the zero byte and fails; the real
        // object has to be found further in. The bytes at the end are not valid UTF-8.
        write_text(path, std::string("\x7f"
                                     "ELF\x02\x01\x01",
                                     7) +
                             std::string(5000, '\0') + "{\"x\":{" + config.dump(2) + std::string(1, '\0') +
                             std::string(3000, '\xff'));
        // chmod ignores the umask, so the input is 0755 whatever umask the test itself runs under.
        chmod(path.c_str(), 0755);
        return path;
    }

    static inline TestServer* server;
    static inline TempDir* keys;
    static inline MinisignKey* key;
    static inline MinisignKey* other;
    TempDir work;
    int binaries = 0;
};

} // namespace

TEST_F(ReleaseTool, RefusesWhatBreaksClientsAndWhatItMakesInstalls) {
    // Rows are filled by position, so a new field belongs at the end, or the existing rows shift.
    // A row that names only its first field describes a plain release of 0.2.0 that must succeed.
    struct Row {
        std::string name;
        std::string version = "0.2.0";
        std::string binary_version = "0.2.0";
        // The binary embeds `key` in every row, so true signs with a key that the binary does not
        // list.
        bool other_key = false;
        std::string base = "https";          // https, http, or a literal base URL
        std::vector<std::string> extra = {}; // more arguments
        std::string error = {};              // a piece of the refusal; empty: the release is made
        std::string umask = "022";
    };
    // Built inside the test body because one row calls other->secret(), and `other` is null until
    // SetUpTestSuite has run.
    const Row rows[] = {
        {"a plain release"},
        {"build metadata and a pre-release in the version", "1.0.0-rc.1+build.5", "1.0.0-rc.1+build.5"},
        {"a name that needs escaping in the URL",
         "0.2.0",
         "0.2.0",
         false,
         "https",
         {"--name", "Quor Bel #1"}},
        {"a publication time with an offset",
         "0.2.0",
         "0.2.0",
         false,
         "https",
         {"--pub-date", "2024-05-01T10:00:00.5+02:00"}},
        {"files made under umask 077", "0.2.0", "0.2.0", false, "https", {}, {}, "077"},
        {"plain http when told so", "0.2.0", "0.2.0", false, "http", {"--allow-http"}},
        // The first key's signature stays in `signature`, where a client that knows no other member looks.
        {"a second signing key",
         "0.2.0",
         "0.2.0",
         false,
         "https",
         {"--secret-key", other->secret().string()}},
        {"a version that is not SemVer",
         "0.2",
         "0.2",
         false,
         "https",
         {},
         "--version 0.2 is not a semantic version"},
        {"a leading v", "v0.2.0", "v0.2.0", false, "https", {}, "--version v0.2.0 is not a semantic version"},
        {"a date without a time",
         "0.2.0",
         "0.2.0",
         false,
         "https",
         {"--pub-date", "2024-05-01"},
         "--pub-date 2024-05-01 is not an RFC 3339 date-time"},
        {"a day that does not exist",
         "0.2.0",
         "0.2.0",
         false,
         "https",
         {"--pub-date", "2024-02-30T10:00:00Z"},
         "--pub-date 2024-02-30T10:00:00Z is not an RFC 3339 date-time"},
        {"plain http", "0.2.0", "0.2.0", false, "http", {}, "is not an absolute https URL"},
        {"a relative base URL",
         "0.2.0",
         "0.2.0",
         false,
         "updates.example.com/",
         {},
         "--base-url updates.example.com/ is not an absolute https URL"},
        {"a base URL with a query",
         "0.2.0",
         "0.2.0",
         false,
         "https://updates.example.com/?a=1",
         {},
         "has a query or a fragment"},
        {"a version the binary does not have",
         "0.2.0",
         "0.1.10",
         false,
         "https",
         {},
         "--version 0.2.0 differs from the appVersion 0.1.10 compiled into"},
        {"a secret key the binary does not trust",
         "0.2.0",
         "0.2.0",
         true,
         "https",
         {},
         "the release would strand its own next update"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto folder = "r" + std::to_string(++n);
        // The tool writes straight into a folder the server serves, so a finished release can be
        // fetched under /files/r1/, /files/r2/ and so on without copying.
        auto out = server->docroot() / folder;
        std::string base = row.base == "https"  ? server->url("/files/" + folder + "/")
                           : row.base == "http" ? server->plain_url("/files/" + folder + "/")
                                                : row.base;
        auto bin = binary(row.binary_version, key->pubkey());
        std::vector<std::string> arguments = {std::string(QUORBEL_SOURCE_DIR) + "/tools/release",
                                              "--version",
                                              row.version,
                                              "--binary",
                                              bin.string(),
                                              "--secret-key",
                                              (row.other_key ? other : key)->secret().string(),
                                              "--base-url",
                                              base,
                                              "--out",
                                              out.string()};
        // Extra arguments come last, so in the row with two signing keys `key` is the first
        // --secret-key and `other` the second.
        arguments.insert(arguments.end(), row.extra.begin(), row.extra.end());
        // The umask is set in the child shell, so it reaches the tool but does not change the test
        // process or later rows.
        std::string command = "umask " + row.umask + " &&";
        for (const auto& argument : arguments)
            command += " " + shell_quote(argument);
        auto errors = work / "stderr";
        int status = shell(command + " >/dev/null 2>" + shell_quote(errors.string()));
        // Matching the message as well as the status keeps a row from passing when the tool fails
        // for some other reason. An output folder may remain, but it must be empty.
        if (!row.error.empty()) {
            EXPECT_NE(status, 0);
            EXPECT_NE(read_text(errors).find(row.error), std::string::npos) << read_text(errors);
            EXPECT_FALSE(fs::exists(out / "latest.json"));
            EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out)) << "a refused release leaves no files";
            continue;
        }
        // ASSERT ends the whole test, not just this row, because the steps below need the files of
        // a finished release.
        ASSERT_EQ(status, 0) << read_text(errors);

        // The real check, download and verification of what was made.
        Settings settings;
        // The manifest is fetched through url() even in the http row; there only the base URL
        // given to the tool is plain, hence the insecure_transport setting below.
        settings.endpoints = {server->url("/files/" + folder + "/latest.json")};
        settings.pubkey = key->pubkey();
        settings.insecure_transport = row.base == "http";
        CheckContext context;
        // Lower than every version released here: 0.1.10 is below 0.2.0, since the minor number
        // decides, and below 1.0.0-rc.1 even though that is a pre-release.
        context.current_version = parse_version("0.1.10").value();
        context.extra_ca_file = server->ca_file();
        // The manifest the tool signed, verified as a copy verifies it.
        settings.manifest_signature = SignatureRule::Required;
        context.vouch = manifest_vouch(settings.trusted_pubkeys(), "QuorBel");
        auto found = check_for_update(settings, {}, context);
        // Two levels are checked: the outer one fails with an error, the inner one is empty when
        // the check succeeds but offers no update. The message tells them apart.
        ASSERT_TRUE(found && *found) << (found ? "no update" : found.error().text());
        EXPECT_EQ((*found)->offer.version.text(), row.version);
        if (row.name == "a publication time with an offset") {
            // The text must come through as given, with its fraction and offset, not converted to
            // 08:00:00.5Z.
            EXPECT_EQ((*found)->offer.date, "2024-05-01T10:00:00.5+02:00");
        }
        NoEvents events;
        auto archive = download_update(**found, {settings.trusted_pubkeys(), "QuorBel"}, {}, events);
        ASSERT_TRUE(archive) << archive.error() << " from " << (*found)->offer.archive.url;

        // Modes are the same whatever the umask; the bundle carries its marker and its executable program.
        TempDir unpacked;
        ASSERT_TRUE(extract_archive(archive->bytes(), unpacked.path()));
        // lstat looks at the entry itself rather than a link's target. The mask drops the file
        // type but keeps setuid, setgid and sticky, so 0100755 becomes 0755 and a stray special
        // bit would still show.
        auto mode = [&](const std::string& path) {
            struct stat st;
            lstat((unpacked.path() / path).c_str(), &st);
            return st.st_mode & 07777;
        };
        // Under umask 077 a newly created program would normally end up 0700 and a plain file
        // 0600, so that row fails if the tool lets the umask through.
        EXPECT_EQ(mode("quorbel"), 0755u);
        EXPECT_EQ(mode(".bundle-identifier"), 0644u);
        EXPECT_EQ(read_text(unpacked.path() / ".bundle-identifier"), "app.quorbel.desktop\n");

        // Beside the marker, the release file: the release the manifest offers and every path of the bundle,
        // which the next update holds the installed folder to; the manifest gives the room it takes.
        auto release = quorbel::bundle::read_release_file(unpacked.path() / ".bundle-release");
        ASSERT_TRUE(release);
        EXPECT_EQ(release->identifier + " " + release->version + " " + release->platform,
                  "app.quorbel.desktop " + row.version + " " + (*found)->offer.platform_key);
        auto paths = quorbel::bundle::all_paths(unpacked.path());
        // Only the paths found on disk are sorted, so the comparison also requires the release
        // file to list its paths in sorted order.
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(release->paths, paths);
        // The unpacked folder plays both the installed copy and the offered release, so the
        // installer's own checks run on exactly what the tool packed.
        BundleTarget target{unpacked.path(), unpacked.path() / "quorbel", "app.quorbel.desktop", "QuorBel"};
        EXPECT_TRUE(check_offered_release(target, unpacked.path(), (*found)->offer.version.text(),
                                          (*found)->offer.platform_key));
        EXPECT_TRUE(check_only_application_files(target));
        // A manifest without a size counts as 0 and fails here, since the archive is not empty.
        EXPECT_GE((*found)->offer.unpacked_size.value_or(0), archive->bytes().size());
    }
}

TEST_F(ReleaseTool, ReadsTheVersionCompiledIntoARealBuild) {
    // This test program is a build too: it embeds the configuration (appVersion 0.1.10).
    auto errors = work / "stderr";
    // getpid() runs in the test process, so the path names this test program; /proc/self/exe would
    // name whichever process opened it. The version 9.9.9 is wrong on purpose: the refusal has to
    // quote 0.1.10, which shows that the tool found the configuration in a real executable and not
    // only in the made-up binaries above.
    int status = shell(shell_quote(std::string(QUORBEL_SOURCE_DIR) + "/tools/release") +
                       " --version 9.9.9 --binary /proc/" + std::to_string(getpid()) + "/exe --secret-key " +
                       shell_quote(key->secret().string()) + " --base-url https://u.example/ --out " +
                       shell_quote((work / "out").string()) + " 2>" + shell_quote(errors.string()));
    EXPECT_NE(status, 0);
    EXPECT_NE(read_text(errors).find("--version 9.9.9 differs from the appVersion 0.1.10 compiled into"),
              std::string::npos)
        << read_text(errors);
}
