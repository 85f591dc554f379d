/*
 * Runs the updater against a loopback HTTPS server, from reading the configuration to replacing
 * the AppImage. A typical test scripts the feed's reply and the download, builds an updater,
 * checks for the update and installs it, then looks at the returned text, at the requests the
 * server recorded and at the bytes of the image. Each test starts with an old image in place, so a
 * refused update can be shown to leave it as it was. Two tests install in a child process with
 * little memory to spare, to show that neither a long download nor a swelling archive is held in
 * memory.
 */
#include "desktop/updater/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>

#include "desktop/updater/test_support.h"
#include "testing/http_server.h"
#include "testing/memory_cap.h"

namespace kestrova::desktop::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What the endpoint template of the fixture becomes with the target linux and the architecture
// x86_64. Replies are scripted under the filled path, so a template filled wrongly would miss
// them.
constexpr const char* kFeedPath = "/releases/linux-x86_64/latest.json";
// The two images differ in their first bytes and in length (3010 and 300010 bytes), so neither can
// pass for the other, nor a partly written one for either.
const std::string kOld = "old image\n" + std::string(3000, 'o');
const std::string kNew = "new image\n" + std::string(300000, 'n');

class UpdaterHttps : public HttpsFeedTest {
  protected:
    // Hides the base class's function of the same name, so the base has to be called by hand;
    // without it the certificate and the shared key would be missing.
    static void SetUpTestSuite() {
        HttpsFeedTest::SetUpTestSuite();
        other_key_ = new MinisignKey();
    }
    static void TearDownTestSuite() {
        delete other_key_;
        HttpsFeedTest::TearDownTestSuite();
    }

    void SetUp() override {
        HttpsFeedTest::SetUp();
        // A failed ASSERT in the base only leaves the base's SetUp, so the failure has to be
        // looked for here.
        if (HasFatalFailure()) return;
        write_file(app_, kOld, 0755);
    }

    // Shorter limits than the defaults: a transfer below 1024 bytes/s is given up after one second
    // instead of sixty, so the stalled download ends soon.
    Transport transport() const {
        Transport t = trusting_transport();
        t.connect_timeout = std::chrono::milliseconds(5000);
        t.low_speed_limit = 1024;
        t.low_speed_time = std::chrono::seconds(1);
        return t;
    }
    // The placeholders are left in; check() fills them for each request.
    std::string endpoint() const {
        return server_->url("/releases/{{target}}-{{arch}}/latest.json");
    }
    // Without endpoints it uses the templated one. `version` is the running version, which offers
    // are compared with.
    Updater updater(std::vector<std::string> endpoints = {}, std::string version = "0.43.0") const {
        if (endpoints.empty()) endpoints = {endpoint()};
        auto u = Updater::build({endpoints, key_->pubkey_base64()}, version, transport());
        EXPECT_TRUE(u.has_value()) << u.error();
        return std::move(*u);
    }
    // A flat release of `version` whose download is served at /dl with the given signature.
    void serve_release(const std::string& version, const std::string& signature,
                       const std::string& file_path = "/dl") {
        // Called again within a test, it changes what the next check finds.
        server_->respond(
            "GET", kFeedPath,
            testing::ScriptedResponse::json(200, json{{"version", version},
                                                      {"notes", "Notes"},
                                                      {"pub_date", "2025-03-01T12:00:00Z"},
                                                      {"url", server_->url(file_path)},
                                                      {"signature", signature}}
                                                     .dump()));
    }
    // For tests that need an update to go on with. The EXPECTs do not stop the test, so a failed
    // check gives an empty update instead of reading a value that is not there.
    AvailableUpdate checked(const Updater& u) const {
        auto found = u.check();
        EXPECT_TRUE(found.has_value()) << found.error();
        EXPECT_TRUE(found && *found);
        return found && *found ? **found : AvailableUpdate{};
    }

    // A second key pair the updater is not told about; its signatures are well formed but must be
    // refused.
    static MinisignKey* other_key_;
};
MinisignKey* UpdaterHttps::other_key_ = nullptr;

TEST_F(UpdaterHttps, BuildNeedsAnEndpointAndAKey) {
    auto none = Updater::build({{}, key_->pubkey_base64()}, "0.43.0", transport());
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "Updater does not have any endpoints set.");
    // An empty key is refused, and so is a text that does not decode to a minisign public key.
    EXPECT_FALSE(Updater::build({{endpoint()}, ""}, "0.43.0", transport()).has_value());
    EXPECT_FALSE(Updater::build({{endpoint()}, "bm90IGEga2V5"}, "0.43.0", transport()).has_value());

    auto plain =
        read_config(json{{"endpoints", {"http://u.example/latest.json"}}, {"pubkey", "k"}});
    ASSERT_FALSE(plain.has_value());
    EXPECT_NE(plain.error().find("not an HTTPS address"), std::string::npos);
    // The scheme may be in capitals.
    auto good = read_config(json{{"endpoints", {"HTTPS://u.example/x"}}, {"pubkey", "k"}});
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->pubkey, "k");
    // Reading takes an empty list and an empty key without complaint; refusing them is left to
    // build(), as shown above.
    auto empty = read_config(json{{"endpoints", json::array()}, {"pubkey", ""}});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->endpoints.empty());
}

TEST_F(UpdaterHttps, FlatFeedOffersANewerRelease) {
    // The leading "v" must be gone from the result. The signature can be any text here, because a
    // check passes it on without verifying it.
    serve_release("v0.44.0", "c2ln");
    auto u = checked(updater());
    EXPECT_EQ(u.version, "0.44.0");
    EXPECT_EQ(u.current_version, "0.43.0");
    EXPECT_EQ(u.notes, "Notes");
    // The whole text is compared, which also fixes the order of the keys and the form of the date.
    EXPECT_EQ(
        update_info(u).dump(),
        R"({"version":"0.44.0","currentVersion":"0.43.0","notes":"Notes","date":"2025-03-01 12:00:00.0 +00:00:00"})");
    // One check makes one request, with the template filled in and the running version in the
    // User-Agent.
    const auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, kFeedPath);
    EXPECT_EQ(reqs[0].header("Accept"), "application/json");
    EXPECT_EQ(reqs[0].header("User-Agent"), "kestrova-rozoda-updater/0.43.0");
}

TEST_F(UpdaterHttps, PlatformsFeedAndItsFallbacks) {
    // The address and signature now sit under a platform key instead of at the top level. This
    // feed has no notes and no date, so both must appear as null.
    server_->respond("GET", kFeedPath, testing::ScriptedResponse::json(200, R"({"version":"0.44.0",
        "platforms":{"linux-x86_64":{"url":"https://h/b","signature":"b"}}})"));
    auto u = checked(updater());
    EXPECT_EQ(u.platform_key, "linux-x86_64");
    EXPECT_EQ(u.download_url, "https://h/b");
    EXPECT_EQ(update_info(u).dump(),
              R"({"version":"0.44.0","currentVersion":"0.43.0","notes":null,"date":null})");

    // A newer release without an entry for this platform is an error and not "no update". The text
    // lists both keys that were looked for.
    server_->respond("GET", kFeedPath, testing::ScriptedResponse::json(200, R"({"version":"0.44.0",
        "platforms":{"darwin-aarch64":{"url":"https://h/m","signature":"m"}}})"));
    auto missing = updater().check();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(),
              "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were "
              "found in the response `platforms` object");
}

TEST_F(UpdaterHttps, AnswersThatOfferNothing) {
    // `version` is the running version, which only the last case changes.
    struct Case {
        const char* what;
        testing::ScriptedResponse reply;
        std::string version = "0.43.0";
    };
    // Apart from the 204, each reply is a complete release, so only the comparison of versions can
    // turn it down. 0.43.0-rc.1 comes before 0.43.0, and a version without build metadata comes
    // before the same one with it.
    const std::vector<Case> cases = {
        {"204", testing::ScriptedResponse::text(204, "")},
        {"the running version itself",
         testing::ScriptedResponse::json(200, R"({"version":"0.43.0","url":"u","signature":"s"})")},
        {"an older one",
         testing::ScriptedResponse::json(200, R"({"version":"0.42.9","url":"u","signature":"s"})")},
        {"a pre-release of the running one",
         testing::ScriptedResponse::json(200,
                                         R"({"version":"0.43.0-rc.1","url":"u","signature":"s"})")},
        {"no build metadata against ours",
         testing::ScriptedResponse::json(200, R"({"version":"0.43.0","url":"u","signature":"s"})"),
         "0.43.0+7"},
    };
    for (const auto& c : cases) {
        // Replaces the reply of the case before. The updater is built anew too, since its running
        // version is set at construction.
        server_->respond("GET", kFeedPath, c.reply);
        auto found = updater({}, c.version).check();
        ASSERT_TRUE(found.has_value()) << c.what << ": " << found.error();
        EXPECT_FALSE(*found) << c.what;
    }
    // Build metadata takes part: a later build of the running version is offered.
    server_->respond("GET", kFeedPath,
                     testing::ScriptedResponse::json(
                         200, R"({"version":"0.43.0+2","url":"u","signature":"s"})"));
    // Semantic versioning leaves build metadata out of precedence; the comparison used here does
    // not, so +2 is newer than +1.
    EXPECT_EQ(checked(updater({}, "0.43.0+1")).version, "0.43.0+2");
}

TEST_F(UpdaterHttps, FailuresOfTheCheck) {
    server_->respond("GET", kFeedPath,
                     testing::ScriptedResponse::text(200, "<html>not json</html>", "text/html"));
    // A body that is not JSON ends the check with the parser's own message, so only its presence
    // is tested.
    auto not_json = updater().check();
    ASSERT_FALSE(not_json.has_value());
    EXPECT_FALSE(not_json.error().empty());

    // Valid JSON without a `url` is no release. With a single endpoint, the remembered error
    // becomes the result.
    server_->respond("GET", kFeedPath,
                     testing::ScriptedResponse::json(200, R"({"version":"0.44.0"})"));
    auto not_release = updater().check();
    ASSERT_FALSE(not_release.has_value());
    EXPECT_EQ(not_release.error(), "the `url` field was not set on the updater response");

    server_->respond("GET", kFeedPath, testing::ScriptedResponse::text(404, "gone"));
    // Failure statuses leave no error of their own, so the general message appears.
    auto status = updater({endpoint(), server_->url("/other")}).check();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), "Could not fetch a valid release JSON from the remote");
    // One request from each of the two checks above and two from this one.
    EXPECT_EQ(server_->request_count(), 4u);  // both endpoints were asked

    // A transport error is remembered, and a later 404 does not clear it.
    const std::string refused =
        "https://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/x";
    // Nothing listens on the first address, and the second still answers 404 from above. The
    // result must be the connection error, not the general message.
    auto unreachable = updater({refused, endpoint()}).check();
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_NE(unreachable.error(), "Could not fetch a valid release JSON from the remote");
}

TEST_F(UpdaterHttps, LaterEndpointsAfterErrorsAndTheLastErrorCleared) {
    // Each way of failing that lets the search go on comes before the good endpoint: a refused
    // connection, a 500 and a reply that is no release. The last of these sets an error right
    // before the success, which has to clear it.
    server_->respond("GET", "/bad",
                     testing::ScriptedResponse::json(200, R"({"version":"0.44.0"})"));
    server_->respond("GET", "/500", testing::ScriptedResponse::text(500, "oops"));
    serve_release("0.44.0", "s");
    const std::string refused =
        "https://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/x";
    auto u = checked(updater({refused, server_->url("/500"), server_->url("/bad"), endpoint()}));
    EXPECT_EQ(u.version, "0.44.0");

    // 204 from the first endpoint ends the search at once.
    server_->respond("GET", "/none", testing::ScriptedResponse::text(204, ""));
    // The second endpoint still offers 0.44.0, so an empty result shows that it played no part.
    auto none = updater({server_->url("/none"), endpoint()}).check();
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(*none);
}

TEST_F(UpdaterHttps, TheFeedMayRedirectOverHttpsOnly) {
    serve_release("0.44.0", "s");
    // First a redirect that stays on HTTPS, which must be followed to the release.
    testing::ScriptedResponse moved = testing::ScriptedResponse::text(302, "");
    moved.headers = {{"Location", server_->url(kFeedPath)}};
    server_->respond("GET", "/moved", moved);
    EXPECT_EQ(checked(updater({server_->url("/moved")})).version, "0.44.0");

    // A redirect to plain HTTP is not followed: the feed's text is not signed.
    testing::LoopbackServer plain;
    // Made without a certificate, so it speaks plain HTTP. Its version 9.0.0 would be taken as
    // newer if the redirect were followed.
    ASSERT_TRUE(plain.start());
    plain.respond(
        "GET", kFeedPath,
        testing::ScriptedResponse::json(200, R"({"version":"9.0.0","url":"u","signature":"s"})"));
    testing::ScriptedResponse down = testing::ScriptedResponse::text(302, "");
    down.headers = {{"Location", plain.url(kFeedPath)}};
    server_->respond("GET", "/downgrade", down);
    auto r = updater({server_->url("/downgrade")}).check();
    ASSERT_FALSE(r.has_value());
    // The check must fail before the plain server is asked, not merely reject what it answered.
    EXPECT_EQ(plain.request_count(), 0u);
}

TEST_F(UpdaterHttps, UntrustedCertificateFailsTheCheck) {
    serve_release("0.44.0", "s");
    Transport t = transport();
    // Both places for authorities are replaced with paths that do not exist, so the server's
    // certificate cannot be verified. The feed itself is fine, which leaves the certificate as the
    // only cause of failure.
    t.ca_file = "/nonexistent/ca.pem";
    t.ca_dir = "/nonexistent";
    auto u = Updater::build({{endpoint()}, key_->pubkey_base64()}, "0.43.0", t);
    ASSERT_TRUE(u.has_value());
    auto r = u->check();
    ASSERT_FALSE(r.has_value());
    // The TLS handshake fails before any HTTP request is sent.
    EXPECT_EQ(server_->request_count(), 0u);
}

TEST_F(UpdaterHttps, DownloadVerifyAndInstallARawImage) {
    // The fields of the trusted comment are separated by tabs. The version named there agrees with
    // the feed's, so both halves of the verification are exercised.
    serve_release("0.44.0", key_->sign(kNew, "timestamp:1\tfile:x.AppImage\tversion:0.44.0"));
    server_->respond("GET", "/dl",
                     testing::ScriptedResponse::text(200, kNew, "application/octet-stream"));
    const Updater up = updater();
    auto u = checked(up);
    // Adds up the chunks, to be compared with the file's length; the total comes from the
    // Content-Length header.
    uint64_t seen = 0;
    std::optional<uint64_t> total;
    auto r = up.download_and_install(
        u,
        [&](size_t chunk, std::optional<uint64_t> t) {
            seen += chunk;
            total = t;
        },
        app_);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(testing::read_file(app_), kNew);
    EXPECT_EQ(seen, kNew.size());
    EXPECT_EQ(total, kNew.size());
    struct stat st {};
    ::stat(app_.c_str(), &st);
    // The old image was written with mode 0755, and the new one must be executable in the same
    // way. The mask drops the file type bits.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    const auto reqs = server_->requests();
    // The download is the last request, after the feed's. It asks for another content type but
    // gives the same User-Agent.
    EXPECT_EQ(reqs.back().header("Accept"), "application/octet-stream");
    EXPECT_EQ(reqs.back().header("User-Agent"), "kestrova-rozoda-updater/0.43.0");
}

TEST_F(UpdaterHttps, DownloadOfATarGzFollowsARedirect) {
    // The first entry's name contains ".AppImage" but goes on with ".sig", so the installer has to
    // pass over it and take the second.
    const std::string archive = make_targz({{"Kestrova_Rozoda.AppImage.sig", '0', "x", ""},
                                            {"Kestrova_Rozoda.AppImage", '0', kNew, ""}});
    // The signature covers the archive as downloaded, not the image within, and is of the legacy
    // kind, which signs the file itself.
    serve_release("0.44.0", key_->sign(archive, "timestamp:1", /*legacy=*/true), "/latest.tar.gz");
    testing::ScriptedResponse moved = testing::ScriptedResponse::text(302, "");
    moved.headers = {{"Location", server_->url("/cdn/file.tar.gz")}};
    // The download moves to another path, and the signature is verified over what the final
    // address served.
    server_->respond("GET", "/latest.tar.gz", moved);
    server_->respond("GET", "/cdn/file.tar.gz",
                     testing::ScriptedResponse::text(200, archive, "application/gzip"));
    const Updater up = updater();
    auto r = up.download_and_install(checked(up), {}, app_);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(testing::read_file(app_), kNew);
}

TEST_F(UpdaterHttps, RefusedDownloadsLeaveTheOldImage) {
    struct Case {
        const char* what;
        std::string signature;
        std::string expected;  // empty: any text
    };
    // The first two cases fail on the signature itself. The third is correctly signed over the
    // served bytes, so only the version in its comment, 0.45.0 against the announced 0.44.0, can
    // stop it. The last cannot even be decoded.
    const std::vector<Case> cases = {
        {"a signature of other bytes", key_->sign(kNew + "x", "timestamp:1"),
         "signature verification failed: the file does not match its signature"},
        {"another key", other_key_->sign(kNew, "timestamp:1"), ""},
        {"a version mismatch in the trusted comment",
         key_->sign(kNew, "timestamp:1\tfile:x\tversion:v0.45.0"),
         "The update was signed for version 0.45.0 but the update endpoint announced version "
         "0.44.0. The endpoint response may have been tampered with to force installing a "
         "different release."},
        {"a signature that is not base64", "!!!", ""},
    };
    // The download is the same for all cases; only the signature in the feed changes.
    server_->respond("GET", "/dl",
                     testing::ScriptedResponse::text(200, kNew, "application/octet-stream"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serve_release("0.44.0", c.signature);
        const Updater up = updater();
        auto r = up.download_and_install(checked(up), {}, app_);
        ASSERT_FALSE(r.has_value());
        if (!c.expected.empty()) {
            EXPECT_EQ(r.error(), c.expected);
        }
        EXPECT_FALSE(r.error().empty());
        // Checked after each case, as an image replaced by one would otherwise go unnoticed until
        // the end.
        EXPECT_EQ(testing::read_file(app_), kOld);
    }
    // Another key's signature is refused by its key id before any arithmetic.
    serve_release("0.44.0", other_key_->sign(kNew, "timestamp:1"));
    const Updater up = updater();
    auto r = up.download_and_install(checked(up), {}, app_);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("not with the trusted key"), std::string::npos) << r.error();
}

TEST_F(UpdaterHttps, ArchiveWithOnlyLinksOrClimbingNames) {
    // Both names end in .AppImage, but the entries are a symlink and a hard link. They must be
    // passed over and not followed, or the installer would read the files they point to.
    const std::string links = make_targz({{"Kestrova_Rozoda.AppImage", '2', "", "/etc/passwd"},
                                          {"x.AppImage", '1', "", "/etc/shadow"}});
    serve_release("0.44.0", key_->sign(links, "timestamp:1"));
    server_->respond("GET", "/dl", testing::ScriptedResponse::text(200, links, "application/gzip"));
    // One updater serves both halves, since each call to checked() asks the feed again.
    Updater up = updater();
    auto r = up.download_and_install(checked(up), {}, app_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "binary for the current target not found in the archive");
    EXPECT_EQ(testing::read_file(app_), kOld);

    // Here the entry is a regular file, and only its name climbs out of the folder. Its data is
    // installed, but at the path of the AppImage, so the name in the archive has no say in where
    // it goes.
    const std::string climbing = make_targz({{"../../../x.AppImage", '0', kNew, ""}});
    serve_release("0.44.0", key_->sign(climbing, "timestamp:1"));
    server_->respond("GET", "/dl",
                     testing::ScriptedResponse::text(200, climbing, "application/gzip"));
    ASSERT_TRUE(up.download_and_install(checked(up), {}, app_).has_value());
    EXPECT_EQ(testing::read_file(app_), kNew);
    // A file with the entry's name beside the scratch folder would mean that its path had been
    // used.
    EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "x.AppImage"));
}

TEST_F(UpdaterHttps, DownloadStatusAndLength) {
    serve_release("0.44.0", key_->sign(kNew, "timestamp:1"));
    server_->respond("GET", "/dl", testing::ScriptedResponse::text(404, "missing"));
    const Updater up = updater();
    auto r = up.download(checked(up), {});
    ASSERT_FALSE(r.has_value());
    // The backticks belong to the message.
    EXPECT_EQ(r.error(), "`Download request failed with status: 404 Not Found`");
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    // A code missing from the table is given as the bare number.
    EXPECT_EQ(status_text(299), "299");

    // Chunked: no announced total.
    server_->respond(
        "GET", "/dl",
        testing::ScriptedResponse::stream({{"abc", {}}, {"def", {}}}, "application/octet-stream"));
    std::vector<std::optional<uint64_t>> totals;
    auto body =
        up.download(checked(up), [&](size_t, std::optional<uint64_t> t) { totals.push_back(t); });
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(body->bytes(), "abcdef");
    // How the body is split on arrival is not fixed, so the test asks for at least one call
    // instead of exactly two.
    ASSERT_FALSE(totals.empty());
    for (const auto& t : totals) EXPECT_FALSE(t);
}

TEST_F(UpdaterHttps, StalledDownloadEndsWithAnError) {
    serve_release("0.44.0", key_->sign(kNew, "timestamp:1"));
    // Announces 1 MiB, sends 100 bytes and goes silent for up to 30 seconds. The transport's limit
    // of one second below 1024 bytes/s has to end the download long before that.
    server_->route("GET", "/dl", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(1 << 20, "application/octet-stream",
                                 [this](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset == 0) {
                                         const std::string head(100, 'h');
                                         sink.write(head.data(), head.size());
                                         return true;
                                     }
                                     // Then nothing more, until the server stops.
                                     (void)server_->sleep_unless_stopped(std::chrono::seconds(30));
                                     return false;
                                 });
    });
    const Updater up = updater();
    auto r = up.download_and_install(checked(up), {}, app_);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(testing::read_file(app_), kOld);
    // Wakes the handler that is still sleeping, so the test does not sit out the rest of the 30
    // seconds.
    server_->stop();
}

// Runs `body` in a child whose address space may grow by `headroom` bytes, and gives the text
// the child wrote (its answer) once it exited cleanly.
std::string in_capped_child(std::size_t headroom, const std::function<std::string()>& body) {
    // The answer is passed as text because whatever the body changes in its own memory is lost
    // with the child. A child that dies, for example when memory runs out, fails the expectation
    // with how it ended.
    const auto answer = testing::answer_in_child_with_memory_cap(headroom, body);
    EXPECT_TRUE(answer.exited_cleanly()) << answer.how_it_ended();
    return answer.said;
}

// The download is capped at 2 GiB: a file announced longer is refused from its head alone.
TEST_F(UpdaterHttps, DownloadAnnouncedPastTheCapIsRefusedAtOnce) {
    EXPECT_EQ(kMaxDownload, uint64_t{2} << 30);
    serve_release("0.44.0", key_->sign(kNew, "timestamp:1"));
    // A little of the body, then the connection is dropped after a second: a client that reads
    // on is not left waiting for the rest.
    server_->route("GET", "/dl", [this](const httplib::Request&, httplib::Response& res) {
        // Announces 3 GiB against the cap of 2 GiB. At most 20 pieces of 4096 bytes follow, 50 ms
        // apart, which makes 80 KiB in about a second.
        res.set_content_provider(
            uint64_t{3} << 30, "application/octet-stream",
            [this](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset >= 20 * 4096) return false;
                const std::string some(4096, 'x');
                if (!sink.write(some.data(), some.size())) return false;
                return server_->sleep_unless_stopped(std::chrono::milliseconds(50));
            });
    });
    const Updater up = updater();
    const auto started = std::chrono::steady_clock::now();
    auto r = up.download_and_install(checked(up), {}, app_);
    ASSERT_FALSE(r.has_value());
    // A client that read on would meet the dropped connection and report that instead, so this
    // text shows that the announced length decided.
    EXPECT_EQ(r.error(), "the update download is larger than 2 GiB");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(testing::read_file(app_), kOld);
}

// A download without an announced length that goes on past the cap: it is written to its
// temporary file as it arrives, so a child whose address space may grow by 32 MiB reads 64 MiB
// of it and stops at the cap (made 64 MiB here) with the cap's text; the temporary file has no
// name, so nothing is left in the download folder.
TEST_F(UpdaterHttps, EndlessDownloadStopsAtTheCapWithMemoryBounded) {
    // A limit on the address space cannot be combined with the large ranges the sanitizers
    // reserve.
    if (testing::kSanitized) GTEST_SKIP() << "the sanitizers reserve their own memory";
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    serve_release("0.44.0", key_->sign(kNew, "timestamp:1"));
    // The handler shares ownership of the piece and the counter, so they live as long as the
    // server can call it. One piece is sent again and again, which keeps the sender's memory small
    // too.
    auto piece = std::make_shared<const std::string>(kMiB, 'd');
    // Atomic because the server's thread counts while the test reads.
    auto sent = std::make_shared<std::atomic<uint64_t>>(0);
    server_->route("GET", "/dl", [piece, sent](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [piece, sent](size_t, httplib::DataSink& sink) {
                                             // Ends the body properly at 256 MiB, so a client that
                                             // ignored the cap would finish and fail the test
                                             // instead of running on for ever.
                                             if (*sent >= 256 * kMiB) {
                                                 sink.done();
                                                 return true;
                                             }
                                             if (!sink.write(piece->data(), piece->size()))
                                                 return false;
                                             *sent += piece->size();
                                             return true;
                                         });
    });
    // A folder used for nothing else, so that any file found in it afterwards must come from the
    // download.
    testing::ScratchDir downloads;
    Transport t = transport();
    // Twice the child's headroom of 32 MiB: a download held in memory would run out before it
    // reached the cap, and the answer would not be the cap's text.
    t.max_download = 64 * kMiB;
    t.download_dir = downloads.path();
    auto up = Updater::build({{endpoint()}, key_->pubkey_base64()}, "0.43.0", t);
    ASSERT_TRUE(up.has_value()) << up.error();
    // Done before the child starts, so that only the download and what follows it run under the
    // memory limit.
    const AvailableUpdate u = checked(*up);
    const fs::path app = app_;
    const std::string said = in_capped_child(32 * kMiB, [&] {
        auto r = up->download_and_install(u, {}, app);
        return r ? std::string("installed") : r.error();
    });
    EXPECT_EQ(said, "the update download is larger than 64 MiB");
    // Shows that the transfer broke off early. The count may lie above 64 MiB, since data already
    // on its way when the client stopped is included.
    EXPECT_LT(sent->load(), 256 * kMiB);
    EXPECT_TRUE(fs::is_empty(downloads.path()));
    EXPECT_EQ(testing::read_file(app_), kOld);
}

// A signed gzip bomb (a few hundred KiB inflating to 96 MiB of zeros) downloaded, verified and
// installed in a child whose address space may grow by 32 MiB: the inflation stops at the cap
// (made 64 MiB here) with its text, and the old image stays.
TEST_F(UpdaterHttps, SignedArchiveBombStopsAtTheInflationCap) {
    if (testing::kSanitized) GTEST_SKIP() << "the sanitizers reserve their own memory";
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    // Each entry is 48 MiB and so below the cap of 64 MiB; only together, at 96 MiB, do they pass
    // it. A cap applied to single entries would let this archive through.
    const std::string bomb =
        zero_bomb({{"Kestrova_Rozoda.AppImage", 48 * kMiB}, {"pad.bin", 48 * kMiB}});
    // The signature is valid, so verification passes and the inflation cap is what has to stop the
    // archive.
    serve_release("0.44.0", key_->sign(bomb, "timestamp:1"));
    server_->respond("GET", "/dl", testing::ScriptedResponse::text(200, bomb, "application/gzip"));
    const Updater up = updater();
    const AvailableUpdate u = checked(up);
    const fs::path app = app_;
    const std::string said = in_capped_child(32 * kMiB, [&] {
        InstallOptions o;
        // Larger than the child's 32 MiB of headroom, so reaching the cap at all shows that the
        // inflated data is not kept in memory.
        o.max_inflated = 64 * kMiB;
        auto r = up.download_and_install(u, {}, app, o);
        return r ? std::string("installed") : r.error();
    });
    EXPECT_EQ(said, "the update archive inflates to more than 64 MiB");
    EXPECT_EQ(testing::read_file(app_), kOld);
}

}  // namespace
}  // namespace kestrova::desktop::updater
