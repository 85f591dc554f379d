/*
 * Replaces an installed AppImage with a download, either a bare image or a gzip-compressed tar
 * archive. install_appimage picks a folder on the same file system, has write_beside fill and sync
 * a temporary file next to the AppImage, keeps the old file under a second name and renames the
 * new one into place. For an archive, inflate_appimage passes inflated blocks through TarScan,
 * whose sink writes to the open descriptor. remove_update_leftovers later finds what an
 * interrupted install left by its file names, so the name patterns in both places must agree.
 */
#include "desktop/updater/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/http.h"
#include "platform/os.h"
#include "platform/result.h"

namespace kestrova::desktop::updater {
namespace fs = std::filesystem;
namespace {

constexpr size_t kBlock = 512;

// Tar text fields end at a NUL only when they are shorter than their width, so the scan is bounded
// by n.
std::string field(const char* p, size_t n) {
    size_t len = 0;
    while (len < n && p[len] != '\0') ++len;
    return std::string(p, len);
}

// Reads a numeric header field: "00000001750" followed by a NUL gives 1000. A malformed field, or
// one too large for the result, gives no value.
std::optional<uint64_t> octal(const char* p, size_t n) {
    if (static_cast<unsigned char>(p[0]) & 0x80) {
        // Base-256 for sizes beyond the octal field.
        uint64_t v = static_cast<unsigned char>(p[0]) & 0x7f;
        for (size_t i = 1; i < n; ++i) {
            // Checked before the shift, so no high bits are lost; a number that needs more than 63
            // bits is refused.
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
    // Only spaces and NULs may follow the digits.
    for (; i < n; ++i)
        if (p[i] != ' ' && p[i] != '\0') return std::nullopt;
    // A blank field is an error, not a zero.
    if (!any) return std::nullopt;
    return v;
}

// The sum covers the whole header block as unsigned bytes, with the eight bytes of the checksum
// field itself counted as spaces, as the tar format lays down.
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
        // The length counts the whole record, its own digits included. It must reach past the
        // space and stay inside the data, which also means that each round removes something and
        // the loop ends.
        if (len <= sp + 1 || len > data.size()) return std::nullopt;
        // For "23 path=dir/a.AppImage" and its newline, sp is 2 and the record is the 20
        // characters after the space; without the newline and "path=", 14 characters of name
        // remain.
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

// The comparison is case-sensitive, and a file called just ".AppImage" does not count, because
// std::filesystem sees no extension in such a name.
bool has_appimage_extension(const std::string& name) {
    return fs::path(name).extension() == ".AppImage";
}

// Takes the error number as an argument, because cleanup calls made before the text is built could
// change errno.
std::string errno_text(std::string_view what, const fs::path& p, int err) {
    return fmt::format("{} {}: {}", what, p.string(), std::strerror(err));
}

// Renames and hard links work only within one file system, so a folder elsewhere, or one that
// cannot be examined, is of no use for keeping the old file.
bool same_device(const fs::path& dir, dev_t dev) {
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev;
}

// Syncing the folder makes the rename itself durable. It is best effort: the new image is already
// in place by then, so a failure is not reported.
void sync_dir(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Writes the new image into `fd`; the error text is the caller's to give as it stands.
using Filler = std::function<std::expected<void, std::string>(int fd, const fs::path& temp)>;

// The new image in a temporary file beside the AppImage, synced and with the old mode.
[[nodiscard]] std::expected<fs::path, std::string> write_beside(const fs::path& appimage,
                                                                const Filler& fill, mode_t mode,
                                                                const InstallOptions& options) {
    // A bare file name has no parent path, so the current folder stands in for it.
    const fs::path dir = appimage.has_parent_path() ? appimage.parent_path() : fs::path(".");
    // For "/opt/k.AppImage" this gives "/opt/.k.AppImage.update-XXXXXX", and mkstemp overwrites
    // the six X in the string. The same folder means the final rename stays on one file system.
    std::string templ = (dir / ("." + appimage.filename().string() + ".update-XXXXXX")).string();
    const int fd = ::mkstemp(templ.data());
    if (fd < 0)
        return std::unexpected(errno_text("could not create a file beside", appimage, errno));
    const fs::path temp(templ);
    auto fail = [&](std::string_view what) {
        // Saved first, because close and unlink may overwrite errno.
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(errno_text(what, temp, err));
    };
    if (auto filled = fill(fd, temp); !filled) {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(filled.error());
    }
    if (options.hook) options.hook(InstallStep::TempWritten);
    // mkstemp creates the file readable and writable by its owner only, so the old permissions,
    // execute bits included, have to be copied. The mask drops the file type bits that stat
    // reports.
    if (::fchmod(fd, mode & 07777) != 0) return fail("could not set the mode of");
    // The data must be on disk before the rename makes this file the AppImage; otherwise a crash
    // could leave a truncated image at its path.
    if (::fsync(fd) != 0) return fail("could not sync");
    // close can still report a failed write. The descriptor must not be closed a second time, so
    // this branch does its own cleanup instead of calling fail.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(errno_text("could not write the new AppImage to", temp, err));
    }
    if (options.hook) options.hook(InstallStep::TempSynced);
    return temp;
}

// Reads a tar stream as it is inflated, block by block, and writes the data of its first regular
// entry whose name ends in ".AppImage" to a file; nothing else of the archive is kept, so what is
// held in memory stays small whatever the archive's size.
class TarScan {
  public:
    using Sink = std::function<bool(std::string_view)>;
    explicit TarScan(Sink sink) : sink_(std::move(sink)) {}

    // False once the archive proved invalid (error()) or the image failed to be written.
    bool feed(std::string_view in) {
        // The input may be cut anywhere, so the position is kept in the members: entry data first,
        // then its padding, then the next header. Each round uses up at least one byte, or ends
        // the scan.
        while (!in.empty() && !error_ && !ended_) {
            if (data_left_ > 0) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(data_left_, in.size()));
                take_data(in.substr(0, n));
                data_left_ -= n;
                in.remove_prefix(n);
                if (data_left_ == 0) end_entry();
                continue;
            }
            if (pad_left_ > 0) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(pad_left_, in.size()));
                pad_left_ -= n;
                in.remove_prefix(n);
                continue;
            }
            // A header split across two calls is gathered in header_: if 300 bytes arrive now, the
            // next call supplies the other 212.
            const size_t n = std::min(kBlock - header_len_, in.size());
            std::memcpy(header_ + header_len_, in.data(), n);
            header_len_ += n;
            in.remove_prefix(n);
            if (header_len_ == kBlock) {
                header_len_ = 0;
                read_header();
            }
        }
        return !error_;
    }
    // The stream ended: an entry cut short is an error.
    void finish() {
        // Only missing entry data counts as truncation; an archive that stops without its closing
        // zero block is accepted.
        if (!error_ && !ended_ && data_left_ > 0) error_ = "invalid tar archive: truncated entry";
    }
    // found_ is set as soon as the header is read, so the image is complete only when none of its
    // data is outstanding.
    bool found() const { return found_ && data_left_ == 0; }
    bool done() const { return ended_ || (found_ && data_left_ == 0); }
    const std::optional<std::string>& error() const { return error_; }
    // Refuses entries announced larger than this before any of their data arrives.
    void set_max_entry(uint64_t max) { max_entry_ = max; }
    // An entry was announced larger than the maximum.
    bool too_large() const { return too_large_; }

  private:
    // What an entry's data is for.
    enum class Use { Skip, Meta, Image };
    // Long names and pax records beyond this are of no use for recognising an entry.
    static constexpr size_t kMaxMeta = 64 * 1024;

    // Decides from one complete header what the following data is for, and sets the counters that
    // feed works down.
    void read_header() {
        const char* h = header_;
        // A block of zeros marks the end of the archive; the first one is enough here, and
        // whatever follows is ignored.
        if (all_zero(h)) {
            ended_ = true;
            return;
        }
        if (!checksum_ok(h)) {
            error_ = "invalid tar archive: bad header checksum";
            return;
        }
        auto size = octal(h + 124, 12);
        if (!size) {
            error_ = "invalid tar archive: bad entry size";
            return;
        }
        // Tested before data_left_ is set, so an oversized entry of whatever type is refused
        // without reading its data.
        if (*size > max_entry_) {
            too_large_ = true;
            error_ = "an entry is too large";
            return;
        }
        type_ = h[156];
        data_left_ = *size;
        // Data is padded to whole blocks: a size of 1000 leaves 488 in the last block, so 24 bytes
        // follow. The outer remainder turns 512 into 0 for sizes that fit exactly.
        pad_left_ = (kBlock - *size % kBlock) % kBlock;
        meta_.clear();
        use_ = Use::Skip;
        // These two types carry a name for the entry that comes after them, so their data is
        // collected. Types 'g' and 'K' are skipped without using up a name already waiting.
        if (type_ == 'L' || type_ == 'x') {
            use_ = Use::Meta;
        } else if (type_ != 'g' && type_ != 'K') {
            std::string name;
            // A collected name replaces the header's own, which has room for only 100 characters.
            // It is cleared after one use so that it cannot stick to a later entry.
            if (long_name_) {
                name = std::move(*long_name_);
                long_name_.reset();
            } else {
                name = field(h, 100);
                const std::string prefix = field(h + 345, 155);
                // Only ustar headers define the prefix field; in other formats those bytes may
                // mean something else.
                if (std::string_view(h + 257, 5) == "ustar" && !prefix.empty())
                    name = prefix + "/" + name;
            }
            const bool regular = type_ == '0' || type_ == '\0' || type_ == '7';
            if (regular && has_appimage_extension(name)) {
                use_ = Use::Image;
                found_ = true;
            }
        }
        // An empty entry never reaches the data branch of feed, so it has to be closed here.
        if (data_left_ == 0) end_entry();
    }

    void take_data(std::string_view d) {
        if (use_ == Use::Meta) {
            // Keeps the first 64 KiB and drops the rest, so a huge metadata entry cannot fill
            // memory.
            if (meta_.size() < kMaxMeta) meta_.append(d.substr(0, kMaxMeta - meta_.size()));
        } else if (use_ == Use::Image) {
            // An empty text is still a set error and stops feed; the real reason is in the sink
            // owner's write_error.
            if (!sink_(d)) error_ = "";
        }
    }

    void end_entry() {
        if (use_ == Use::Meta) {
            if (type_ == 'L') {
                // The stored name ends with a NUL, which field cuts off.
                long_name_ = field(meta_.data(), meta_.size());
            } else if (auto p = pax_path(meta_)) {
                // Records without a path leave a name from an earlier 'L' entry in place.
                long_name_ = std::move(p);
            }
        }
        if (use_ == Use::Image) ended_ = true;  // the first image is the one
        use_ = Use::Skip;
    }

    Sink sink_;
    char header_[kBlock] = {};
    size_t header_len_ = 0;
    char type_ = 0;
    uint64_t data_left_ = 0;
    // Padding bytes still to skip after the current entry's data.
    uint64_t pad_left_ = 0;
    uint64_t max_entry_ = UINT64_MAX;
    Use use_ = Use::Skip;
    std::string meta_;
    // Name for the next ordinary entry, set by end_entry and taken by read_header.
    std::optional<std::string> long_name_;
    bool found_ = false;
    bool ended_ = false;
    bool too_large_ = false;
    // Having a value means failure, even when the text is empty.
    std::optional<std::string> error_;
};

}  // namespace

std::string inflated_too_large_text(uint64_t max) {
    return fmt::format("the update archive inflates to more than {}",
                       platform::http::size_text(max));
}

// Returns true when an image was written to out_fd, and false for a valid archive without one. On
// an error out_fd may already hold part of the image, so the caller has to discard the file.
std::expected<bool, std::string> inflate_appimage(std::string_view gz, int out_fd,
                                                  uint64_t max_inflated) {
    z_stream z{};
    // Adding 16 to the window bits tells zlib to expect a gzip header and trailer.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        return std::unexpected("could not start gzip decoding");
    // Frees zlib's state on each way out below; it is declared only after the initialisation
    // succeeded.
    struct End {
        z_stream& z;
        ~End() { inflateEnd(&z); }
    } end{z};
    std::optional<std::string> write_error;
    TarScan scan([&](std::string_view d) {
        auto w = platform::os::write_all(out_fd, d);
        if (w) return true;
        write_error = fmt::format("could not write the new AppImage: {}", std::strerror(w.error()));
        return false;
    });
    scan.set_max_entry(max_inflated);
    uint64_t inflated = 0;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    // avail_in is a 32-bit count, so input of 4 GiB or more is handed over in pieces; fed_in
    // records how much zlib has been given.
    z.avail_in = static_cast<uInt>(std::min<size_t>(gz.size(), UINT32_MAX));
    size_t fed_in = z.avail_in;
    std::unique_ptr<char[]> buf(new char[64 * 1024]);
    constexpr size_t kBuf = 64 * 1024;
    int rc = Z_OK;
    while (true) {
        if (z.avail_in == 0 && fed_in < gz.size()) {
            const size_t n = std::min<size_t>(gz.size() - fed_in, UINT32_MAX);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data() + fed_in));
            z.avail_in = static_cast<uInt>(n);
            fed_in += n;
        }
        z.next_out = reinterpret_cast<Bytef*>(buf.get());
        z.avail_out = kBuf;
        rc = inflate(&z, Z_NO_FLUSH);
        const size_t got = kBuf - z.avail_out;
        // The whole stream counts, also what follows the image: a small archive must not
        // inflate without end, whatever part of it the image is.
        if (got > max_inflated - inflated)
            return std::unexpected(inflated_too_large_text(max_inflated));
        // inflated never exceeds max_inflated, so the subtraction in the check above cannot wrap
        // around.
        inflated += got;
        // Once the image is complete the scan gets no more data, but inflating goes on to the end,
        // so that zlib still verifies the checksum and the size limit covers the rest.
        if (!scan.done() && !scan.feed(std::string_view(buf.get(), got))) {
            if (scan.too_large()) return std::unexpected(inflated_too_large_text(max_inflated));
            if (write_error) return std::unexpected(*write_error);
            return std::unexpected(*scan.error());
        }
        if (rc == Z_STREAM_END) {
            // A file may hold several gzip members one after the other.
            if (z.avail_in == 0 && fed_in == gz.size()) break;
            // The reset keeps next_in and avail_in, so decoding continues with the bytes right
            // after the finished member.
            inflateReset(&z);
            continue;
        }
        // Truncated input ends here too: with nothing left to read, zlib can make no progress and
        // returns Z_BUF_ERROR.
        if (rc != Z_OK) break;
    }
    if (rc != Z_STREAM_END) {
        const std::string msg = z.msg ? z.msg : "";
        return std::unexpected("invalid gzip data" + (msg.empty() ? std::string() : ": " + msg));
    }
    scan.finish();
    if (scan.error()) return std::unexpected(*scan.error());
    return scan.found();
}

// Looks only at the two signature bytes of gzip; anything else, including a download shorter than
// that, is taken for a bare image.
bool is_gzip(std::string_view bytes) {
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
           static_cast<unsigned char>(bytes[1]) == 0x8B;
}

// Lists places for the old copy in order of preference. install_appimage takes the first one on
// the AppImage's file system, so the AppImage's own folder comes last as the fallback. A relative
// XDG_CACHE_HOME is passed over in favour of .cache under HOME.
std::vector<fs::path> default_aside_candidates(const fs::path& appimage) {
    std::vector<fs::path> out;
    {
        platform::os::Guard env;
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

namespace {

// The names the install gives its temporary things: a fixed start and mkstemp's six characters.
bool is_ours(std::string_view name, std::string_view start) {
    // The length must match exactly, so a name that merely begins the same way is left alone.
    if (name.size() != start.size() + 6 || !name.starts_with(start)) return false;
    for (char c : name.substr(start.size())) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// The age limit protects the files of an install still under way, and the owner check those of
// other users. A modification time in the future counts as too young.
bool old_and_mine(const struct stat& st, std::chrono::seconds min_age) {
    const auto now = std::chrono::system_clock::now();
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return st.st_uid == ::geteuid() && now - mtime >= min_age;
}

// Each entry of the folder open at `dir_fd` whose name `pick` accepts, with its lstat.
template <class Pick, class Act>
void each_entry(int dir_fd, Pick pick, Act act) {
    // closedir also closes the descriptor it was given, so the listing runs on a duplicate and
    // dir_fd stays open for fstatat and the callbacks.
    const int dup = ::dup(dir_fd);
    if (dup < 0) return;
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
        ::close(dup);
        return;
    }
    // Names are collected before anything is acted on, because act may delete entries and that
    // could disturb a listing in progress.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        if (pick(std::string_view(e->d_name))) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const auto& name : names) {
        struct stat st {};
        // An entry that has vanished since the listing is skipped.
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        act(name, st);
    }
}

}  // namespace

// Cleans up after installs that were interrupted, and returns only the paths really removed.
// Folders that cannot be opened and entries that cannot be deleted are passed over silently.
std::vector<fs::path> remove_update_leftovers(const fs::path& appimage,
                                              const std::vector<fs::path>& aside_candidates,
                                              std::chrono::seconds min_age) {
    std::vector<fs::path> removed;
    const fs::path dir = appimage.has_parent_path() ? appimage.parent_path() : fs::path(".");
    // Must match the name that write_beside builds.
    const std::string beside = "." + appimage.filename().string() + ".update-";
    if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        each_entry(
            fd, [&](std::string_view n) { return is_ours(n, beside); },
            [&](const std::string& name, const struct stat& st) {
                if (!S_ISREG(st.st_mode) || !old_and_mine(st, min_age)) return;
                if (::unlinkat(fd, name.c_str(), 0) == 0) removed.push_back(dir / name);
            });
        ::close(fd);
    }
    for (const auto& c : aside_candidates) {
        const int fd = ::open(c.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        each_entry(
            fd, [](std::string_view n) { return is_ours(n, "kestrova-update-"); },
            [&](const std::string& name, const struct stat& st) {
                if (!S_ISDIR(st.st_mode) || !old_and_mine(st, min_age)) return;
                // Opened without following a link put in its place since the look above.
                const int sub =
                    ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0) return;
                struct stat held {};
                if (::fstat(sub, &held) != 0 || held.st_ino != st.st_ino ||
                    held.st_dev != st.st_dev) {
                    ::close(sub);
                    return;
                }
                // The folder holds at most the copy kept aside; only our own file goes.
                each_entry(
                    sub, [](std::string_view n) { return n == "current_app.AppImage"; },
                    [&](const std::string& inner, const struct stat& ist) {
                        if (!S_ISDIR(ist.st_mode) && ist.st_uid == ::geteuid()) {
                            ::unlinkat(sub, inner.c_str(), 0);
                        }
                    });
                ::close(sub);
                // Removing a directory works only when it is empty, so a folder that holds
                // anything else stays and is not reported.
                if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0) removed.push_back(c / name);
            });
        ::close(fd);
    }
    return removed;
}

// On failure the temporary file and folder are removed, and an old file that was moved away is
// renamed back. The hook is called after each stage, with the files in the state that its step
// names.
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
        // Checked before the folder is made, so nothing is left behind on another file system.
        if (!same_device(c, st.st_dev)) continue;
        std::string templ = (c / "kestrova-update-XXXXXX").string();
        if (::mkdtemp(templ.data()) != nullptr) {
            aside_dir = fs::path(templ);
            break;
        }
    }
    if (!aside_dir)
        return std::unexpected("temp directory is not on the same mount point as the AppImage");
    // rmdir removes only an empty folder, so the copy kept inside has to be unlinked or moved out
    // first.
    auto drop_aside_dir = [&] { ::rmdir(aside_dir->c_str()); };

    // A bare image is copied as it stands; an archive is inflated straight into the file.
    const Filler fill = [&](int fd, const fs::path& temp) -> std::expected<void, std::string> {
        if (!is_gzip(download)) {
            auto w = platform::os::write_all(fd, download);
            if (w) return {};
            return std::unexpected(
                errno_text("could not write the new AppImage to", temp, w.error()));
        }
        auto found = inflate_appimage(download, fd, options.max_inflated);
        KESTROVA_FORWARD_ERROR(found);
        // Without this check an archive lacking an image would put an empty file in place of the
        // AppImage.
        if (!*found)
            return std::unexpected("binary for the current target not found in the archive");
        return {};
    };
    // All slow and failure-prone writing happens here, before the installed file is touched.
    auto temp = write_beside(appimage, fill, st.st_mode, options);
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
        // Records which way the old file was kept, since undoing differs: a moved file must go
        // back, while a second name is just deleted.
        moved = true;
    }
    if (options.hook) options.hook(InstallStep::MovedAside);

    if (::rename(temp->c_str(), appimage.c_str()) != 0) {
        // Saved before the cleanup below, which may change errno.
        const int err = errno;
        ::unlink(temp->c_str());
        if (moved)
            (void)::rename(aside.c_str(), appimage.c_str());
        else
            ::unlink(aside.c_str());
        drop_aside_dir();
        return std::unexpected(errno_text("could not put the new AppImage at", appimage, err));
    }
    // From here on the new image is in place, so nothing below reports a failure.
    sync_dir(appimage.has_parent_path() ? appimage.parent_path() : fs::path("."));
    if (options.hook) options.hook(InstallStep::Replaced);

    ::unlink(aside.c_str());
    drop_aside_dir();
    if (options.hook) options.hook(InstallStep::Done);
    return {};
}

}  // namespace kestrova::desktop::updater
