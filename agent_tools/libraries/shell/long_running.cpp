/*
 * Judges from a command's text whether it would run without end and, if so, swaps it for a bash
 * script that starts it in the background. `bound` is the way in: `shell_line` flattens program
 * and arguments to one line, `is_long_running` matches that line, and `detach_script` embeds it
 * quoted, with a log file named by `log_name`. The line that was judged is thus the line that
 * runs. The compiled patterns are the one state shared between calls, built on first use and
 * constant after that.
 */
#include "agent_tools/libraries/shell/long_running.h"

#include <chrono>
#include <cstdint>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/text.h"

namespace kestrova::tools::shell {
namespace {

// Each shape is matched at the start of a piece of the line, after assignments, `exec` or `npx`
// are stripped. The endings matter: `serve` needs a space or the end after it, so `server` does
// not match. For `tail`, only words that begin with a dash may stand before `-f`, so `tail -n 50
// -f x` does not match.
constexpr const char* kShapes[] = {
    R"(python[\d.]*\s+-m\s+http\.server\b)",
    R"(python[\d.]*\s+(?:\S+/)?manage\.py\s+runserver\b)",
    R"((?:uvicorn|gunicorn|hypercorn|daphne)\b)",
    R"(flask\s+run\b)",
    R"(streamlit\s+run\b)",
    R"(jupyter\s+(?:notebook|lab)\b)",
    R"((?:npm|pnpm|yarn|bun)\s+(?:run\s+)?(?:dev|start|serve|watch|preview)\b)",
    R"((?:vite|next\s+dev|nuxt\s+dev|astro\s+dev|webpack\s+serve|webpack-dev-server|nodemon|live-server|http-server|serve)(?:\s|$))",
    R"(tsc\b.*\s(?:-w|--watch)\b)",
    R"(cargo\s+watch\b)",
    R"((?:tauri|cargo\s+tauri|npm\s+run\s+tauri)\s+dev\b)",
    R"(php\s+-S\b)",
    R"(ruby\s+-run\s+-e\s*httpd\b)",
    R"(rails\s+s(?:erver)?\b)",
    R"(tail\s+(?:-\S*\s+)*-[fF]\b)",
    R"(journalctl\b.*\s-f\b)",
    R"(docker(?:-compose|\s+compose)\s+up\b)",
    R"((?:docker|kubectl)\s+logs\b.*\s-f\b)",
    R"(watch\s+\S)",
};

struct Rx {
    RE2 shape, exception_vite, exception_compose, bounded, prefix;

    // Gives `^(?:a|b|c)`. Without the group, `^` would bind to the first alternative only and the
    // others would match in mid-piece.
    static std::string shape_pattern() {
        std::string alts;
        for (const char* s : kShapes) {
            if (!alts.empty()) alts += '|';
            alts += s;
        }
        return fmt::format("^(?:{})", alts);
    }
    // `bounded` uses (?m), so `^` and `$` also match at line breaks inside a script. `prefix` is
    // optional in all its parts and may match nothing; it turns `PORT=3000 npm run dev` into `npm
    // run dev`.
    Rx()
        : shape(shape_pattern()),
          exception_vite(R"(^vite\s+build\b)"),
          exception_compose(R"(^docker(?:-compose|\s+compose)\s+up\b.*\s(?:-d|--detach)\b)"),
          bounded(fmt::format("(?m){}",
                              R"((?:^|[;&|(]\s*)(?:timeout\s|nohup\s|setsid\s|disown\b)|&\s*$)")),
          prefix(R"(^(?:[A-Z_][A-Z0-9_]*=\S*\s+)*(?:exec\s+|npx\s+(?:-y\s+)?)?)") {}
};

const Rx& rx() {
    static const Rx compiled;
    return compiled;
}

}  // namespace

// An empty word is not safe: unquoted, it would vanish from the line and shift the arguments after
// it. Bytes outside ASCII fail too, so such words get quoted.
bool is_safe_word(std::string_view word) {
    if (word.empty()) return false;
    for (char c : word) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

std::string sh_quote(std::string_view word) {
    std::string out = "'";
    for (char c : word) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: `it's` becomes `'it'\''s'`.
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

// A shell given a script yields the script itself, so its text is judged rather than the shell's
// name; arguments after the script are left out. `bash -c` with no script falls through to the
// plain join below.
std::string shell_line(std::string_view command, const std::vector<std::string>& args) {
    if ((command == "sh" || command == "bash" || command == "zsh") && args.size() >= 2 &&
        (args[0] == "-c" || args[0] == "-lc"))
        return args[1];
    if ((command == "cmd" || command == "cmd.exe") && args.size() >= 2 &&
        (args[0] == "/c" || args[0] == "/C")) {
        std::string line;
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (i > 1) line += ' ';
            line += args[i];
        }
        return line;
    }
    std::string line(command);
    for (const auto& a : args) {
        line += ' ';
        line += is_safe_word(a) ? a : sh_quote(a);
    }
    return line;
}

// `bounded` is tested on the whole line before the split, because the split removes the `&` it
// looks for: `npm run dev &` already returns at once.
bool is_long_running(std::string_view line) {
    std::string_view trimmed = platform::text::trim_unicode(line);
    if (trimmed.empty()) return false;
    const Rx& r = rx();
    re2::StringPiece text(trimmed.data(), trimmed.size());
    if (RE2::PartialMatch(text, r.bounded)) return false;

    // Split at every splitter match; each piece is looked at on its own.
    // Split at line breaks and at ';', '&', '|' and '('.
    std::vector<std::string_view> pieces;
    // `cd web && npm run dev` gives `cd web`, an empty piece between the two `&`, and `npm run
    // dev`. Empty pieces match no shape and do no harm.
    std::size_t start = 0;
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        char c = trimmed[i];
        if (c == '\n' || c == ';' || c == '&' || c == '|' || c == '(') {
            pieces.push_back(trimmed.substr(start, i - start));
            start = i + 1;
        }
    }
    pieces.push_back(trimmed.substr(start));

    for (std::string_view piece : pieces) {
        piece = platform::text::trim_unicode(piece);
        re2::StringPiece p(piece.data(), piece.size());
        re2::StringPiece input = p;
        if (RE2::Consume(&input, r.prefix)) p = input;
        if (!RE2::PartialMatch(p, r.shape)) continue;
        // An exception clears this piece only; a later piece can still make the line long-running.
        if (RE2::PartialMatch(p, r.exception_vite) || RE2::PartialMatch(p, r.exception_compose))
            continue;
        return true;
    }
    return false;
}

std::string log_name(std::string_view line) {
    using namespace std::chrono;
    auto since = system_clock::now().time_since_epoch();
    // Clamped so that a clock set before the epoch cannot put a minus sign in front of the name.
    std::int64_t ms = std::max<std::int64_t>(0, duration_cast<milliseconds>(since).count());
    std::string text;
    std::string piece;
    // Ends a run of letters and digits. Empty runs are skipped, so neighbouring separators give
    // one dash and the text never starts with one.
    auto flush = [&] {
        if (piece.empty()) return;
        if (!text.empty()) text += '-';
        text += piece;
        piece.clear();
    };
    for (char c : line) {
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (alnum) {
            piece += c;
        } else {
            flush();
        }
    }
    flush();
    if (text.size() > 40) text.resize(40);  // ASCII only: a byte is a character
    if (text.empty()) text = "cmd";
    return fmt::format("{}-{}.log", ms, text);
}

// `set -m` gives the job a process group of its own, so it outlives a kill of the script's group.
// Its three streams are redirected, so it does not hold the script's pipes open. The umask is set
// in subshells and does not reach the job. The log name holds only ASCII letters, digits, dashes
// and a dot, so it can stand inside double quotes; doubled braces are fmt's escape for single
// ones.
std::string detach_script(std::string_view line) {
    // The log folder is private to the user and checked before use; the log file is created
    // exclusively (never through a planted file or link). A job that ends within the second
    // reports its own exit status, not that of `cat`.
    return fmt::format(
        "d=\"${{TMPDIR:-/tmp}}/kestrova-bg\"; (umask 077; mkdir -p \"$d\") 2>/dev/null; "
        "if [ -d \"$d\" ] && [ ! -L \"$d\" ] && [ -O \"$d\" ] && chmod 700 \"$d\"; then :; else "
        "echo \"[kestrova] cannot use the log folder $d: it must be a folder of your own, not a "
        "link\" >&2; exit 1; fi; "
        "log=\"$d/{}\"; "
        "if ! (umask 077; set -C; : > \"$log\") 2>/dev/null; then "
        "echo \"[kestrova] cannot create the log file $log\" >&2; exit 1; fi; "
        "set -m; nohup bash -c {} >> \"$log\" 2>&1 < /dev/null & pid=$!; sleep 1; "
        "if kill -0 $pid 2>/dev/null; then echo \"[kestrova] long-running command detached so "
        "the turn does not hang — pid $pid, still running. Output: $log (read it with tail; "
        "stop it with kill $pid).\"; "
        "else wait $pid; rc=$?; echo \"[kestrova] command exited within 1s — its output:\"; "
        "cat \"$log\"; exit $rc; fi",
        log_name(line), sh_quote(line));
}

// No value means the request runs as it was given.
std::optional<Replacement> bound(std::string_view command, const std::vector<std::string>& args) {
    std::string line = shell_line(command, args);
    if (!is_long_running(line)) return std::nullopt;
    return Replacement{"bash", {"-c", detach_script(line)}};
}

}  // namespace kestrova::tools::shell
