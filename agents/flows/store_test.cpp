/*
 * Drives FsFlowStore through its public calls against real folders, and checks both the values it
 * returns and what is left on disk. A test gets a folder or home of its own, fills it through put
 * or by writing files directly, then asks get, list or delete_flow about it. Listings that hold
 * several flows are gathered into a map by id, so those checks do not depend on the order of the
 * files. Cases about memory run the store in a child process with a capped address space, and
 * cases about blocking run it against a deadline, so a failure there ends as a failed check. The
 * last tests cover the free functions for ids, folders and the clock.
 */
#include "agents/flows/store.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fifo.h"
#include "testing/memory_cap.h"
#include "testing/scratch_dir.h"
#include "testing/scratch_home.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrova::agents;

// Sets both the access and the modification time, since utimensat takes the pair. Milliseconds are
// split into whole seconds and the rest in nanoseconds: 2500 becomes 2 s and 500000000 ns. The
// split needs a time at or after the epoch, because a negative remainder is not a valid tv_nsec. A
// failed ASSERT leaves only this helper; the calling test goes on with the failure recorded.
void set_mtime_ms(const fs::path& p, std::int64_t ms) {
    struct timespec times[2];
    times[0].tv_sec = ms / 1000;
    times[0].tv_nsec = (ms % 1000) * 1000000;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The name is spliced into the JSON text as it is, so it must hold nothing that needs escaping,
// such as a quote or a backslash. "zeta" is written before "alpha" on purpose for the checks on
// key order: a stored file with them the other way round shows that the keys were sorted.
Json valid_doc(const std::string& name) {
    return Json::parse(R"({"name":")" + name +
                       R"(","description":"d","nodes":[],"edges":[],"zeta":{},"alpha":[]})");
}

// Json() is null, so the four values cover an array, a string, a number and null. The missing
// folder at the end shows that the document's type is checked before the folder is created.
TEST(FlowStore, PutRefusesNonObjectsAndTouchesNothing) {
    kestrova::testing::ScratchDir tmp;
    FsFlowStore store(tmp.path() / "flows");
    for (const Json& doc : {Json::array(), Json("text"), Json(3), Json()}) {
        auto r = store.put("a", doc);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, StoreErrorKind::InvalidData);
        EXPECT_EQ(r.error().message, "flow document must be a JSON object");
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "flows"));
}

TEST(FlowStore, PutSetsTheIdAndWritesSortedPrettyJson) {
    kestrova::testing::ScratchDir tmp;
    // None of the three nested folders exists yet, so the put has to create the whole chain.
    FsFlowStore store(tmp.path() / "a" / "b" / "flows");
    // The document brings its own id "B"; the id given to put wins, in the summary and in the
    // file.
    auto env = store.put("c", Json::parse(R"({"name":"A","id":"B"})"));
    ASSERT_TRUE(env.has_value()) << env.error().message;
    EXPECT_EQ(env->id, "c");
    EXPECT_EQ(env->name, "A");
    EXPECT_EQ(env->version, "1.0");
    EXPECT_EQ(env->description, "");
    // An incomplete document is still saved. Validity is something the summary reports, not a
    // condition for storing.
    EXPECT_FALSE(env->valid);
    EXPECT_EQ(env->error, "missing field `description`");
    EXPECT_EQ(kestrova::testing::read_file(store.dir() / "c.json"),
              "{\n  \"id\": \"c\",\n  \"name\": \"A\"\n}");

    auto full = store.put("full", valid_doc("N"));
    ASSERT_TRUE(full.has_value());
    EXPECT_TRUE(full->valid);
    EXPECT_FALSE(full->error.has_value());
    // The keys come out sorted because nlohmann::json keeps objects in a std::map; "id", which the
    // document did not have, lands between "edges" and "name". The text is indented by two spaces
    // and has no newline at its end, and the comparison is byte for byte.
    EXPECT_EQ(kestrova::testing::read_file(store.dir() / "full.json"),
              "{\n  \"alpha\": [],\n  \"description\": \"d\",\n  \"edges\": [],\n  \"id\": "
              "\"full\",\n  \"name\": \"N\",\n  \"nodes\": [],\n  \"zeta\": {}\n}");
    auto back = store.get("full");
    ASSERT_TRUE(back.has_value());
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ((**back)["id"], "full");
    EXPECT_EQ((**back)["name"], "N");
}

TEST(FlowStore, GetMissingAndBrokenFiles) {
    kestrova::testing::ScratchDir tmp;
    FsFlowStore store(tmp.path());
    auto none = store.get("nothing");
    // A missing file is a success that holds an empty optional, so callers have two levels to
    // check: the expected for errors, then the optional for presence.
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    kestrova::testing::write_file(tmp.path() / "broken.json", "{");
    auto broken = store.get("broken");
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().kind, StoreErrorKind::InvalidData);
    EXPECT_FALSE(broken.error().message.empty());
    // The message is shown to users, so the prefix that nlohmann's exceptions put before their
    // text must not come through.
    EXPECT_EQ(broken.error().message.find("[json.exception"), std::string::npos);

    // The byte E9 opens a three-byte sequence in UTF-8, but a plain quote follows it, so the text
    // is not valid UTF-8 although its JSON structure is complete.
    kestrova::testing::write_file(tmp.path() / "latin.json", "\"\xe9\"");
    auto latin = store.get("latin");
    ASSERT_FALSE(latin.has_value());
    EXPECT_EQ(latin.error().kind, StoreErrorKind::InvalidData);

    // Reading is more lenient than writing: put refuses an array, while get hands back whatever
    // JSON value the file holds.
    kestrova::testing::write_file(tmp.path() / "array.json", "[1]");
    auto array = store.get("array");
    ASSERT_TRUE(array.has_value());
    EXPECT_TRUE((*array)->is_array());
}

TEST(FlowStore, RefusedIdsTouchNoFile) {
    kestrova::testing::ScratchDir tmp;
    const fs::path dir = tmp.path() / "flows";
    FsFlowStore store(dir);
    // Something outside the folder that a traversing id would reach.
    kestrova::testing::write_file(tmp.path() / "outside.json", "{}");
    // The last id is built with an explicit length of 3 to keep the NUL byte inside it. Built from
    // the literal alone it would end at the NUL and become the acceptable id "a".
    for (const std::string& id :
         {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
          std::string("../outside"), std::string("/etc/passwd"), std::string("a\0b", 3)}) {
        auto put = store.put(id, valid_doc("x"));
        ASSERT_FALSE(put.has_value()) << id;
        EXPECT_EQ(put.error().kind, StoreErrorKind::InvalidInput);
        auto get = store.get(id);
        ASSERT_FALSE(get.has_value()) << id;
        EXPECT_EQ(get.error().kind, StoreErrorKind::InvalidInput);
        auto del = store.delete_flow(id);
        ASSERT_FALSE(del.has_value()) << id;
        EXPECT_EQ(del.error().kind, StoreErrorKind::InvalidInput);
    }
    // The folder is still missing after seven refused puts, so the id is checked before anything
    // is created.
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(fs::exists(tmp.path() / "outside.json"));
}

TEST(FlowStore, ListShowsOnlyFlowFiles) {
    kestrova::testing::ScratchDir tmp;
    FsFlowStore store(tmp.path());
    // A folder that does not exist counts as an empty library, not as an error; this is the state
    // before the first save.
    auto missing = FsFlowStore(tmp.path() / "missing").list();
    ASSERT_TRUE(missing.has_value());
    EXPECT_TRUE(missing->empty());

    ASSERT_TRUE(store.put("good", valid_doc("Good")).has_value());
    // The extension is matched by case, so "UPPER.JSON" is not a flow. The bare ".json" below is
    // none either, as nothing before the extension could serve as its id.
    kestrova::testing::write_file(tmp.path() / "UPPER.JSON", "{}");
    kestrova::testing::write_file(tmp.path() / "notes.txt", "{}");
    kestrova::testing::write_file(tmp.path() / ".json", "{}");
    // Leftovers of interrupted saves, whole or half-written.
    kestrova::testing::write_file(tmp.path() / ".good.json.tmp", "{\"name\":");
    kestrova::testing::write_file(
        tmp.path() / ".good.json.0b6d8d5e-1111-4a4a-8a8a-000000000000.tmp", "{\"na");
    kestrova::testing::write_file(tmp.path() / "junk.json", "{not json");
    kestrova::testing::write_file(tmp.path() / "nameless.json",
                                  R"({"name":"","version":"","description":5})");
    kestrova::testing::write_file(tmp.path() / "numbered.json",
                                  R"({"name":7,"version":"2.0","description":"x"})");

    auto list = store.list();
    ASSERT_TRUE(list.has_value());
    std::map<std::string, FlowEnvelope> by_id;
    for (const auto& e : *list) by_id[e.id] = e;
    // The four are good, junk, nameless and numbered. The size is checked before the lookups
    // because by_id[...] adds an empty entry for an id that is not there.
    EXPECT_EQ(by_id.size(), 4u);
    ASSERT_TRUE(by_id.contains("good"));
    EXPECT_TRUE(by_id["good"].valid);
    EXPECT_EQ(by_id["good"].name, "Good");
    // to_json leaves "error" out when there is none, and keeps the order of insertion, unlike the
    // sorted stored file. The time is taken from the entry itself because it depends on when the
    // test runs.
    EXPECT_EQ(by_id["good"].to_json().dump(),
              R"({"id":"good","name":"Good","description":"d","version":"1.0","updatedAt":)" +
                  std::to_string(by_id["good"].updated_at) + R"(,"valid":true})");
    ASSERT_TRUE(by_id.contains("junk"));
    EXPECT_EQ(by_id["junk"].name, "junk");
    // The default version "1.0" applies only to a document that could be parsed; an unreadable
    // file gets an empty version, and its name falls back to the id.
    EXPECT_EQ(by_id["junk"].version, "");
    EXPECT_EQ(by_id["junk"].description, "");
    EXPECT_FALSE(by_id["junk"].valid);
    EXPECT_EQ(by_id["junk"].error, "unreadable flow document");
    // An empty name or version counts as absent, and a description that is not a string becomes
    // empty.
    EXPECT_EQ(by_id["nameless"].name, "nameless");
    EXPECT_EQ(by_id["nameless"].version, "1.0");
    EXPECT_EQ(by_id["nameless"].description, "");
    EXPECT_FALSE(by_id["nameless"].valid);
    // A name of the wrong type, here the number 7, falls back to the id like an empty one, while
    // the good version beside it is kept.
    EXPECT_EQ(by_id["numbered"].name, "numbered");
    EXPECT_EQ(by_id["numbered"].version, "2.0");
}

TEST(FlowStore, ListIsNewestFirst) {
    kestrova::testing::ScratchDir tmp;
    FsFlowStore store(tmp.path());
    kestrova::testing::write_file(tmp.path() / "old.json", "{}");
    kestrova::testing::write_file(tmp.path() / "new.json", "{}");
    // The times are set by hand because two files written one after the other could share a
    // timestamp, which would leave their order open. The summaries must then give back exactly
    // 1000 and 2000 milliseconds.
    set_mtime_ms(tmp.path() / "old.json", 1000);
    set_mtime_ms(tmp.path() / "new.json", 2000);
    auto list = store.list();
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].id, "new");
    EXPECT_EQ((*list)[0].updated_at, 2000u);
    EXPECT_EQ((*list)[1].id, "old");
    EXPECT_EQ((*list)[1].updated_at, 1000u);
}

TEST(FlowStore, DeleteTwice) {
    kestrova::testing::ScratchDir tmp;
    FsFlowStore store(tmp.path());
    ASSERT_TRUE(store.put("x", valid_doc("X")).has_value());
    auto first = store.delete_flow("x");
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(*first);
    // Deleting a flow that is already gone is a success with the value false, so a caller can
    // repeat a delete without handling an error.
    auto second = store.delete_flow("x");
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(*second);
}

TEST(FlowStore, ConcurrentSavesOfOneIdLeaveOneWholeDocument) {
    kestrova::testing::ScratchDir tmp;
    FsFlowStore store(tmp.path());
    // Documents large enough that their writes take several system calls.
    auto big = [](const std::string& name) {
        Json doc = valid_doc(name);
        // The filler repeats the first letter of the name, so a file mixed from both saves would
        // match neither expected document in the final comparison.
        doc["filler"] = std::string(200000, name[0]);
        return doc;
    };
    const Json a = big("aaa");
    const Json b = big("bbb");
    std::set<std::string> errors;
    std::mutex mu;
    auto saver = [&](const Json& doc) {
        for (int i = 0; i < 40; ++i) {
            auto r = store.put("same", doc);
            if (!r) {
                // The lock guards only the set of messages, which both threads may change. The
                // calls to the store are left unlocked, since their overlap is what is being
                // tested.
                std::lock_guard lock(mu);
                errors.insert(r.error().message);
            }
        }
    };
    // std::thread copies its arguments, so std::cref is needed to pass the large documents by
    // reference. Both live until after the joins below.
    std::thread t1(saver, std::cref(a));
    std::thread t2(saver, std::cref(b));
    // Meanwhile a reader only ever sees a whole document.
    for (int i = 0; i < 40; ++i) {
        auto r = store.get("same");
        ASSERT_TRUE(r.has_value()) << r.error().message;
        // The reader may come before the first save has finished, and then there is rightly no
        // document yet.
        if (r->has_value()) {
            const auto& name = (**r)["name"].get_ref<const std::string&>();
            EXPECT_TRUE(name == "aaa" || name == "bbb");
        }
    }
    // Both threads must have ended before the set is read without the lock and before the folder
    // is searched for leftovers.
    t1.join();
    t2.join();
    EXPECT_TRUE(errors.empty()) << *errors.begin();
    auto stored = store.get("same");
    ASSERT_TRUE(stored.has_value());
    ASSERT_TRUE(stored->has_value());
    // The stored document carries the id set by put, so the expected ones need it too before they
    // can compare equal.
    Json expected_a = a, expected_b = b;
    expected_a["id"] = "same";
    expected_b["id"] = "same";
    EXPECT_TRUE(**stored == expected_a || **stored == expected_b);
    // Eighty saves must leave one file: a temporary file that was not renamed or removed would
    // show up here.
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
        EXPECT_EQ(entry.path().filename(), "same.json") << "left behind: " << entry.path();
    }
}

// Gives a flow document whose payload is `depth` arrays one inside the other: a depth of 3 gives
// [[[]]]. The brackets balance, so the text is well-formed JSON and only its depth can be the
// reason for a refusal. The payload already sits inside four levels (document, nodes, node, data),
// so the whole is depth + 4 levels deep.
std::string deep_payload_text(int depth) {
    return R"({"name":"Deep","description":"d","edges":[],"nodes":[{"id":"a","type":"agent",)"
           R"("position":{"x":0,"y":0},"data":{"name":"A","payload":)" +
           std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + "}}]}";
}

TEST(FlowStore, DocumentsNestedTooDeeplyAreRefusedNotFollowed) {
    kestrova::testing::ScratchDir tmp;
    FsFlowStore store(tmp.path());
    ASSERT_TRUE(store.put("good", valid_doc("Good")).has_value());
    kestrova::testing::write_file(tmp.path() / "deep.json", deep_payload_text(100000));

    // Listing the folder reads every file: the deep one is shown as unreadable.
    auto list = store.list();
    ASSERT_TRUE(list.has_value());
    std::map<std::string, FlowEnvelope> by_id;
    for (const auto& e : *list) by_id[e.id] = e;
    ASSERT_EQ(by_id.size(), 2u);
    EXPECT_TRUE(by_id["good"].valid);
    EXPECT_FALSE(by_id["deep"].valid);
    EXPECT_EQ(by_id["deep"].error, "unreadable flow document");

    // get names the exact reason, while the listing above gives the same file its general text for
    // unreadable documents.
    auto got = store.get("deep");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, StoreErrorKind::InvalidData);
    EXPECT_EQ(got.error().message, "JSON nested more than 256 levels deep");

    // A deep value built in memory is not written either.
    Json payload = 0;
    // Wraps the value from the inside out, moving it at each step. Copying would walk all the
    // levels built so far, recursively, on every round.
    for (int i = 0; i < 100000; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(payload));
        payload = std::move(outer);
    }
    Json doc = valid_doc("Deep");
    doc["payload"] = std::move(payload);
    // The document is moved in because copying a json value recurses once per level, and 100000
    // levels could exhaust the stack before put is even entered.
    auto put = store.put("deep2", std::move(doc));
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error().kind, StoreErrorKind::InvalidData);
    EXPECT_EQ(put.error().message, "JSON nested more than 256 levels deep");
    EXPECT_FALSE(fs::exists(tmp.path() / "deep2.json"));
}

// Runs `body` in a child process whose address space is capped `headroom` bytes above what it
// uses now, and gives the child's wait status. The body's return value is the exit code.
TEST(FlowStore, ASaveThatDoesNotFitInMemoryIsAnErrorValue) {
    if (kestrova::testing::kSanitized) {
        GTEST_SKIP() << "the sanitizers reserve their own address space, so a cap on it proves "
                        "nothing";
    }
    kestrova::testing::ScratchDir tmp;
    const fs::path dir = tmp.path();
    // 48 MiB of control characters: stored as "\u0001" each, the text would be 288 MiB, more
    // than the 160 MiB the child may still map.
    const int status = kestrova::testing::in_child_with_memory_cap(160u << 20, [&dir]() -> int {
        FsFlowStore store(dir);
        Json doc = valid_doc("Huge");
        doc["filler"] = std::string(48u << 20, '\x01');
        // Moved, so that the 48 MiB string is not held twice under the cap and the memory runs out
        // while the text is being made.
        auto r = store.put("huge", std::move(doc));
        if (r.has_value()) return 10;
        if (r.error().message != "out of memory") return 11;
        // Nothing half-written is left behind.
        for (const auto& entry : fs::directory_iterator(dir)) {
            (void)entry;
            return 12;
        }
        // The store goes on working once memory is there again.
        if (!store.put("small", valid_doc("Small")).has_value()) return 13;
        return 0;
    });
    // WEXITSTATUS has a meaning only for a child that exited by itself, so death by a signal is
    // ruled out first.
    ASSERT_TRUE(WIFEXITED(status)) << "the child died with signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A flow file of exactly 64 MiB is read; one byte more and get refuses it by its path, while the
// listing shows it as any file it cannot read, beside the others.
TEST(FlowStore, FilesPastTheCapAreRefusedByGetAndListedAsUnreadable) {
    kestrova::testing::ScratchHome home;
    FsFlowStore store(flows_dir());
    ASSERT_TRUE(store.put("small", valid_doc("Small")).has_value());
    const fs::path big = flows_dir() / "big.json";
    // Parsing 64 MiB takes minutes under the sanitizers, so only the plain build reads the file
    // at the cap; the refusal past it reads nothing and runs in every build.
    if (!kestrova::testing::kSanitized) {
        std::string text = R"({"name":"Big"})";
        // Pads the 14 characters of JSON with spaces up to 67108864 bytes. Whitespace after a JSON
        // value is ignored, so the file is exactly at the cap and still parses to the small
        // object.
        text.resize(kMaxFlowDocument, ' ');
        kestrova::testing::write_file(big, text);
        auto at_cap = store.get("big");
        ASSERT_TRUE(at_cap.has_value()) << at_cap.error().message;
        EXPECT_EQ(**at_cap, Json::parse(R"({"name":"Big"})"));
    }

    kestrova::testing::write_file(big, "");
    // Sets the length to 67108865 bytes without writing them. The content is not JSON, but the
    // message checked below is about the size, which shows that the size is looked at first.
    fs::resize_file(big, kMaxFlowDocument + 1);
    auto past = store.get("big");
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().message, big.string() + " is larger than 64 MiB");
    auto list = store.list();
    ASSERT_TRUE(list.has_value());
    std::map<std::string, FlowEnvelope> by_id;
    for (const auto& e : *list) by_id[e.id] = e;
    ASSERT_EQ(by_id.size(), 2u);
    EXPECT_FALSE(by_id["big"].valid);
    EXPECT_EQ(by_id["big"].error, "unreadable flow document");
    EXPECT_TRUE(by_id["small"].valid);
}

// The attack: a FIFO that no one writes in the place of a flow file, and of the autosave (a store
// of its own over the ".autosave" folder). get refuses it by its path at once; the listing shows it
// as unusable with that text, beside the other flows, instead of waiting on it for ever.
TEST(FlowStore, AFifoInPlaceOfAFlowIsRefusedNotWaitedOn) {
    kestrova::testing::ScratchHome home;
    FsFlowStore store(flows_dir());
    FsFlowStore autosave(autosave_dir());
    ASSERT_TRUE(store.put("small", valid_doc("Small")).has_value());
    const kestrova::testing::Fifo flow(flows_dir() / "x.json");
    const kestrova::testing::Fifo canvas(autosave_dir() / "canvas.json");
    const std::vector<const kestrova::testing::Fifo*> fifos = {&flow, &canvas};
    constexpr auto kDeadline = std::chrono::seconds(5);

    // Holds pointers to the stores and FIFOs above, which outlive the loop, so building the list
    // of cases copies none of them.
    struct Case {
        const FsFlowStore* store;
        std::string id;
        const kestrova::testing::Fifo* fifo;
    };
    for (const Case& c : {Case{&store, "x", &flow}, Case{&autosave, "canvas", &canvas}}) {
        SCOPED_TRACE(c.id);
        // Opening a FIFO for reading normally blocks until some process opens it for writing, so a
        // plain open would hang here. The result has two layers: the outer one is empty when the
        // call did not end by the deadline, the inner one is the store's own answer.
        auto got = kestrova::testing::ends_within(kDeadline, "get", fifos,
                                                  [&] { return c.store->get(c.id); });
        ASSERT_TRUE(got.has_value());
        ASSERT_FALSE(got->has_value());
        EXPECT_EQ(got->error().message, c.fifo->path().string() + " is not a regular file");
        EXPECT_EQ(got->error().kind, StoreErrorKind::InvalidData);
    }

    auto list =
        kestrova::testing::ends_within(kDeadline, "list", fifos, [&] { return store.list(); });
    ASSERT_TRUE(list.has_value());
    ASSERT_TRUE(list->has_value());
    std::map<std::string, FlowEnvelope> by_id;
    for (const auto& e : **list) by_id[e.id] = e;
    // Only "small" and "x" count: the other FIFO lies in the autosave folder, which the flow list
    // does not enter.
    ASSERT_EQ(by_id.size(), 2u);
    EXPECT_TRUE(by_id["small"].valid);
    EXPECT_FALSE(by_id["x"].valid);
    EXPECT_EQ(by_id["x"].error, flow.path().string() + " is not a regular file");
    // The user can remove it like a flow.
    EXPECT_EQ(store.delete_flow("x"), true);
}

// A save whose file would be past the cap writes nothing, so get never meets a file of its own
// that it refuses.
TEST(FlowStore, ASaveThatWouldPassTheCapWritesNothing) {
    if (kestrova::testing::kSanitized) {
        GTEST_SKIP() << "writing out 64 MiB takes minutes under the sanitizers";
    }
    kestrova::testing::ScratchDir tmp;
    FsFlowStore store(tmp.path() / "flows");
    Json doc = valid_doc("Huge");
    // The filler alone is as long as the cap, and each 'f' takes one byte in the file, so the
    // quotes and the other members push the text past it.
    doc["filler"] = std::string(kMaxFlowDocument, 'f');
    auto r = store.put("huge", std::move(doc));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message,
              (tmp.path() / "flows" / "huge.json").string() + " would be larger than 64 MiB");
    // The folder does not exist either, so the size is settled before the store touches the file
    // system.
    EXPECT_FALSE(fs::exists(tmp.path() / "flows"));
}

// The attack: a flow file of 1 GiB (sparse). A child that may map only 32 MiB more gets and lists
// it at once, never reading it whole.
TEST(FlowStore, AGigabyteFlowFileIsNotReadWhole) {
    if (kestrova::testing::kSanitized) {
        GTEST_SKIP() << "the sanitizers reserve their own address space, so a cap on it proves "
                        "nothing";
    }
    kestrova::testing::ScratchDir tmp;
    FsFlowStore store(tmp.path());
    ASSERT_TRUE(store.put("small", valid_doc("Small")).has_value());
    kestrova::testing::write_file(tmp.path() / "huge.json", "");
    fs::resize_file(tmp.path() / "huge.json", std::uint64_t{1} << 30);
    // The times fix the order of the listing, huge before small, which the text compared at the
    // end relies on.
    set_mtime_ms(tmp.path() / "small.json", 1000);
    set_mtime_ms(tmp.path() / "huge.json", 2000);
    // The child puts its findings into one string for the parent to compare. If list fails,
    // value_or gives an empty vector, the entries are absent from the text and the comparison
    // fails.
    const auto answer = kestrova::testing::answer_in_child_with_memory_cap(32u << 20, [&] {
        auto got = store.get("huge");
        auto list = store.list();
        std::string said = got ? "read" : got.error().message;
        for (const auto& e : list.value_or(std::vector<FlowEnvelope>{}))
            said += " | " + e.id + ": " + e.error.value_or("valid");
        return said;
    });
    ASSERT_TRUE(answer.exited_cleanly()) << answer.how_it_ended();
    const std::string huge = (tmp.path() / "huge.json").string();
    EXPECT_EQ(answer.said,
              huge + " is larger than 64 MiB | huge: unreadable flow document | small: valid");
}

TEST(FlowStore, ListRemovesItsOwnStaleTemporaryFiles) {
    kestrova::testing::ScratchDir tmp;
    FsFlowStore store(tmp.path());
    ASSERT_TRUE(store.put("good", valid_doc("Good")).has_value());
    // Signed, so that taking an age away from it stays in signed arithmetic, as set_mtime_ms
    // expects.
    const std::int64_t now = static_cast<std::int64_t>(now_ms());
    struct Leftover {
        std::string name;
        std::int64_t age_ms;
        bool removed;
    };
    // A file is removed only when its name has the form ".<id>.json.<uuid>.tmp" and it is over a
    // minute old. The age of 61000 ms lies just past that limit and 5000 ms well within it. The
    // last four are old enough but each breaks the form: no uuid, no flow name, a middle part that
    // is not a uuid, no leading dot.
    const std::vector<Leftover> leftovers = {
        // Saves killed before their rename, two minutes ago: gone.
        {".good.json.0b6d8d5e-1111-4a4a-8a8a-000000000000.tmp", 120000, true},
        {".other.json.9f1e2d3c-4b5a-4c6d-8e7f-0123456789ab.tmp", 61000, true},
        // A save that may still be running: kept.
        {".good.json.1b6d8d5e-1111-4a4a-8a8a-000000000000.tmp", 5000, false},
        // Not names this store gives its temporary files: kept whatever their age.
        {".good.json.tmp", 120000, false},
        {"notes.tmp", 120000, false},
        {".good.json.not-a-uuid.tmp", 120000, false},
        {"good.json.0b6d8d5e-1111-4a4a-8a8a-000000000000.tmp", 120000, false},
    };
    for (const auto& l : leftovers) {
        kestrova::testing::write_file(tmp.path() / l.name, "{\"na");
        // Writing a file sets its time to the present, so the age has to be given after the
        // content.
        set_mtime_ms(tmp.path() / l.name, now - l.age_ms);
    }
    // A stale-looking folder is not a file of ours.
    const std::string folder = ".x.json.2b6d8d5e-1111-4a4a-8a8a-000000000000.tmp";
    // Both its name and its age fit the rule, so only its being a folder can save it from removal.
    fs::create_directory(tmp.path() / folder);
    set_mtime_ms(tmp.path() / folder, now - 120000);

    // Listing is what does the cleaning up, so the checks on the files must come after this call.
    auto list = store.list();
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].id, "good");
    for (const auto& l : leftovers) {
        EXPECT_EQ(fs::exists(tmp.path() / l.name), !l.removed) << l.name;
    }
    EXPECT_TRUE(fs::is_directory(tmp.path() / folder));
    EXPECT_TRUE(fs::exists(tmp.path() / "good.json"));
}

TEST(FlowIds, ValidityRule) {
    // "runs" and "w" show that the reserved words are compared whole, not as prefixes, and 64
    // characters is the longest id allowed.
    for (const std::string& id : {std::string("a"), std::string("my-flow_2"), std::string("runs"),
                                  std::string("w"), std::string(64, 'z')}) {
        EXPECT_TRUE(is_valid_flow_id(id)) << id;
    }
    // Each id breaks one rule: empty, one byte too long, the two reserved words, a capital letter,
    // a dot, a space, two bytes outside ASCII, a slash.
    for (const std::string& id :
         {std::string(""), std::string(65, 'z'), std::string("ws"), std::string("run"),
          std::string("Abc"), std::string("a.b"), std::string("a b"), std::string("caf\xc3\xa9"),
          std::string("a/b")}) {
        EXPECT_FALSE(is_valid_flow_id(id)) << id;
    }
}

TEST(FlowFolders, FollowHome) {
    const kestrova::testing::ScopedHome home("/home/someone");
    EXPECT_EQ(flows_dir(), fs::path("/home/someone/.kestrova/flows"));
    EXPECT_EQ(autosave_dir(), fs::path("/home/someone/.kestrova/flows/.autosave"));
    ::unsetenv("HOME");
    // Paths are compared by their parts, not by the folders they lead to, so the leading "./" is
    // part of what is expected here and nothing has to exist on disk.
    EXPECT_EQ(flows_dir(), fs::path("./.kestrova/flows"));
}

TEST(FlowFolders, StoreUnderATemporaryHome) {
    kestrova::testing::ScratchDir tmp;
    const kestrova::testing::ScopedHome home(tmp.path().string());
    FsFlowStore autosave(autosave_dir());
    // An empty object is enough for a save, since put asks for an object and not for a complete
    // flow.
    ASSERT_TRUE(autosave.put("canvas", Json::object()).has_value());
    EXPECT_TRUE(fs::exists(tmp.path() / ".kestrova" / "flows" / ".autosave" / "canvas.json"));
    // The autosave folder does not show up in the flow list.
    auto list = FsFlowStore(flows_dir()).list();
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->empty());
}

TEST(FlowClock, NowIsAfterTheEpoch) {
    // The bound is in milliseconds: a clock that gave seconds by mistake would fall short of it by
    // a factor of about a thousand.
    EXPECT_GT(now_ms(), 1600000000000u);
}

}  // namespace
