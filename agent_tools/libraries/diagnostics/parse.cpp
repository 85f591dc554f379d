/*
 * Turns the output of tsc and cargo into Diagnostic values, and picks a missing crate's name or
 * the telling part of the text out of a failed run's standard error. Both line parsers take one
 * line at a time and answer nullopt for a line that is no finding; a position that cannot be read
 * becomes 0 and the finding is kept. Cargo messages are filtered by reason and level, then go by
 * their spans: the primary one gives the place, and where there are none the message and its notes
 * are joined. No state is kept between calls.
 */
#include "agent_tools/libraries/diagnostics/parse.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "platform/json.h"
#include "platform/text.h"

namespace kestrova::tools::diagnostics {

using Json = nlohmann::json;

// nlohmann finds this by argument-dependent lookup, which is what makes `Json(diagnostic)` work,
// so it has to stay in Diagnostic's own namespace.
void to_json(Json& j, const Diagnostic& d) {
    j = Json{{"path", d.path},
             {"line", d.line},
             {"col", d.col},
             {"severity", d.severity},
             {"message", d.message}};
    if (d.code) j["code"] = *d.code;
}

namespace {

// Unicode white space at the end of the text removed.
std::string_view trim_end(std::string_view s) {
    const std::string_view trimmed = platform::text::trim_unicode(s);
    // An empty result need not point into `s`, so the pointer subtraction below is reached with a
    // non-empty one alone.
    if (trimmed.empty()) return {};
    // trim_unicode also cuts the front; keep what came before the trimmed part.
    const std::size_t end = static_cast<std::size_t>(trimmed.data() - s.data()) + trimmed.size();
    // For "  ab  " the trimmed part starts at offset 2 and is 2 long, so `end` is 4 and "  ab" is
    // returned.
    return s.substr(0, end);
}

// An unsigned decimal with an optional leading '+'; anything else, an empty
// text or an overflow reads as 0.
uint64_t read_coordinate(std::string_view s) {
    s = platform::text::trim_unicode(s);
    // from_chars takes no leading '+', so one is dropped here; a second one makes the read fail
    // and gives 0.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return 0;
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The number must fill the whole text: "12x" stops early and reads as 0, not 12.
    if (ec != std::errc{} || end != s.data() + s.size()) return 0;
    return value;
}

// The words of a text split at Unicode white space.
std::vector<std::string_view> words(std::string_view s) {
    // The views point into `s` and are valid no longer than its text.
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < s.size()) {
        const std::size_t at = pos;
        // next_scalar moves `pos` past the character, so its first byte is saved in `at`
        // beforehand; a word ends there, before the whole white space character however many bytes
        // that has.
        const char32_t c = platform::text::next_scalar(s, pos);
        if (platform::text::is_unicode_whitespace(c)) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    // A last word with no white space after it is still open when the loop ends.
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

}  // namespace

std::optional<Diagnostic> parse_tsc_line(std::string_view raw) {
    const std::string_view line = trim_end(raw);

    std::string severity;
    // Errors are tested first, so a line that holds both marks is an error. Without a place in
    // front, the mark has to open the line.
    if (line.find(": error TS") != std::string_view::npos || line.starts_with("error TS")) {
        severity = "error";
    } else if (line.find(": warning TS") != std::string_view::npos ||
               line.starts_with("warning TS")) {
        severity = "warning";
    } else {
        return std::nullopt;
    }

    // "src/a.ts(3,7): error TS2322: Type" splits into the head "src/a.ts(3,7)" and the rest "error
    // TS2322: Type"; the 2 skips the colon and space. A line that opens with its severity has no
    // separator and leaves the head, and so the path, empty.
    const std::string separator = ": " + severity + " TS";
    std::string_view head;
    std::string_view rest = line;
    if (const auto i = line.find(separator); i != std::string_view::npos) {
        head = line.substr(0, i);
        rest = line.substr(i + 2);
    }

    // The first ": " after the code ends the label, so later ones stay in the message.
    const auto colon = rest.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    const auto label = words(rest.substr(0, colon));
    Diagnostic d;
    d.severity = std::move(severity);
    if (label.size() >= 2) d.code = std::string(label[1]);
    d.message = std::string(platform::text::trim_unicode(rest.substr(colon + 2)));

    // The last '(' opens the position, so a path may hold parentheses itself:
    // "weird(name).ts(1,2)" gives "weird(name).ts".
    if (const auto open = head.rfind('('); open != std::string_view::npos) {
        d.path = std::string(head.substr(0, open));
        std::string_view coords = head.substr(open + 1);
        while (coords.ends_with(')')) coords.remove_suffix(1);
        // Without a comma, as in "(5)", line and column both stay 0.
        if (const auto comma = coords.find(','); comma != std::string_view::npos) {
            d.line = read_coordinate(coords.substr(0, comma));
            d.col = read_coordinate(coords.substr(comma + 1));
        }
    } else {
        d.path = std::string(head);
    }
    return d;
}

namespace {

// A compiler message without a position (a linker's failure) as a finding: its text, then the
// text of each note under it but the linker's command line (rustc writes it as its quoted
// arguments, every object file and library named; it says nothing of the failure), so that
// the linker's own words ("mold: fatal: fchmod failed: ...") are kept. rustc's summaries
// ("aborting due to ...", "N warnings emitted") are none.
std::optional<Diagnostic> without_position(const Json& message, const std::string& severity) {
    auto text = message.find("message");
    if (text == message.end() || !text->is_string()) return std::nullopt;
    const std::string& said = text->get_ref<const std::string&>();
    // These summaries have no position either, so they would pass for findings if they were not
    // dropped here.
    if (said.empty() || said.starts_with("aborting due to") || said.ends_with(" emitted"))
        return std::nullopt;
    Diagnostic d;
    d.severity = severity;
    d.message = said;
    if (auto children = message.find("children");
        children != message.end() && children->is_array()) {
        for (const Json& child : *children) {
            if (!child.is_object()) continue;
            auto words = child.find("message");
            if (words == child.end() || !words->is_string()) continue;
            const std::string_view w = trim_end(words->get_ref<const std::string&>());
            const auto first = w.find_first_not_of(' ');
            // The command line is known by its opening quote, after spaces. The checks for an
            // empty text come first because `w[first]` needs a valid index.
            if (w.empty() || first == std::string_view::npos || w[first] == '"') continue;
            if (w.starts_with("some arguments are omitted")) continue;
            d.message += '\n';
            d.message += w;
        }
    }
    return d;
}

// Reads a span's position; an absent, negative, fractional or non-numeric member gives 0,
// Diagnostic's value for "none given".
uint64_t whole_number(const Json& span, const char* key) {
    auto it = span.find(key);
    if (it == span.end()) return 0;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return it->get<uint64_t>();
    return 0;
}

}  // namespace

std::optional<Diagnostic> parse_cargo_line(std::string_view line) {
    auto parsed = platform::json::parse(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& doc = *parsed;

    auto reason = doc.find("reason");
    // Cargo mixes other JSON messages, such as compiler-artifact and build-finished, into the same
    // stream.
    if (reason == doc.end() || !reason->is_string() || *reason != "compiler-message") {
        return std::nullopt;
    }
    auto message = doc.find("message");
    if (message == doc.end() || !message->is_object()) return std::nullopt;
    auto level = message->find("level");
    if (level == message->end() || !level->is_string()) return std::nullopt;
    const std::string severity = level->get<std::string>();
    // The match is exact, so "note", "failure-note" and "Error" all give no finding.
    if (severity != "error" && severity != "warning") return std::nullopt;

    auto spans = message->find("spans");
    // Missing and empty spans are handled alike, and before `[0]` below, which needs an element to
    // exist.
    if (spans == message->end() || (spans->is_array() && spans->empty()))
        return without_position(*message, severity);
    if (!spans->is_array()) return std::nullopt;
    // The first span stands in when none is marked primary.
    const Json* chosen = &(*spans)[0];
    for (const auto& span : *spans) {
        if (span.is_object()) {
            auto primary = span.find("is_primary");
            if (primary != span.end() && primary->is_boolean() && primary->get<bool>()) {
                chosen = &span;
                break;
            }
        }
    }
    // The fallback was taken without a look at its type, so it may still be something other than
    // an object.
    if (!chosen->is_object()) return std::nullopt;
    auto file = chosen->find("file_name");
    if (file == chosen->end() || !file->is_string() ||
        file->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }

    Diagnostic d;
    d.path = file->get<std::string>();
    d.line = whole_number(*chosen, "line_start");
    d.col = whole_number(*chosen, "column_start");
    d.severity = severity;
    // Lints and errors without a code carry null here; `d.code` then stays unset.
    if (auto code = message->find("code"); code != message->end() && code->is_object()) {
        if (auto inner = code->find("code"); inner != code->end() && inner->is_string()) {
            d.code = inner->get<std::string>();
        }
    }
    if (auto text_member = message->find("message");
        text_member != message->end() && text_member->is_string()) {
        d.message = text_member->get<std::string>();
    }
    return d;
}

std::optional<std::string> offline_missing_crate(std::string_view text) {
    constexpr std::string_view kUnpack = "failed to unpack package `";
    // The same crate phrases also appear in failures that downloading would not cure, so one of
    // these two marks must be present before any name is read.
    if (text.find("offline") == std::string_view::npos &&
        text.find(kUnpack) == std::string_view::npos) {
        return std::nullopt;
    }
    // Whichever of cargo's words for a crate it would have to fetch comes first: cargo tells
    // the outermost failure first, which names the dependency the project itself declares.
    constexpr std::string_view kLeads[] = {
        "failed to get `",
        "failed to download `",
        "no matching package named `",
        "failed to select a version for the requirement `",
        "failed to load source for dependency `",
        kUnpack,
    };
    // Offset of the earliest usable lead so far. npos is the largest value, so the first usable
    // one always beats it.
    std::size_t best = std::string_view::npos;
    std::string_view name;
    for (std::string_view lead : kLeads) {
        const auto at = text.find(lead);
        if (at == std::string_view::npos || at >= best) continue;
        std::string_view rest = text.substr(at + lead.size());
        rest = rest.substr(0, rest.find('\n'));
        const auto close = rest.find('`');
        // The name must close on its own line. A lead skipped here or below leaves `best` alone,
        // so a later phrase can still supply the name.
        if (close == std::string_view::npos) continue;
        // "serde", "serde v1.0.200", "serde = \"^1.0\"": the name alone.
        rest = rest.substr(0, std::min(close, rest.find_first_of(" =")));
        if (rest.empty()) continue;
        best = at;
        name = rest;
    }
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

std::string failure_words(std::string_view text, std::size_t max_bytes) {
    std::string_view words = text;
    for (std::size_t at = 0; at < text.size();) {
        // Tested at line starts alone: "noerror: x" does not match, and without a match `words`
        // remains the whole text.
        if (text.substr(at).starts_with("error")) {
            words = text.substr(at);
            break;
        }
        const auto nl = text.find('\n', at);
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    // Trimmed before measuring, so outer white space does not count towards `max_bytes`.
    words = platform::text::trim_unicode(words);
    if (words.size() <= max_bytes) return std::string(words);
    constexpr std::string_view kMark = "…";
    // The mark takes its bytes out of the limit: with 100 allowed and a three-byte mark, 97 are
    // left for text, or fewer where a character would be split.
    const std::size_t room = max_bytes > kMark.size() ? max_bytes - kMark.size() : 0;
    std::string cut(platform::text::cut_at_boundary(words, room));
    cut += kMark;
    return cut;
}

}  // namespace kestrova::tools::diagnostics
