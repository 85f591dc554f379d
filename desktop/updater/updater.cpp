/*
 * Finds, fetches, verifies and installs an update. A check goes through the endpoints until one
 * settles the matter, compares the offered version with the running one and picks the entry for
 * this platform; its result carries the address, signature and version the later steps need. The
 * download streams into a nameless temporary file that is then mapped, and verification and
 * installation both read that mapping. The combined call runs these steps in order and stops at
 * the first failure, so the AppImage is handed to the installer only after the signature has
 * passed. The methods are const and keep no state between calls.
 */
#include "desktop/updater/updater.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/env.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/os.h"
#include "platform/result.h"

namespace kestrova::desktop::updater {
namespace {

bool is_https(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (url.size() <= kScheme.size()) return false;
    for (size_t i = 0; i < kScheme.size(); ++i) {
        // The cast matters, as tolower is undefined for the negative values a plain char can hold.
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
    }
    return true;
}

std::string user_agent(std::string_view version) {
    return fmt::format("kestrova-rozoda-updater/{}", version);
}

// Shared by the feed request and the download, so both obey the same timeouts and authorities. It
// does not limit the scheme; check() adds that to its own request.
platform::http::Request request(const Transport& t, std::string url, std::string_view accept,
                                std::string_view version) {
    platform::http::Request req;
    req.url = std::move(url);
    req.headers = {{"Accept", std::string(accept)}, {"User-Agent", user_agent(version)}};
    req.connect_timeout = t.connect_timeout;
    req.low_speed_limit = t.low_speed_limit;
    req.low_speed_time = t.low_speed_time;
    req.ca_file = t.ca_file;
    req.ca_dir = t.ca_dir;
    req.no_proxy = t.no_proxy;
    // Neither request carries a key or a token, so following a redirect gives nothing away.
    req.follow_redirects = true;
    return req;
}

// Content-Length as an unsigned decimal number; a leading "+" is accepted.
std::optional<uint64_t> content_length(const platform::http::Headers& headers) {
    for (const auto& [name, value] : headers) {
        // The length is compared first because std::equal reads as many characters from the
        // literal as the name has; 14 is the length of "content-length".
        if (name.size() != 14 ||
            !std::equal(name.begin(), name.end(), "content-length", [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            })) {
            continue;
        }
        std::string_view v = value;
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        if (!v.empty() && v.front() == '+') v.remove_prefix(1);
        // From here on a malformed value counts as no announced length, and later headers of the
        // same name are not looked at. Only one "+" was taken off, so "++5" fails at the digit
        // test.
        if (v.empty()) return std::nullopt;
        uint64_t n = 0;
        for (char c : v) {
            if (c < '0' || c > '9') return std::nullopt;
            const uint64_t d = static_cast<uint64_t>(c - '0');
            // Tests n * 10 + d against the maximum without overflowing. For 18446744073709551615
            // the last step has n = 1844674407370955161 and d = 5, and the limit equals n, so it
            // passes; with a last digit of 6 the limit is one lower and the value is refused.
            if (n > (UINT64_MAX - d) / 10) return std::nullopt;
            n = n * 10 + d;
        }
        return n;
    }
    return std::nullopt;
}

}  // namespace

// A missing or null `endpoints` gives an empty list, and a missing or non-text `pubkey` an empty
// key. Neither is an error here; build() refuses both, so a configuration can be read even where
// no updater is set up. One bad endpoint fails the whole section.
std::expected<UpdaterConfig, std::string> read_config(const nlohmann::json& section) {
    UpdaterConfig c;
    if (!section.is_object()) return std::unexpected("the updater configuration is not an object");
    if (auto it = section.find("endpoints"); it != section.end() && !it->is_null()) {
        if (!it->is_array()) return std::unexpected("the updater's `endpoints` is not a list");
        for (const auto& e : *it) {
            if (!e.is_string()) return std::unexpected("an updater endpoint is not a text");
            const std::string url = e.get<std::string>();
            if (!is_https(url)) {
                return std::unexpected(
                    fmt::format("the updater endpoint {} is not an HTTPS address", url));
            }
            c.endpoints.push_back(url);
        }
    }
    if (auto it = section.find("pubkey"); it != section.end() && it->is_string()) {
        c.pubkey = it->get<std::string>();
    }
    return c;
}

Transport transport_from_environment() {
    Transport t;
    platform::os::Guard env;
    // An unset variable becomes an empty string, which Transport takes as no authority named.
    t.ca_file = env.get("SSL_CERT_FILE").value_or("");
    t.ca_dir = env.get("SSL_CERT_DIR").value_or("");
    return t;
}

// ordered_json keeps the order of insertion, so the order of these assignments is the order of the
// reply. Missing notes or dates are written as null, not left out.
nlohmann::ordered_json update_info(const AvailableUpdate& u) {
    nlohmann::ordered_json j;
    j["version"] = u.version;
    j["currentVersion"] = u.current_version;
    j["notes"] = u.notes ? nlohmann::ordered_json(*u.notes) : nlohmann::ordered_json(nullptr);
    j["date"] =
        u.date ? nlohmann::ordered_json(date_text(*u.date)) : nlohmann::ordered_json(nullptr);
    return j;
}

// Everything that can fail is done before the object is made, so an Updater obtained here has at
// least one endpoint, a decoded key and a parsed version. The version is kept as text too, because
// requests and replies show it as it was given.
std::expected<Updater, std::string> Updater::build(UpdaterConfig config,
                                                   std::string current_version,
                                                   Transport transport) {
    if (config.endpoints.empty())
        return std::unexpected("Updater does not have any endpoints set.");
    if (config.pubkey.empty()) return std::unexpected("the updater has no public key set");
    auto key = decode_public_key(config.pubkey);
    KESTROVA_FORWARD_ERROR(key);
    auto current = parse_version(current_version);
    KESTROVA_FORWARD_ERROR(current);
    Updater u;
    // The moves come after the key and the version have been read from these same arguments.
    u.config_ = std::move(config);
    u.key_ = *key;
    u.current_text_ = std::move(current_version);
    u.current_ = std::move(*current);
    u.transport_ = std::move(transport);
    return u;
}

// An endpoint can end in five ways. A transport error, or JSON that is not a release, is
// remembered and the next one is asked; a failure status is passed over; a 204 or a body that is
// not JSON ends the check at once; a release ends the search.
std::expected<std::optional<AvailableUpdate>, std::string> Updater::check() const {
    std::optional<std::string> last_error;
    std::optional<Release> release;
    for (const auto& endpoint : config_.endpoints) {
        auto req = request(transport_, fill_endpoint(endpoint, current_text_), "application/json",
                           current_text_);
        // The feed is read over HTTPS only, also where it redirects: its text is not signed.
        req.https_only = true;
        auto res = platform::http::send(req);
        if (!res) {
            last_error = res.error().message;
            continue;
        }
        // A failure status leaves last_error as it was. If all endpoints answer 404 the general
        // message below is given, but a transport error from an earlier one is still the error
        // reported.
        if (!platform::http::is_success(res->status)) continue;
        // Must come before the parsing, since a 204 has no body and would fail as invalid JSON.
        if (res->status == 204) return std::nullopt;
        auto doc = platform::json::parse(res->body);
        KESTROVA_FORWARD_ERROR(doc);
        auto read = read_release(*doc);
        if (!read) {
            last_error = read.error();
            continue;
        }
        release = std::move(*read);
        // Forgets the failures of earlier endpoints; otherwise the test after the loop would turn
        // a found release into an error.
        last_error.reset();
        break;
    }
    if (last_error) return std::unexpected(*last_error);
    if (!release) return std::unexpected("Could not fetch a valid release JSON from the remote");
    // Decided before the platform is looked up, so a feed without an entry for this platform is an
    // error only when its release is newer.
    if (!(release->version > current_)) return std::nullopt;
    auto chosen = choose_platform(*release);
    KESTROVA_FORWARD_ERROR(chosen);
    AvailableUpdate u;
    u.version = release->version.to_string();
    u.current_version = current_text_;
    u.notes = release->notes;
    u.date = release->pub_date;
    u.download_url = chosen->entry.url;
    u.signature = chosen->entry.signature;
    u.platform_key = chosen->key;
    // verify() compares this with the version in the signature's trusted comment.
    u.parsed_version = release->version;
    return u;
}

std::string status_text(long status) {
    // Success codes are missing because download() asks only about failures. A code not listed is
    // given as the bare number.
    static const std::pair<long, const char*> reasons[] = {
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, reason] : reasons) {
        if (code == status) return fmt::format("{} {}", status, reason);
    }
    return std::to_string(status);
}

// The source is left empty, so its destructor neither closes the descriptor nor unmaps the memory
// that now belong to this object. The mapping keeps its address, so views from bytes() stay valid
// across a move.
Download::Download(Download&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      map_(std::exchange(o.map_, nullptr)),
      size_(std::exchange(o.size_, 0)) {}

Download& Download::operator=(Download&& o) noexcept {
    // Without this test a self-move would release the file and then take over the emptied fields.
    if (this != &o) {
        reset();
        fd_ = std::exchange(o.fd_, -1);
        map_ = std::exchange(o.map_, nullptr);
        size_ = std::exchange(o.size_, 0);
    }
    return *this;
}

Download::~Download() {
    reset();
}

// Goes by the marks for "nothing held" (null and -1), so it can run on an empty or half-filled
// object and more than once.
void Download::reset() {
    if (map_ != nullptr) ::munmap(map_, size_);
    if (fd_ >= 0) ::close(fd_);
    map_ = nullptr;
    fd_ = -1;
    size_ = 0;
}

namespace {

// A file without a name in `dir` (O_TMPFILE), or where the file system cannot make one, a file
// made with a unique name and unlinked at once.
std::expected<int, std::string> nameless_file(const std::filesystem::path& dir) {
    // O_TMPFILE takes the folder itself as the path. Mode 0600 keeps the file to its owner.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string templ = (dir / "kestrova-download-XXXXXX").string();
    // mkostemp writes the chosen name over the X's, so it needs a string it may change; the unlink
    // then uses that name.
    fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(fmt::format("could not make a temporary file in {}: {}",
                                           dir.string(), std::strerror(errno)));
    }
    ::unlink(templ.c_str());
    return fd;
}

std::string download_too_large_text(uint64_t max) {
    return fmt::format("the update download is larger than {}", platform::http::size_text(max));
}

}  // namespace

std::expected<Download, std::string> Updater::download(const AvailableUpdate& update,
                                                       const OnChunk& on_chunk) const {
    auto req = request(transport_, update.download_url, "application/octet-stream", current_text_);
    std::filesystem::path dir = transport_.download_dir;
    if (dir.empty()) {
        platform::os::Guard env;
        const auto tmpdir = env.get("TMPDIR");
        // An empty TMPDIR is treated like an unset one.
        dir = tmpdir && !tmpdir->empty() ? *tmpdir : "/tmp";
    }
    auto fd = nameless_file(dir);
    KESTROVA_FORWARD_ERROR(fd);
    // Owns the descriptor from here on, so each early return below closes it, and the nameless
    // file vanishes with it.
    Download file;
    file.fd_ = *fd;
    const uint64_t max = transport_.max_download;
    // Stays 0 when no response head arrived, which leaves the transport's error to be reported.
    long status = 0;
    std::optional<uint64_t> total;
    uint64_t written = 0;
    bool too_large = false;
    std::optional<std::string> write_error;
    // Both callbacks stop the transfer by returning false and note why in the variables above,
    // which are examined once the call is over.
    auto res = platform::http::stream(
        req,
        [&](long s, const platform::http::Headers& headers) {
            status = s;
            if (!platform::http::is_success(s)) return false;
            total = content_length(headers);
            // Refuses on the announcement alone, before any of the body is written. A missing or
            // false length is caught by the count of each chunk below.
            if (total && *total > max) {
                too_large = true;
                return false;
            }
            return true;
        },
        [&](std::string_view chunk) {
            // Written as a subtraction so that it cannot overflow: `written` never passes `max`. A
            // download of exactly `max` bytes is taken, and one byte more is refused.
            if (chunk.size() > max - written) {
                too_large = true;
                return false;
            }
            if (auto w = platform::os::write_all(file.fd_, chunk); !w) {
                write_error =
                    fmt::format("could not keep the download: {}", std::strerror(w.error()));
                return false;
            }
            written += chunk.size();
            // Called only once the chunk is written, so the progress shown never runs ahead of the
            // file. An empty callback is allowed.
            if (on_chunk) on_chunk(chunk.size(), total);
            return true;
        });
    // The noted reasons are looked at before `res`, so that a transfer stopped by a callback is
    // reported with its specific text and not the transport's.
    if (status != 0 && !platform::http::is_success(status)) {
        return std::unexpected(
            fmt::format("`Download request failed with status: {}`", status_text(status)));
    }
    if (too_large) return std::unexpected(download_too_large_text(max));
    if (write_error) return std::unexpected(*write_error);
    if (!res) return std::unexpected(res.error().message);
    // mmap refuses a length of zero, so an empty download stays unmapped and bytes() gives an
    // empty view.
    if (written > 0) {
        void* map = ::mmap(nullptr, written, PROT_READ, MAP_PRIVATE, file.fd_, 0);
        if (map == MAP_FAILED) {
            return std::unexpected(
                fmt::format("could not read the download back: {}", std::strerror(errno)));
        }
        // Set only after the mapping succeeded, since reset() would otherwise try to unmap
        // MAP_FAILED.
        file.map_ = map;
        file.size_ = static_cast<size_t>(written);
    }
    return file;
}

std::expected<void, std::string> Updater::verify(const AvailableUpdate& update,
                                                 std::string_view file) const {
    auto sig = decode_signature(update.signature);
    KESTROVA_FORWARD_ERROR(sig);
    // Qualified because the plain name would find this member function. The trusted comment is
    // consulted only after this has passed.
    if (auto ok = updater::verify(key_, *sig, file); !ok) return ok;
    // A comment that names no version is accepted. One that names a version must parse and equal
    // the announced one, so a feed cannot pass off a signed file of one version as another.
    if (auto signed_for = signed_version(sig->trusted_comment)) {
        auto v = parse_version(*signed_for);
        if (!v || !(*v == update.parsed_version)) {
            return std::unexpected(fmt::format(
                "The update was signed for version {} but the update endpoint announced version "
                "{}. The endpoint response may have been tampered with to force installing a "
                "different release.",
                *signed_for, update.version));
        }
    }
    return {};
}

std::expected<void, std::string> Updater::download_and_install(
    const AvailableUpdate& update, const OnChunk& on_chunk, const std::filesystem::path& appimage,
    const InstallOptions& install) const {
    // `file` has to live until the installation returns, as bytes() points into its mapping.
    auto file = download(update, on_chunk);
    KESTROVA_FORWARD_ERROR(file);
    if (auto ok = verify(update, file->bytes()); !ok) return ok;
    return install_appimage(appimage, file->bytes(), install);
}

}  // namespace kestrova::desktop::updater
