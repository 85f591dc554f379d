#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/events/bus.h"
#include "core/indexer/types.h"
#include "core/search.h"
#include "core/store/lock.h"
#include "languages/config.h"

// Keeps the code index in step with what the file tools change: one event at a time, in the
// caller's thread, under the store lock (parsing happens before the lock is taken). Failures
// are logged, never returned.
namespace kestrova::core {

inline constexpr std::string_view kWatcherLogTarget = "kestrova_core::watcher::handler";

enum class WatchEventKind : std::uint8_t {
    FileWritten = 0,
    FileDeleted = 1,
    DirectoryCreated = 2,
    DirectoryDeleted = 3,
};

struct WatchEvent {
    WatchEventKind kind = WatchEventKind::FileWritten;
    std::string path;  // as the tool resolved it, normally absolute
};

void handle(const WatchEvent& event, const SharedStore& store, const SearchIndex& search,
            const languages::LanguageRegistry& registry, EventBus& bus);

// Stores one parsed file under the held lock, announcing FileChanged before and FileIndexed
// after a write.
void index_parsed_file(Store& store, const ParsedFile& file, const std::string& root,
                       const std::string& path, const SearchIndex& search, EventBus& bus);

}  // namespace kestrova::core
