#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace kestrova::platform::shell {

// Where a call stands in its page's numbering: the page's own id (new on every load) and the
// call's number, counted from 0 by the page's bootstrap.
struct CallTurn {
    std::string page;
    uint64_t seq = 0;
};

// Dispatches the calls of one window's page in the order the page made them, whatever order their
// bodies finish reading in. A call that comes early waits for the ones before it; a call that never
// comes (the page aborted it) holds the later ones for a short gap only. Main thread only: the gap
// is a timer of the default main context.
class CallOrder {
  public:
    // How long a call waits for an earlier call of the same page that has not reached the shell.
    static constexpr guint kGapMs = 500;

    CallOrder() = default;
    CallOrder(const CallOrder&) = delete;
    CallOrder& operator=(const CallOrder&) = delete;
    ~CallOrder();

    // Runs `dispatch` in its turn among the calls of window `label`; at once when the call carries
    // no turn, or when its turn has passed (a repeat, or a late arrival after the gap was given
    // up).
    void admit(const std::string& label, const std::optional<CallTurn>& turn,
               std::function<void()> dispatch);

  private:
    // One entry per window, reset when the window shows a new page.
    struct Sequence {
        std::string page;
        uint64_t next = 0;
        std::map<uint64_t, std::function<void()>> held;
        guint timer = 0;
    };

    void release(const std::string& label);

    std::map<std::string, Sequence> sequences_;
};

}  // namespace kestrova::platform::shell
