#pragma once

// The updater: asks the update feed for a newer release, downloads it with a progress callback,
// verifies its minisign signature and installs it in place of the running AppImage.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/updater/feed.h"
#include "desktop/updater/install.h"
#include "desktop/updater/minisign.h"
#include "desktop/updater/version.h"

namespace kestrova::desktop::updater {

// The updater section of the application configuration.
struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;  // base64 of a minisign public key file
};

// Reads {"endpoints": [...], "pubkey": "..."}; every endpoint must be an HTTPS address.
[[nodiscard]] std::expected<UpdaterConfig, std::string> read_config(const nlohmann::json& section);

// The largest update download taken.
inline constexpr uint64_t kMaxDownload = uint64_t{2} << 30;

// How the updater talks to the network. Only tests change these.
struct Transport {
    std::chrono::milliseconds connect_timeout{30000};
    // A download (or feed request) slower than low_speed_limit bytes/s for low_speed_time ends
    // with an error instead of hanging for ever.
    long low_speed_limit = 1024;
    std::chrono::seconds low_speed_time{60};
    // Trusted authorities; empty: those named by SSL_CERT_FILE and SSL_CERT_DIR (set once at
    // start-up), else the library's own.
    std::string ca_file;
    std::string ca_dir;
    bool no_proxy = false;
    // The largest download taken; a longer one (or one announced longer) fails naming it.
    uint64_t max_download = kMaxDownload;
    // Where the download's temporary file is made; empty: $TMPDIR, else /tmp.
    std::filesystem::path download_dir;
};

// The authorities named by SSL_CERT_FILE and SSL_CERT_DIR, read (not set) from the environment.
Transport transport_from_environment();

// A newer release found by a check; carries everything its download needs.
struct AvailableUpdate {
    std::string version;          // without a leading "v"
    std::string current_version;  // the running version
    std::optional<std::string> notes;
    std::optional<DateTime> date;
    std::string download_url;
    std::string signature;  // base64 of the .minisig file
    std::string platform_key;
    Version parsed_version;
};

// The reply of update_check: {"version", "currentVersion", "notes", "date"} in this order.
nlohmann::ordered_json update_info(const AvailableUpdate& update);

// Called for every chunk of the download: its length and the announced total, if any.
using OnChunk = std::function<void(size_t chunk, std::optional<uint64_t> total)>;

// A downloaded file, kept in a temporary file that has no name (nothing is left behind whatever
// ends the program) and mapped for reading, so that it is never held whole in memory.
class Download {
  public:
    Download() = default;
    Download(Download&& o) noexcept;
    Download& operator=(Download&& o) noexcept;
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;
    ~Download();

    std::string_view bytes() const { return {static_cast<const char*>(map_), size_}; }
    size_t size() const { return size_; }

  private:
    friend class Updater;
    void reset();
    int fd_ = -1;
    void* map_ = nullptr;
    size_t size_ = 0;
};

class Updater {
  public:
    // Fails with "Updater does not have any endpoints set." without an endpoint, and with the
    // reason when the key or the running version cannot be read.
    [[nodiscard]] static std::expected<Updater, std::string> build(
        UpdaterConfig config, std::string current_version,
        Transport transport = transport_from_environment());

    const std::string& current_version() const { return current_text_; }

    // No update (nullopt) when the feed answers 204 or offers nothing newer.
    [[nodiscard]] std::expected<std::optional<AvailableUpdate>, std::string> check() const;

    // The whole file, written to a temporary file as it arrives; past the transport's
    // max_download it fails with "the update download is larger than 2 GiB".
    [[nodiscard]] std::expected<Download, std::string> download(const AvailableUpdate& update,
                                                                const OnChunk& on_chunk) const;
    // The signature over the file, and the version named in its trusted comment.
    [[nodiscard]] std::expected<void, std::string> verify(const AvailableUpdate& update,
                                                          std::string_view file) const;
    [[nodiscard]] std::expected<void, std::string> download_and_install(
        const AvailableUpdate& update, const OnChunk& on_chunk,
        const std::filesystem::path& appimage, const InstallOptions& install = {}) const;

  private:
    Updater() = default;
    UpdaterConfig config_;
    PublicKey key_;
    std::string current_text_;
    Version current_;
    Transport transport_;
};

// The "Download request failed" status text: "404 Not Found".
std::string status_text(long status);

}  // namespace kestrova::desktop::updater
