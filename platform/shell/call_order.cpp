#include "platform/shell/call_order.h"

#include <utility>

namespace kestrova::platform::shell {

CallOrder::~CallOrder() {
    for (auto& [label, s] : sequences_) {
        if (s.timer != 0) g_source_remove(s.timer);
    }
}

void CallOrder::admit(const std::string& label, const std::optional<CallTurn>& turn,
                      std::function<void()> dispatch) {
    if (!turn) {
        dispatch();
        return;
    }
    Sequence& s = sequences_[label];
    if (s.page != turn->page) {
        // The window shows another page now: what the old page left waiting goes out first, in
        // order.
        auto old = std::move(s.held);
        if (s.timer != 0) g_source_remove(s.timer);
        s = Sequence{turn->page, 0, {}, 0};
        for (auto& [n, fn] : old) fn();
    }
    Sequence& cur = sequences_[label];
    if (turn->seq < cur.next) {
        dispatch();
        return;
    }
    cur.held[turn->seq] = std::move(dispatch);
    release(label);
}

void CallOrder::release(const std::string& label) {
    Sequence& s = sequences_[label];
    while (!s.held.empty() && s.held.begin()->first == s.next) {
        auto fn = std::move(s.held.begin()->second);
        s.held.erase(s.held.begin());
        ++s.next;
        fn();
    }
    if (s.held.empty()) {
        if (s.timer != 0) {
            g_source_remove(s.timer);
            s.timer = 0;
        }
        return;
    }
    if (s.timer != 0) return;
    // An earlier call may never arrive (the page aborted it): do not hold later calls for ever.
    // The timer is removed with this object, so the pointer in it never outlives it.
    struct Gap {
        CallOrder* order;
        std::string label;
    };
    s.timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kGapMs,
        [](gpointer data) -> gboolean {
            auto* g = static_cast<Gap*>(data);
            Sequence& s = g->order->sequences_[g->label];
            s.timer = 0;
            if (!s.held.empty()) s.next = s.held.begin()->first;
            g->order->release(g->label);
            return G_SOURCE_REMOVE;
        },
        new Gap{this, label}, [](gpointer data) { delete static_cast<Gap*>(data); });
}

}  // namespace kestrova::platform::shell
