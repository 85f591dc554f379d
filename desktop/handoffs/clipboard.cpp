/*
 * Reads a picture from the X11 clipboard and offers one to other programs. Reading opens a
 * short-lived connection, asks the owner which formats it has, fetches PNG or else JPEG, and
 * shrinks the decoded pixels. Writing re-encodes the picture as PNG and hands it to one
 * process-wide Owner, whose thread has its own connection and serves requests while the program
 * runs. The handover goes through a mutex-guarded slot, a wake-up pipe and a promise that reports
 * whether ownership was won. Both directions handle INCR, the X convention for data sent in
 * pieces.
 */
#include "desktop/handoffs/clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/result.h"

namespace kestrova::desktop {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long one answer of another program may take; a silent owner gives "no picture".
constexpr auto kReplyWait = 2s;
// The most a clipboard transfer may bring (a 100-megapixel PNG fits well within it).
constexpr size_t kMaxTransfer = size_t{1} << 30;
// Pictures larger than this are sent in INCR steps of this size.
constexpr size_t kChunk = size_t{1} << 18;

// X errors on our own connections (a requestor that vanished mid-transfer) are expected and
// ignored; errors on other connections (the toolkit's) go to the handler that was there before.
std::mutex g_displays_lock;
std::vector<Display*> g_displays;
XErrorHandler g_previous = nullptr;

// The lock is released before the earlier handler is called, so code from elsewhere does not run
// under it.
int on_x_error(Display* d, XErrorEvent* e) {
    {
        std::lock_guard lock(g_displays_lock);
        if (std::find(g_displays.begin(), g_displays.end(), d) != g_displays.end()) return 0;
    }
    return g_previous != nullptr ? g_previous(d, e) : 0;
}

[[nodiscard]] std::expected<Display*, std::string> connect() {
    // Installed once only: a second XSetErrorHandler call would return on_x_error itself, and
    // g_previous would then make it call itself without end.
    static std::once_flag installed;
    std::call_once(installed, [] { g_previous = XSetErrorHandler(&on_x_error); });
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) {
        const auto name = platform::os::get("DISPLAY");
        if (!name || name->empty()) {
            return std::unexpected("the clipboard needs an X11 display, and DISPLAY is not set");
        }
        return std::unexpected(fmt::format("cannot reach the X11 display {}", *name));
    }
    std::lock_guard lock(g_displays_lock);
    g_displays.push_back(d);
    return d;
}

void disconnect(Display* d) {
    {
        std::lock_guard lock(g_displays_lock);
        g_displays.erase(std::remove(g_displays.begin(), g_displays.end(), d), g_displays.end());
    }
    XCloseDisplay(d);
}

struct Atoms {
    Atom clipboard, targets, png, jpeg, incr, property, atom_pair;
    explicit Atoms(Display* d)
        : clipboard(XInternAtom(d, "CLIPBOARD", False)),
          targets(XInternAtom(d, "TARGETS", False)),
          png(XInternAtom(d, "image/png", False)),
          jpeg(XInternAtom(d, "image/jpeg", False)),
          incr(XInternAtom(d, "INCR", False)),
          property(XInternAtom(d, "KESTROVA_CLIPBOARD", False)),
          atom_pair(XInternAtom(d, "ATOM_PAIR", False)) {}
};

// Waits for an event that `match` accepts, up to the deadline.
bool wait_event(Display* d, XEvent& ev, Clock::time_point deadline,
                const std::function<bool(const XEvent&)>& match) {
    // Queued events are tried first, because Xlib may already have read them from the socket,
    // where poll can no longer see them. Events that do not match are dropped.
    for (;;) {
        while (XPending(d) > 0) {
            XNextEvent(d, &ev);
            if (match(ev)) return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast cuts off fractions, so 0.6 ms left becomes 0 and ends the wait instead of
        // polling with 0 in a tight loop.
        if (left <= 0ms) return false;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

struct Property {
    Atom type = None;
    int format = 0;
    std::string bytes;  // for format 32: items as `long` in memory
    unsigned long items = 0;
};

// Reads the whole property and, through the True argument, deletes it in the same request, which
// convert relies on to move an INCR transfer along.
std::optional<Property> take_property(Display* d, Window w, Atom prop) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, prop, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                           &items, &after, &data) != Success) {
        return std::nullopt;
    }
    Property out;
    out.type = type;
    out.format = format;
    out.items = items;
    if (data != nullptr) {
        // Xlib hands out format 32 items as C longs, so on a 64-bit Linux system three atoms take
        // 24 bytes, not 12.
        const size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
        out.bytes.assign(reinterpret_cast<const char*>(data), items * unit);
        XFree(data);
    }
    return out;
}

// Asks the clipboard's owner for `target` and collects the answer, INCR steps included.
std::optional<Property> convert(Display* d, Window w, const Atoms& a, Atom target) {
    // Clears any leftover from an earlier conversion, so that it cannot be taken for this answer.
    XDeleteProperty(d, w, a.property);
    XConvertSelection(d, a.clipboard, target, a.property, w, CurrentTime);
    XFlush(d);
    XEvent ev;
    const bool answered = wait_event(d, ev, Clock::now() + kReplyWait, [&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == w;
    });
    // A property of None is the owner's refusal of the target. answered is tested first because ev
    // holds no matching event after a timeout.
    if (!answered || ev.xselection.property == None) return std::nullopt;
    auto first = take_property(d, w, a.property);
    if (!first) return std::nullopt;
    XFlush(d);
    if (first->type != a.incr) return first;
    // INCR: each deletion of the property asks for the next piece; an empty piece ends it.
    Property whole;
    for (;;) {
        // The deadline is renewed for each piece, so a long transfer may exceed kReplyWait in
        // total while a stalled one still ends.
        const bool more = wait_event(d, ev, Clock::now() + kReplyWait, [&](const XEvent& e) {
            // Our own deletions raise PropertyNotify too; the state test lets only new values
            // through.
            return e.type == PropertyNotify && e.xproperty.window == w &&
                   e.xproperty.atom == a.property && e.xproperty.state == PropertyNewValue;
        });
        if (!more) return std::nullopt;
        auto piece = take_property(d, w, a.property);
        XFlush(d);
        if (!piece) return std::nullopt;
        if (piece->bytes.empty()) break;
        whole.type = piece->type;
        whole.format = piece->format;
        // Tested before appending, so the collected bytes stay within the limit; a transfer that
        // would pass it is dropped whole.
        if (whole.bytes.size() + piece->bytes.size() > kMaxTransfer) return std::nullopt;
        whole.bytes += piece->bytes;
    }
    return whole;
}

// ---- The process-wide owner ----------------------------------------------------------------

// A mutex that remembers when an exception left it while it was held.
class WriterLock {
  public:
    class Guard {
      public:
        // The count is stored because a guard may be made while another exception is already
        // unwinding; only a rise since then marks the lock.
        explicit Guard(WriterLock& l)
            : l_(l), lock_(l.m_), exceptions_(std::uncaught_exceptions()) {}
        ~Guard() {
            if (std::uncaught_exceptions() > exceptions_) l_.poisoned_ = true;
        }
        bool poisoned() const { return l_.poisoned_; }

      private:
        WriterLock& l_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

  private:
    std::mutex m_;
    bool poisoned_ = false;
};

// Holds its own share of the bytes, so a transfer under way keeps its picture even after a new one
// is offered or ownership is lost.
struct Transfer {
    Window requestor;
    Atom property;
    std::shared_ptr<const std::string> data;
    size_t offset = 0;
};

// Holds the clipboard from a thread of its own. Once that thread has started, it alone uses d_;
// other threads reach it through pending_, reply_ and the pipe.
class Owner {
  public:
    [[nodiscard]] static std::expected<std::unique_ptr<Owner>, std::string> create() {
        auto d = connect();
        KESTROVA_FORWARD_ERROR(d);
        auto o = std::unique_ptr<Owner>(new Owner(*d));
        // Non-blocking ends let serve empty the pipe by reading until a read fails; a blocking
        // read would hang its loop.
        if (::pipe2(o->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
            return std::unexpected("cannot make the clipboard owner's wake-up pipe");
        }
        // Started last, since serve uses the pipe and the window at once. The raw pointer stays
        // valid when the unique_ptr moves.
        o->thread_ = std::thread([raw = o.get()] { raw->serve(); });
        return o;
    }

    // Offers `png` from now on; fails when another program kept the clipboard.
    [[nodiscard]] std::expected<void, std::string> offer(std::string png) {
        // Blocks until the owner's thread reports, and takes one call at a time: a second would
        // replace reply_ before it was used. The guard in write_clipboard_image ensures that.
        std::promise<bool> taken;
        auto result = taken.get_future();
        {
            std::lock_guard lock(m_);
            pending_ = std::make_shared<const std::string>(std::move(png));
            reply_ = std::move(taken);
        }
        const char c = 't';
        (void)!::write(wake_[1], &c, 1);
        if (!result.get()) return std::unexpected("another program kept the clipboard");
        return {};
    }

  private:
    explicit Owner(Display* d) : d_(d), atoms_(d) {
        window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        XFlush(d_);
    }

    void take_ownership() {
        std::shared_ptr<const std::string> data;
        std::optional<std::promise<bool>> reply;
        {
            std::lock_guard lock(m_);
            data = std::move(pending_);
            reply = std::move(reply_);
            // A moved-from optional still counts as filled, so without this reset a later wake-up
            // would try to use the spent promise.
            reply_.reset();
        }
        if (!reply) return;
        data_ = std::move(data);
        XSetSelectionOwner(d_, atoms_.clipboard, window_, CurrentTime);
        // Setting the owner brings no answer, so ownership is confirmed by asking who holds the
        // selection now.
        const bool ours = XGetSelectionOwner(d_, atoms_.clipboard) == window_;
        if (!ours) data_.reset();
        reply->set_value(ours);
    }

    void answer(const XSelectionRequestEvent& req) {
        XSelectionEvent note{};
        note.type = SelectionNotify;
        note.display = req.display;
        note.requestor = req.requestor;
        note.selection = req.selection;
        note.target = req.target;
        note.time = req.time;
        // Clients of the oldest protocol leave the property empty and mean the target.
        const Atom property = req.property == None ? req.target : req.property;
        // None tells the requestor that it gets nothing; it stands unless a branch below stores an
        // answer.
        note.property = None;
        if (data_ && req.selection == atoms_.clipboard) {
            if (req.target == atoms_.targets) {
                const long list[] = {static_cast<long>(atoms_.targets),
                                     static_cast<long>(atoms_.png)};
                XChangeProperty(d_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(list), 2);
                note.property = property;
            } else if (req.target == atoms_.png) {
                if (data_->size() <= kChunk) {
                    XChangeProperty(d_, req.requestor, property, atoms_.png, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(data_->data()),
                                    static_cast<int>(data_->size()));
                } else {
                    // Selected before the announcement is stored, so that the requestor's deletion
                    // of it is not missed.
                    XSelectInput(d_, req.requestor, PropertyChangeMask);
                    const long size = static_cast<long>(data_->size());
                    XChangeProperty(d_, req.requestor, property, atoms_.incr, 32, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(&size), 1);
                    transfers_.push_back(Transfer{req.requestor, property, data_, 0});
                }
                note.property = property;
            }
        }
        XSendEvent(d_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&note));
        XFlush(d_);
    }

    // Sends one piece each time the requestor deletes the property. For 600,000 bytes the pieces
    // are 262,144, 262,144 and 75,712, and then an empty one that ends the transfer.
    void continue_transfer(const XPropertyEvent& ev) {
        if (ev.state != PropertyDelete) return;
        auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
            return t.requestor == ev.window && t.property == ev.atom;
        });
        if (it == transfers_.end()) return;
        const size_t n = std::min(kChunk, it->data->size() - it->offset);
        XChangeProperty(d_, it->requestor, it->property, atoms_.png, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->data->data() + it->offset),
                        static_cast<int>(n));
        it->offset += n;
        if (n == 0) {
            XSelectInput(d_, it->requestor, NoEventMask);
            transfers_.erase(it);
        }
        XFlush(d_);
    }

    void serve() {
        for (;;) {
            while (XPending(d_) > 0) {
                XEvent ev;
                XNextEvent(d_, &ev);
                if (ev.type == SelectionRequest) {
                    answer(ev.xselectionrequest);
                } else if (ev.type == PropertyNotify) {
                    continue_transfer(ev.xproperty);
                } else if (ev.type == SelectionClear &&
                           ev.xselectionclear.selection == atoms_.clipboard) {
                    data_.reset();  // another program owns the clipboard now
                }
            }
            pollfd p[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            if (p[1].revents & POLLIN) {
                char buf[16];
                while (::read(wake_[0], buf, sizeof buf) > 0) {
                }
                take_ownership();
            }
        }
    }

    Display* d_;
    Atoms atoms_;
    Window window_ = 0;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::mutex m_;
    std::shared_ptr<const std::string> pending_;
    std::optional<std::promise<bool>> reply_;
    // Only the owner's thread touches these.
    std::shared_ptr<const std::string> data_;
    std::vector<Transfer> transfers_;
};

WriterLock g_writer_lock;
// Kept for the life of the program so that other programs can still fetch the picture after
// the command returned; its thread never ends.
Owner* g_owner = nullptr;

}  // namespace

std::expected<Payload, std::string> shrink_clipboard_rgba(uint32_t width, uint32_t height,
                                                          std::string_view rgba) {
    // Two 32-bit sides times 4 can pass 64 bits: 2^31 by 2^31 would wrap to 0 and get through the
    // size test. Bytes beyond need are ignored.
    const unsigned __int128 need = static_cast<unsigned __int128>(width) * height * 4;
    if (need > rgba.size() || width == 0 || height == 0) {
        return std::unexpected("clipboard image had an unexpected byte layout");
    }
    return shrink_rgba(
        std::span(reinterpret_cast<const uint8_t*>(rgba.data()), static_cast<size_t>(need)), width,
        height);
}

// Has three outcomes: a payload, an empty optional when there is no usable picture, and an error.
// Since it uses its own connection, it also works while this program's Owner holds the clipboard;
// that thread then answers it.
std::expected<std::optional<Payload>, std::string> read_clipboard_image() {
    auto d = connect();
    KESTROVA_FORWARD_ERROR(d);
    Display* display = *d;
    const Atoms a(display);
    const Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    // Without this mask the PropertyNotify events that convert waits for during INCR would not
    // arrive.
    XSelectInput(display, w, PropertyChangeMask);
    std::optional<Property> data;
    if (XGetSelectionOwner(display, a.clipboard) != None) {
        // The list is read as longs below, which suits format 32 data only.
        if (auto targets = convert(display, w, a, a.targets); targets && targets->format == 32) {
            const auto* list = reinterpret_cast<const long*>(targets->bytes.data());
            const auto has = [&](Atom t) {
                return std::find(list, list + targets->items, static_cast<long>(t)) !=
                       list + targets->items;
            };
            if (has(a.png)) {
                data = convert(display, w, a, a.png);
            } else if (has(a.jpeg)) {
                data = convert(display, w, a, a.jpeg);
            }
        }
    }
    XDestroyWindow(display, w);
    disconnect(display);
    if (!data || data->bytes.empty()) return std::nullopt;
    // A picture too large to take is refused with its reason; any other picture that cannot be
    // read counts as no picture.
    auto header = read_header(data->bytes);
    if (!header) {
        // The reason is recognised by a word in the error text, so rewording it in read_header
        // would turn this refusal into "no picture".
        if (header.error().find("megapixels") != std::string::npos) {
            return std::unexpected(unreadable(header.error()));
        }
        return std::nullopt;
    }
    auto image = decode(data->bytes, 4);
    if (!image) return std::nullopt;
    auto payload =
        shrink_clipboard_rgba(image->width, image->height,
                              std::string_view(reinterpret_cast<const char*>(image->pixels.data()),
                                               image->pixels.size()));
    KESTROVA_FORWARD_ERROR(payload);
    return std::optional<Payload>(std::move(*payload));
}

std::expected<void, std::string> write_clipboard_image(std::string_view bytes) {
    // Decoding and encoding come before the guard, so this slow work does not hold up other
    // writers and an exception in it does not poison the lock. Re-encoding is needed because Owner
    // offers only PNG.
    auto image = decode(bytes, 4);
    if (!image) return std::unexpected(unreadable(image.error()));
    auto png = encode_png(image->pixels, image->width, image->height);
    KESTROVA_FORWARD_ERROR(png);
    WriterLock::Guard guard(g_writer_lock);
    if (guard.poisoned()) return std::unexpected("the clipboard lock was poisoned");
    if (g_owner == nullptr) {
        auto owner = Owner::create();
        KESTROVA_FORWARD_ERROR(owner);
        // Reached only when create succeeds; after a failure g_owner stays null and the next write
        // tries again.
        g_owner = owner->release();
    }
    return g_owner->offer(std::move(*png));
}

}  // namespace kestrova::desktop
