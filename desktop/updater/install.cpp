#include "desktop/updater/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/os/env.h"
#include "platform/os/os.h"
#include "platform/result/result.h"

namespace kestrova_desktop_lib::updater {
namespace fs = std::filesystem;
namespace {

constexpr size_t kBlock = 512;

[[nodiscard]] std::expected<std::string, std::string> gunzip(std::string_view in) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        return std::unexpected("could not start gzip decoding");
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char buf[64 * 1024];
    int rc = Z_OK;
    while (true) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
        if (rc == Z_STREAM_END) {
            // A file may hold several gzip members one after the other.
            if (z.avail_in == 0) break;
            inflateReset(&z);
            continue;
        }
        if (rc != Z_OK) break;
    }
    std::string msg = z.msg ? z.msg : "";
    inflateEnd(&z);
    if (rc != Z_STREAM_END) {
        return std::unexpected("invalid gzip data" + (msg.empty() ? std::string() : ": " + msg));
    }
    return out;
}

std::string field(const char* p, size_t n) {
    size_t len = 0;
    while (len < n && p[len] != '\0') ++len;
    return std::string(p, len);
}

std::optional<uint64_t> octal(const char* p, size_t n) {
    if (static_cast<unsigned char>(p[0]) & 0x80) {
        // Base-256 for sizes beyond the octal field.
        uint64_t v = static_cast<unsigned char>(p[0]) & 0x7f;
        for (size_t i = 1; i < n; ++i) {
            if (v >> 55) return std::nullopt;
            v = (v << 8) | static_cast<unsigned char>(p[i]);
        }
        return v;
    }
    uint64_t v = 0;
    size_t i = 0;
    while (i < n && p[i] == ' ') ++i;
    bool any = false;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
        if (v >> 60) return std::nullopt;
        v = v * 8 + static_cast<uint64_t>(p[i] - '0');
        any = true;
    }
    for (; i < n; ++i)
        if (p[i] != ' ' && p[i] != '\0') return std::nullopt;
    if (!any) return std::nullopt;
    return v;
}

bool checksum_ok(const char* h) {
    auto stored = octal(h + 148, 8);
    if (!stored) return false;
    uint64_t sum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    }
    return sum == *stored;
}

// The "path" record of a pax extended header, if any.
std::optional<std::string> pax_path(std::string_view data) {
    while (!data.empty()) {
        const size_t sp = data.find(' ');
        if (sp == std::string_view::npos) return std::nullopt;
        size_t len = 0;
        for (size_t i = 0; i < sp; ++i) {
            if (data[i] < '0' || data[i] > '9') return std::nullopt;
            len = len * 10 + static_cast<size_t>(data[i] - '0');
        }
        if (len <= sp + 1 || len > data.size()) return std::nullopt;
        std::string_view rec = data.substr(sp + 1, len - sp - 1);
        if (!rec.empty() && rec.back() == '\n') rec.remove_suffix(1);
        if (rec.starts_with("path=")) return std::string(rec.substr(5));
        data.remove_prefix(len);
    }
    return std::nullopt;
}

bool all_zero(const char* p) {
    for (size_t i = 0; i < kBlock; ++i)
        if (p[i] != 0) return false;
    return true;
}

bool has_appimage_extension(const std::string& name) {
    return fs::path(name).extension() == ".AppImage";
}

std::string errno_text(std::string_view what, const fs::path& p, int err) {
    return fmt::format("{} {}: {}", what, p.string(), std::strerror(err));
}

bool same_device(const fs::path& dir, dev_t dev) {
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev;
}

void sync_dir(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// The new image in a temporary file beside the AppImage, synced and with the old mode.
[[nodiscard]] std::expected<fs::path, std::string> write_beside(const fs::path& appimage,
                                                                std::string_view image, mode_t mode,
                                                                const InstallOptions& options) {
    const fs::path dir = appimage.has_parent_path() ? appimage.parent_path() : fs::path(".");
    std::string templ = (dir / ("." + appimage.filename().string() + ".update-XXXXXX")).string();
    const int fd = ::mkstemp(templ.data());
    if (fd < 0)
        return std::unexpected(errno_text("could not create a file beside", appimage, errno));
    const fs::path temp(templ);
    auto fail = [&](std::string_view what) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(errno_text(what, temp, err));
    };
    if (!kestrova_platform::os::write_all(fd, image))
        return fail("could not write the new AppImage to");
    if (options.hook) options.hook(InstallStep::TempWritten);
    if (::fchmod(fd, mode & 07777) != 0) return fail("could not set the mode of");
    if (::fsync(fd) != 0) return fail("could not sync");
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(errno_text("could not write the new AppImage to", temp, err));
    }
    if (options.hook) options.hook(InstallStep::TempSynced);
    return temp;
}

}  // namespace

bool is_gzip(std::string_view bytes) {
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
           static_cast<unsigned char>(bytes[1]) == 0x8B;
}

std::expected<std::optional<std::string>, std::string> appimage_from_targz(std::string_view bytes) {
    auto tar = gunzip(bytes);
    KESTROVA_FORWARD_ERROR(tar);
    const std::string& t = *tar;
    size_t pos = 0;
    std::optional<std::string> long_name;
    while (pos + kBlock <= t.size()) {
        const char* h = t.data() + pos;
        if (all_zero(h)) break;
        if (!checksum_ok(h)) return std::unexpected("invalid tar archive: bad header checksum");
        auto size = octal(h + 124, 12);
        if (!size) return std::unexpected("invalid tar archive: bad entry size");
        const char type = h[156];
        const size_t data_at = pos + kBlock;
        if (*size > t.size() - data_at)
            return std::unexpected("invalid tar archive: truncated entry");
        const std::string_view data(t.data() + data_at, *size);
        pos = data_at + (*size + kBlock - 1) / kBlock * kBlock;

        if (type == 'L') {  // GNU long name of the next entry
            long_name = field(data.data(), data.size());
            continue;
        }
        if (type == 'x') {  // pax header of the next entry
            if (auto p = pax_path(data)) long_name = std::move(p);
            continue;
        }
        if (type == 'g' || type == 'K') continue;
        std::string name;
        if (long_name) {
            name = std::move(*long_name);
            long_name.reset();
        } else {
            name = field(h, 100);
            const std::string prefix = field(h + 345, 155);
            if (std::string_view(h + 257, 5) == "ustar" && !prefix.empty())
                name = prefix + "/" + name;
        }
        const bool regular = type == '0' || type == '\0' || type == '7';
        if (regular && has_appimage_extension(name)) return std::string(data);
    }
    return std::optional<std::string>{};
}

std::vector<fs::path> default_aside_candidates(const fs::path& appimage) {
    std::vector<fs::path> out;
    {
        kestrova_platform::os::env::Guard env;
        const auto tmpdir = env.get("TMPDIR");
        out.emplace_back(tmpdir && !tmpdir->empty() ? *tmpdir : "/tmp");
        if (auto cache = env.get("XDG_CACHE_HOME");
            cache && !cache->empty() && cache->front() == '/') {
            out.emplace_back(*cache);
        } else if (auto home = env.get("HOME"); home && !home->empty()) {
            out.push_back(fs::path(*home) / ".cache");
        }
    }
    out.push_back(appimage.has_parent_path() ? appimage.parent_path() : fs::path("."));
    return out;
}

std::expected<void, std::string> install_appimage(const fs::path& appimage,
                                                  std::string_view download,
                                                  const InstallOptions& options) {
    struct stat st {};
    if (::stat(appimage.c_str(), &st) != 0) {
        return std::unexpected(errno_text("could not read the AppImage", appimage, errno));
    }

    // The folder that keeps the old file while the new one goes in place.
    const auto candidates = options.aside_candidates.empty() ? default_aside_candidates(appimage)
                                                             : options.aside_candidates;
    std::optional<fs::path> aside_dir;
    for (const auto& c : candidates) {
        if (!same_device(c, st.st_dev)) continue;
        std::string templ = (c / "kestrova-update-XXXXXX").string();
        if (::mkdtemp(templ.data()) != nullptr) {
            aside_dir = fs::path(templ);
            break;
        }
    }
    if (!aside_dir)
        return std::unexpected("temp directory is not on the same mount point as the AppImage");
    auto drop_aside_dir = [&] { ::rmdir(aside_dir->c_str()); };

    std::string extracted;
    std::string_view image = download;
    if (is_gzip(download)) {
        auto entry = appimage_from_targz(download);
        if (!entry) {
            drop_aside_dir();
            return std::unexpected(entry.error());
        }
        if (!*entry) {
            drop_aside_dir();
            return std::unexpected("binary for the current target not found in the archive");
        }
        extracted = std::move(**entry);
        image = extracted;
    }

    auto temp = write_beside(appimage, image, st.st_mode, options);
    if (!temp) {
        drop_aside_dir();
        return std::unexpected(temp.error());
    }

    // The old file stays whole at its path until the rename below replaces it in one step; the
    // copy kept aside is a second name for it. Where hard links are refused it is moved instead,
    // and moved back should the new image fail to go in place.
    const fs::path aside = *aside_dir / "current_app.AppImage";
    bool moved = false;
    if (::link(appimage.c_str(), aside.c_str()) != 0) {
        if (::rename(appimage.c_str(), aside.c_str()) != 0) {
            const int err = errno;
            ::unlink(temp->c_str());
            drop_aside_dir();
            return std::unexpected(errno_text("could not move aside", appimage, err));
        }
        moved = true;
    }
    if (options.hook) options.hook(InstallStep::MovedAside);

    if (::rename(temp->c_str(), appimage.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp->c_str());
        if (moved)
            (void)::rename(aside.c_str(), appimage.c_str());
        else
            ::unlink(aside.c_str());
        drop_aside_dir();
        return std::unexpected(errno_text("could not put the new AppImage at", appimage, err));
    }
    sync_dir(appimage.has_parent_path() ? appimage.parent_path() : fs::path("."));
    if (options.hook) options.hook(InstallStep::Replaced);

    ::unlink(aside.c_str());
    drop_aside_dir();
    if (options.hook) options.hook(InstallStep::Done);
    return {};
}

}  // namespace kestrova_desktop_lib::updater
