#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kestrova::core {

// The one error type of the code index. Each kind owns its payload text; the
// full text is the kind's fixed prefix followed by that payload.
class KestrovaError {
  public:
    // Declaration order is part of the contract (callers may switch on it).
    enum class Kind {
        Io,
        Parse,
        Database,
        SearchIndex,
        LanguageNotSupported,
        Query,
        Serialization,
        NotFound,
        Other,
    };

    static KestrovaError Io(std::string message) { return {Kind::Io, std::move(message)}; }
    // An I/O error from an errno value: "strerror (os error N)".
    static KestrovaError IoErrno(int err);
    static KestrovaError Parse(std::string message) { return {Kind::Parse, std::move(message)}; }
    static KestrovaError Database(std::string message) {
        return {Kind::Database, std::move(message)};
    }
    static KestrovaError SearchIndex(std::string message) {
        return {Kind::SearchIndex, std::move(message)};
    }
    static KestrovaError LanguageNotSupported(std::string message) {
        return {Kind::LanguageNotSupported, std::move(message)};
    }
    static KestrovaError Query(std::string message) { return {Kind::Query, std::move(message)}; }
    static KestrovaError Serialization(std::string message) {
        return {Kind::Serialization, std::move(message)};
    }
    static KestrovaError NotFound(std::string message) {
        return {Kind::NotFound, std::move(message)};
    }
    static KestrovaError Other(std::string message) { return {Kind::Other, std::move(message)}; }

    Kind kind() const { return kind_; }
    // The payload alone, without the kind's prefix.
    const std::string& message() const { return message_; }
    // The full text: prefix + payload ("Not found: abc"; Other gives the payload alone).
    std::string to_string() const;

    bool operator==(const KestrovaError&) const = default;

  private:
    KestrovaError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

template <class T>
using Result = std::expected<T, KestrovaError>;

// "strerror(err) (os error N)", the operating system's error text.
std::string os_error_text(int err);

}  // namespace kestrova::core
