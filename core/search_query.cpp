/*
 * Turns a typed search query into an FTS5 MATCH expression by recursive descent. parse_level
 * splits the text into clauses and combines them, and parse_clause reads one clause and calls
 * parse_level again for a group. They share the position pos_, each going on where the other
 * stopped. Search words reach the output inside quoted strings, so FTS5 does not read them as
 * operators. An error means the query is malformed, while an empty optional means it can match
 * nothing.
 */
#include "core/search_query.h"

#include <fmt/format.h>

#include <vector>

#include "core/search_tokenizer.h"
#include "platform/result.h"
#include "platform/text.h"

namespace kestrova::core {

namespace {

// These are all ASCII, and bytes of multi-byte UTF-8 characters are 0x80 or above, so testing
// single bytes cannot hit part of a longer character.
constexpr std::string_view kSpecial = "\"!#&()*+-/:<>?[\\]^{|}~";

bool is_special(char c) {
    return kSpecial.find(c) != std::string_view::npos;
}

enum class Occur { Should, Must, MustNot };

struct Clause {
    Occur occur = Occur::Should;
    std::optional<std::string> expr;  // none: matches nothing by itself (dropped)
};

// FTS5 writes a quote inside a string as two, so a"b becomes "a""b".
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

class Parser {
  public:
    explicit Parser(std::string_view q) : q_(q) {}

    [[nodiscard]] std::expected<std::optional<std::string>, std::string> parse() {
        auto level = parse_level(0);
        KESTROVA_FORWARD_ERROR(level);
        if (pos_ < q_.size())
            return std::unexpected(fmt::format("unbalanced ')' at byte {}", pos_));
        return *level;
    }

  private:
    // Width of the white-space character at `p`, or 0.
    std::size_t space_at(std::size_t p) const {
        // p must be below q_.size(). Bytes from 0x80 up are decoded first, since white space can
        // take several bytes: for U+3000 the result is 3.
        const auto b = static_cast<unsigned char>(q_[p]);
        if (b < 0x80) return platform::text::is_unicode_whitespace(b) ? 1 : 0;
        std::size_t next = p;
        const char32_t c = platform::text::next_scalar(q_, next);
        return platform::text::is_unicode_whitespace(c) ? next - p : 0;
    }

    bool skip_space() {
        const std::size_t start = pos_;
        while (pos_ < q_.size()) {
            const std::size_t w = space_at(pos_);
            if (w == 0) break;
            pos_ += w;
        }
        return pos_ > start;
    }

    // A run of characters that are neither white space nor special.
    std::string_view read_word() {
        // Returns an empty view and leaves pos_ alone when it starts on a special character.
        const std::size_t start = pos_;
        while (pos_ < q_.size() && !is_special(q_[pos_]) && space_at(pos_) == 0) ++pos_;
        return q_.substr(start, pos_ - start);
    }

    // A clause must be followed by white space, ')' or the end.
    [[nodiscard]] std::expected<void, std::string> expect_boundary(int depth) {
        // Keeps clauses from touching: in foo"bar" the quote right after foo is an error. A ')'
        // ends a clause only inside a group.
        if (pos_ >= q_.size() || space_at(pos_) > 0) return {};
        if (q_[pos_] == ')' && depth > 0) return {};
        return std::unexpected(fmt::format("unexpected '{}' at byte {}", q_[pos_], pos_));
    }

    [[nodiscard]] std::expected<std::optional<std::string>, std::string> parse_level(int depth) {
        std::vector<Clause> clauses;
        // pending_op means an operator was read and its right-hand clause is still due;
        // pending_and means that operator was AND.
        bool pending_and = false;
        bool pending_op = false;
        for (;;) {
            skip_space();
            if (pos_ >= q_.size()) break;
            // Inside a group the ')' is left unread, and parse_clause checks it and steps over it.
            if (q_[pos_] == ')') {
                if (depth == 0)
                    return std::unexpected(fmt::format("unbalanced ')' at byte {}", pos_));
                break;
            }
            // Binary operators between clauses.
            {
                // AND and OR count as operators only in capitals, after a clause and before white
                // space or the end. Otherwise the position is restored and they are read as words,
                // as in "AND foo".
                const std::size_t save = pos_;
                const std::string_view w = read_word();
                if ((w == "AND" || w == "OR") && !clauses.empty() && !pending_op &&
                    (pos_ >= q_.size() || space_at(pos_) > 0)) {
                    pending_op = true;
                    pending_and = w == "AND";
                    continue;
                }
                pos_ = save;
            }
            auto clause = parse_clause(depth);
            KESTROVA_FORWARD_ERROR(clause);
            // AND makes both neighbours required but leaves + and - as they are. In "a AND b OR
            // c", a and b become Must and c stays Should.
            if (pending_and) {
                if (clauses.back().occur == Occur::Should) clauses.back().occur = Occur::Must;
                if (clause->occur == Occur::Should) clause->occur = Occur::Must;
            }
            pending_and = pending_op = false;
            clauses.push_back(std::move(*clause));
        }
        if (pending_op) return std::unexpected("operator without a right-hand side");

        std::vector<std::string> musts, shoulds, nots;
        for (auto& c : clauses) {
            // A clause without an expression is dropped even when it was required, so the others
            // still apply.
            if (!c.expr) continue;
            (c.occur == Occur::Must     ? musts
             : c.occur == Occur::Should ? shoulds
                                        : nots)
                .push_back(std::move(*c.expr));
        }
        auto join = [](const std::vector<std::string>& parts, std::string_view op) {
            std::string out = "(";
            for (std::size_t i = 0; i < parts.size(); ++i) {
                if (i) out += op;
                out += parts[i];
            }
            return out + ")";
        };
        std::string core;
        // As soon as one clause is required, the optional ones are left out of the expression.
        if (!musts.empty()) {
            core = join(musts, " AND ");
        } else if (!shoulds.empty()) {
            core = join(shoulds, " OR ");
        } else {
            // Nothing positive to match (only exclusions, or nothing at all).
            return std::optional<std::string>{};
        }
        // NOT takes two operands in FTS5, so each exclusion wraps what is there: (a) without b and
        // c becomes (((a) NOT b) NOT c).
        for (const auto& n : nots) core = "(" + core + " NOT " + n + ")";
        return std::optional<std::string>{std::move(core)};
    }

    // Expects pos_ on a character that is not white space, which parse_level ensures.
    [[nodiscard]] std::expected<Clause, std::string> parse_clause(int depth) {
        Clause clause;
        if (q_[pos_] == '+' || q_[pos_] == '-') {
            clause.occur = q_[pos_] == '+' ? Occur::Must : Occur::MustNot;
            ++pos_;
            if (pos_ >= q_.size() || space_at(pos_) > 0)
                return std::unexpected(fmt::format("'{}' without a clause", q_[pos_ - 1]));
        }
        if (q_[pos_] == '(') {
            // Each group is one more level of this parser's recursion.
            if (depth + 1 > kMaxQueryNesting) {
                return std::unexpected(
                    fmt::format("query nested more than {} parentheses deep at byte {}",
                                kMaxQueryNesting, pos_));
            }
            ++pos_;
            auto inner = parse_level(depth + 1);
            KESTROVA_FORWARD_ERROR(inner);
            // The inner level stops at ')' or at the end of the text, and only the first closes
            // the group.
            if (pos_ >= q_.size() || q_[pos_] != ')') return std::unexpected("unbalanced '('");
            ++pos_;
            KESTROVA_TRY(expect_boundary(depth));
            clause.expr = std::move(*inner);
            return clause;
        }
        std::string_view field;
        std::string_view word;
        if (q_[pos_] != '"') {
            const std::size_t at = pos_;
            word = read_word();
            if (word.empty())
                return std::unexpected(fmt::format("unexpected '{}' at byte {}", q_[pos_], at));
            if (pos_ < q_.size() && q_[pos_] == ':') {
                field = word;
                word = {};
                // An unknown name is an error, so foo:bar fails here; match_text then blanks the
                // colon and tries the two words.
                if (field != "content" && field != "symbol_names" && field != "path" &&
                    field != "language") {
                    return std::unexpected(fmt::format("unknown field `{}`", field));
                }
                ++pos_;
                if (pos_ >= q_.size() || space_at(pos_) > 0)
                    return std::unexpected(fmt::format("field `{}` without a value", field));
            }
        }
        // These two fields match one exact value, so characters such as / and - may stand in it
        // without quotes.
        const bool raw = field == "path" || field == "language";
        std::string value;
        if (word.empty()) {
            if (q_[pos_] == '"') {
                // There is no escape for a quote: the value ends at the next one.
                const std::size_t close = q_.find('"', pos_ + 1);
                if (close == std::string_view::npos) return std::unexpected("unbalanced '\"'");
                value = std::string(q_.substr(pos_ + 1, close - pos_ - 1));
                pos_ = close + 1;
            } else if (raw) {
                // An exact value runs to the next white space or closing parenthesis.
                const std::size_t start = pos_;
                while (pos_ < q_.size() && space_at(pos_) == 0 && q_[pos_] != ')' &&
                       q_[pos_] != '"')
                    ++pos_;
                value = std::string(q_.substr(start, pos_ - start));
            } else {
                const std::size_t at = pos_;
                word = read_word();
                if (word.empty())
                    return std::unexpected(fmt::format("unexpected '{}' at byte {}", q_[pos_], at));
                value = std::string(word);
            }
        } else {
            value = std::string(word);
        }
        KESTROVA_TRY(expect_boundary(depth));

        if (raw) {
            if (value.empty()) return clause;  // no document has an empty value term
            // Doubled braces print as single ones, giving {path} : "..." with the value encoded as
            // add_document stores it.
            clause.expr = fmt::format("{{{}}} : {}", field, quote(encode_raw(value)));
            return clause;
        }
        // The words form one phrase and must stand side by side in that order. Without a field,
        // foo and bar give {content symbol_names} : "foo bar".
        const auto words = words_of(value);
        if (words.empty()) return clause;  // nothing left to look for
        std::string joined;
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (i) joined += ' ';
            joined += words[i];
        }
        const std::string_view columns =
            field.empty() ? std::string_view("content symbol_names") : field;
        clause.expr = fmt::format("{{{}}} : {}", columns, quote(joined));
        return clause;
    }

    std::string_view q_;
    std::size_t pos_ = 0;
};

}  // namespace

std::expected<std::optional<std::string>, std::string> to_fts_match(std::string_view query) {
    return Parser(query).parse();
}

std::string clean_query(std::string_view query) {
    std::string out(query);
    for (char& c : out) {
        // A blank keeps the parts separate: a:b becomes two words, not ab.
        if (is_special(c)) c = ' ';
    }
    return out;
}

}  // namespace kestrova::core
