/*
 * Checks the text work of the long-running detection without starting a process. A table drives
 * `shell_line`, `is_long_running` and `bound` together, so that the verdict and the replacement
 * cannot drift apart. Quoting, log names and very long input are covered on their own.
 */
#include "agent_tools/libraries/shell/long_running.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrova::tools::shell {
namespace {

TEST(LongRunning, RecognisesCommandsThatNeverEnd) {
    struct Case {
        const char* command;
        std::vector<std::string> args;
        bool long_running;
    };
    // Many rows pair a match with a near miss: `vite` against `vite build`, `compose up` against
    // `compose up -d`, `serve` against `server`. `tail -n 50 -f` is false because `50` is not an
    // option word, which the pattern needs before `-f`. A new shape should bring both kinds of
    // row.
    const Case cases[] = {
        {"npm", {"run", "dev"}, true},
        {"bash", {"-lc", "cd web && PORT=3000 npm run dev"}, true},
        {"npx", {"-y", "vite"}, true},
        {"vite", {"build"}, false},
        {"docker", {"compose", "up", "-d"}, false},
        {"docker", {"compose", "up"}, true},
        {"docker-compose", {"up", "--detach"}, false},
        {"bash", {"-c", "npm run dev &"}, false},
        {"nohup", {"npm", "run", "dev"}, false},
        {"timeout", {"60", "npm", "run", "dev"}, false},
        {"setsid", {"flask", "run"}, false},
        {"bash", {"-c", "npm run dev & disown"}, false},
        {"tail", {"-f", "app.log"}, true},
        {"tail", {"-F", "-n", "20", "app.log"}, true},
        {"tail", {"-n", "50", "app.log"}, false},
        {"tail", {"-n", "50", "-f", "app.log"}, false},
        {"python3", {"-m", "pytest"}, false},
        {"python3", {"-m", "http.server", "8000"}, true},
        {"python", {"src/manage.py", "runserver"}, true},
        {"uvicorn", {"app:app"}, true},
        {"jupyter", {"lab"}, true},
        {"yarn", {"start"}, true},
        {"tsc", {"-p", ".", "--watch"}, true},
        {"tsc", {"-p", "."}, false},
        {"cargo", {"watch", "-x", "run"}, true},
        {"cargo", {"tauri", "dev"}, true},
        {"php", {"-S", "localhost:8000"}, true},
        {"rails", {"s"}, true},
        {"journalctl", {"-u", "x", "-f"}, true},
        {"kubectl", {"logs", "pod", "-f"}, true},
        {"watch", {"ls"}, true},
        {"serve", {}, true},
        {"server", {}, false},
        {"bash", {"-lc", "ls | wc -l"}, false},
        {"sh", {"-c", "echo hi; exec npm start"}, true},
        {"bash", {"-c", "(uvicorn app:app)"}, true},
        {"cmd", {"/C", "npm", "run", "dev"}, true},
        {"bash", {"-c", "   "}, false},
    };
    for (const auto& k : cases) {
        std::string line = shell_line(k.command, k.args);
        SCOPED_TRACE(line);
        EXPECT_EQ(is_long_running(line), k.long_running);
        auto r = bound(k.command, k.args);
        ASSERT_EQ(r.has_value(), k.long_running);
        if (r) {
            EXPECT_EQ(r->program, "bash");
            // An assertion rather than an expectation, since the lines below index both arguments.
            ASSERT_EQ(r->args.size(), 2u);
            EXPECT_EQ(r->args[0], "-c");
            // The script holds a log name with the current time, so only the quoted line in it can
            // be compared.
            EXPECT_NE(r->args[1].find(sh_quote(line)), std::string::npos);
        }
    }
}

TEST(LongRunning, LinesAndQuoting) {
    EXPECT_EQ(shell_line("echo", {"a b", "it's", "", "x=1,y@2%"}),
              "echo 'a b' 'it'\\''s' '' x=1,y@2%");
    // The script is taken as it stands, its pipe unquoted, and the word after it is dropped. The
    // next two cases miss that path, one by its option and one for want of a script, and are
    // joined as plain words.
    EXPECT_EQ(shell_line("bash", {"-lc", "a | b > c", "ignored"}), "a | b > c");
    EXPECT_EQ(shell_line("bash", {"-x", "script"}), "bash -x script");
    EXPECT_EQ(shell_line("bash", {"-c"}), "bash -c");
    EXPECT_EQ(shell_line("cmd.exe", {"/c", "dir", "x y"}), "dir x y");
    EXPECT_EQ(sh_quote(""), "''");
    EXPECT_FALSE(is_safe_word(""));
    EXPECT_FALSE(is_safe_word("a*"));
    EXPECT_TRUE(is_safe_word("_@%+=:,./-Az09"));
}

TEST(LongRunning, LogNames) {
    // The time is digits only, so the first dash ends it, even when the text has dashes of its
    // own.
    auto check = [](const std::string& name, const std::string& text) {
        auto dash = name.find('-');
        ASSERT_NE(dash, std::string::npos);
        EXPECT_GT(std::stoll(name.substr(0, dash)), 1600000000000LL);
        EXPECT_EQ(name.substr(dash + 1), text + ".log");
    };
    check(log_name("npm run dev"), "npm-run-dev");
    check(log_name("&& | ;"), "cmd");
    // The two bytes of the accented letter both act as separators and give one dash. The literal
    // is split because `d` would otherwise be read as part of the hex escape.
    check(log_name("a/b c\xC3\xA9"
                   "d"),
          "a-b-c-d");
    // 30 + 1 + 30 characters are cut to 40, which leaves 9 of the second run.
    check(log_name(std::string(30, 'x') + " " + std::string(30, 'y')),
          std::string(30, 'x') + "-" + std::string(9, 'y'));
}

TEST(LongRunning, VeryLongLinesStayCheap) {
    // Linear-time matching: a megabyte line must not blow the stack or take long.
    std::string line = "tail " + std::string(1 << 20, 'a') + " -n";
    EXPECT_FALSE(is_long_running(line));
    // The run of dashes counts as one option word, so the `-f` after it is still found; the run of
    // letters above is no option and ends the match.
    EXPECT_TRUE(is_long_running("tail " + std::string(1 << 20, '-') + " -f"));
}

}  // namespace
}  // namespace kestrova::tools::shell
