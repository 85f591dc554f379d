/*
 * Builds the text of errors in two layers: an errno value becomes the system's wording plus its
 * number, and a KestrovaError becomes its kind's prefix plus its payload.
 */
#include "core/error.h"

#include <cstring>

#include <fmt/format.h>

namespace kestrova::core {

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    // The text is copied into the result here, before buf goes out of scope.
    return fmt::format("{} (os error {})", text, err);
}

// The number survives only inside the payload: 13 is stored as "Permission denied (os error 13)",
// and to_string adds "I/O error: " in front.
KestrovaError KestrovaError::IoErrno(int err) {
    return Io(os_error_text(err));
}

std::string KestrovaError::to_string() const {
    std::string_view prefix;
    // There is no default case: a kind without its own case would print with no prefix, just like
    // Other.
    switch (kind_) {
        case Kind::Io:
            prefix = "I/O error: ";
            break;
        case Kind::Parse:
            prefix = "Parse error: ";
            break;
        case Kind::Database:
            prefix = "Database error: ";
            break;
        case Kind::SearchIndex:
            prefix = "Search index error: ";
            break;
        case Kind::LanguageNotSupported:
            prefix = "Language not supported: ";
            break;
        case Kind::Query:
            prefix = "Tree-sitter query error: ";
            break;
        case Kind::Serialization:
            prefix = "Serialization error: ";
            break;
        case Kind::NotFound:
            prefix = "Not found: ";
            break;
        case Kind::Other:
            prefix = "";
            break;
    }
    std::string out(prefix);
    out += message_;
    return out;
}

}  // namespace kestrova::core
