/*
 * Checks how the task records read from JSON and write back, comparing failure texts and dumped
 * JSON word for word. Most cases start from one valid document and change a single place in it, so
 * the failure can come only from that change. Reading is strict about types and the case of words
 * but lets unknown keys pass, and writing drops those keys again. Dumped objects have their keys
 * in sorted order, which is why the expected texts do not follow the order of the input. The last
 * test applies patches to documents already read.
 */
#include <string>

#include <gtest/gtest.h>

#include "tasks/task.h"
#include "tasks/trigger.h"

namespace kestrova::tasks {
namespace {

// A document that reads without failure. `execution` is empty and `scope` is absent, so the
// defaults filled in for them show up in what is written back. Cases that expect one particular
// failure rely on everything else here staying valid.
Json base_doc() {
    return Json::parse(R"({
        "schema_version": 1, "id": "t1", "name": "Nightly", "kind": "shell",
        "payload": {"cmd": "make"}, "execution": {}, "triggers": [], "enabled": true,
        "origin": {"created_by": "user", "created_at": "2025-03-01T10:00:00Z"}
    })");
}

// Takes the document by value, so the caller's copy is untouched. Steps of the pointer that do not
// exist yet are created: "/change_request/id" on the base document makes a `change_request` object
// holding only `id`.
Json with(Json doc, const std::string& pointer, Json value) {
    doc[Json::json_pointer(pointer)] = std::move(value);
    return doc;
}

// Removes a key of the outermost object only; nested keys are not reached.
Json without(Json doc, const std::string& key) {
    doc.erase(key);
    return doc;
}

// A document that reads well gives "(read)", which equals no expected failure text, so a wrongly
// accepted case shows up as an ordinary mismatch.
std::string failure(const Json& doc) {
    auto r = TaskDocument::read(doc);
    return r ? std::string("(read)") : r.error();
}

// Two orders are at work. Values are checked as the sorted keys are visited, while absent fields
// are reported in an order of their own: with both `name` and `enabled` gone, `name` is named
// although `enabled` sorts first.
TEST(TaskDocumentTest, ReadFailuresNameTheFirstProblem) {
    Json only_version = Json{{"schema_version", 1}};
    Json no_name_no_enabled = without(without(base_doc(), "name"), "enabled");
    // `id` and `enabled` both have the wrong type. `enabled` sorts before `id`, so the boolean is
    // the one reported.
    Json two_bad = with(with(base_doc(), "/id", 5), "/enabled", 1);
    // Numbers are judged by their JSON type as well as their size: 4294967296 is one past the
    // largest u32, and 1.0 is refused as floating point although it is whole. In the list of three
    // triggers the first is good and the second lacks `expr`, so reading stops before the unknown
    // type of the third. An archive date of the wrong JSON type gets a type failure, while a
    // string that is no date gets the date parser's own text.
    const std::pair<Json, const char*> cases[] = {
        {without(base_doc(), "kind"), "missing field `kind`"},
        {only_version, "missing field `id`"},
        {no_name_no_enabled, "missing field `name`"},
        {without(base_doc(), "payload"), "missing field `payload`"},
        {with(base_doc(), "/scope", nullptr), "invalid type: null, expected struct ScopeSpec"},
        {with(base_doc(), "/triggers", nullptr), "invalid type: null, expected a sequence"},
        {with(base_doc(), "/enabled", "true"), "invalid type: string \"true\", expected a boolean"},
        {with(base_doc(), "/schema_version", 4294967296ULL),
         "invalid value: integer `4294967296`, expected u32"},
        {with(base_doc(), "/schema_version", -1), "invalid value: integer `-1`, expected u32"},
        {with(base_doc(), "/schema_version", 1.0),
         "invalid type: floating point `1.0`, expected u32"},
        {with(base_doc(), "/execution/env", Json{{"A", "1"}, {"B", 2}}),
         "invalid type: integer `2`, expected a string"},
        {with(base_doc(), "/execution/env", nullptr), "invalid type: null, expected a map"},
        {with(base_doc(), "/execution/timeout_secs", -1),
         "invalid value: integer `-1`, expected u64"},
        {with(base_doc(), "/execution/timeout_secs", 2.5),
         "invalid type: floating point `2.5`, expected u64"},
        {with(base_doc(), "/execution/overlap", "Allow"),
         "unknown variant `Allow`, expected `skip` or `allow`"},
        {with(base_doc(), "/execution/overlap", nullptr),
         "invalid type: null, expected string or map"},
        {with(base_doc(), "/execution", nullptr),
         "invalid type: null, expected struct ExecutionSpec"},
        {with(base_doc(), "/result", Json{{"shape", 1}}), "missing field `mode`"},
        {with(base_doc(), "/result", Json{{"mode", "Data"}}),
         "unknown variant `Data`, expected `text` or `data`"},
        {with(base_doc(), "/channel", Json::object()), "missing field `shared`"},
        {with(base_doc(), "/origin", Json{{"created_by", "u"}}), "missing field `created_at`"},
        {with(base_doc(), "/origin", nullptr), "invalid type: null, expected struct Origin"},
        {with(base_doc(), "/archived_at", "yesterday"), "input contains invalid characters"},
        {with(base_doc(), "/archived_at", 5),
         "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
        {Json("doc"), "invalid type: string \"doc\", expected struct TaskDocument"},
        {two_bad, "invalid type: integer `1`, expected a boolean"},
        {with(base_doc(), "/triggers",
              Json::parse(R"([{"type":"event","topic":"a"},{"type":"cron"},{"type":"x"}])")),
         "missing field `expr`"},
        {with(base_doc(), "/triggers", Json::parse(R"([{"type":3}])")),
         "invalid type: integer `3`, expected variant identifier"},
        {with(base_doc(), "/proposal", Json{{"by", "a"}}), "missing field `proposed_at`"},
        {with(base_doc(), "/change_request/id", "cr"), "missing field `by`"},
    };
    // The document is printed with a mismatch, since many rows share the same kind of message.
    for (const auto& [doc, why] : cases) EXPECT_EQ(failure(doc), why) << doc.dump();
}

// Unknown keys are planted at the top level and inside `execution`, `origin` and `result`, and
// none of them may come back.
TEST(TaskDocumentTest, WriteBackKeepsWhatTheRecordsKnowAndDropsTheRest) {
    Json doc = base_doc();
    // The payload is free-form, so its null and its nested object must survive as they are, unlike
    // unknown keys elsewhere.
    doc["payload"] = Json{{"z", Json{{"deep", 1}}}, {"a", nullptr}};
    doc["unknown"] = 1;
    // An empty `env` is left out when written, whereas the unset `timeout_secs` and `workdir` are
    // written as null.
    doc["execution"] = Json{{"extra", true}, {"env", Json::object()}};
    doc["origin"]["note"] = "x";
    // The offset is resolved on reading, so this comes back as 08:00:00Z.
    doc["archived_at"] = "2025-03-01T10:00:00+02:00";
    // Null stands for absent in `proposal`, `channel` and the `shape` of a result, and all three
    // are gone from the written text.
    doc["proposal"] = nullptr;
    doc["channel"] = nullptr;
    doc["result"] = Json{{"mode", "data"}, {"shape", nullptr}, {"other", 1}};
    auto read = TaskDocument::read(doc);
    ASSERT_TRUE(read.has_value()) << read.error();
    // Comparing the whole text also pins the defaults: overlap "skip" and a scope that does not
    // require a loaded project.
    EXPECT_EQ(read->write().dump(),
              R"({"archived_at":"2025-03-01T08:00:00Z","enabled":true,)"
              R"("execution":{"overlap":"skip","timeout_secs":null,"workdir":null},)"
              R"("id":"t1","kind":"shell","name":"Nightly",)"
              R"("origin":{"created_at":"2025-03-01T10:00:00Z","created_by":"user"},)"
              R"("payload":{"a":null,"z":{"deep":1}},"result":{"mode":"data"},)"
              R"("schema_version":1,"scope":{"requires_project_loaded":false},"triggers":[]})");
}

TEST(TaskDocumentTest, EdgeValuesReadAndWriteBack) {
    // A null payload is a value and not a missing field, an empty `kind` is accepted, and
    // 4294967295 is the largest version a u32 holds.
    auto read = TaskDocument::read(
        with(with(with(base_doc(), "/payload", nullptr), "/schema_version", 4294967295ULL), "/kind",
             ""));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_TRUE(read->payload.is_null());
    EXPECT_EQ(read->schema_version, 4294967295u);
    EXPECT_EQ(read->write()["payload"], nullptr);

    // Zero is a set timeout and must not be confused with an unset one, which is written as null.
    auto zero = TaskDocument::read(with(base_doc(), "/execution/timeout_secs", 0));
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero->write()["execution"]["timeout_secs"], 0);

    // Every execution field shown here is set, so `device`, `data_dir` and `env` now appear in the
    // output. The timeout is the largest 64-bit unsigned value and would lose digits if it passed
    // through a double. `env` is given as B, A and written as A, B.
    auto full = TaskDocument::read(
        with(base_doc(), "/execution",
             Json::parse(R"({"device":"d","workdir":"/w","data_dir":"/d","env":{"B":"2","A":"1"},)"
                         R"("timeout_secs":18446744073709551615,"overlap":"allow"})")));
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->write()["execution"].dump(),
              R"({"data_dir":"/d","device":"d","env":{"A":"1","B":"2"},"overlap":"allow",)"
              R"("timeout_secs":18446744073709551615,"workdir":"/w"})");

    // Copies must not share their environment map: adding a third entry to the copy leaves two in
    // the source.
    auto copy = *full;
    copy.execution.env["C"] = "3";
    EXPECT_EQ(full->execution.env.size(), 2u);
}

// Words and keys are case-sensitive: "UTC" is not `utc`, and a "Type" key does not count as
// `type`. A null `tz` is also refused, so the default time zone is had only by leaving the key
// out.
TEST(TriggerTest, ReadFailuresAndWriteForms) {
    const std::pair<const char*, const char*> failures[] = {
        {R"({"type":"cron","expr":"* * * * *","tz":"UTC"})",
         "unknown variant `UTC`, expected `local` or `utc`"},
        {R"({"type":"cron","expr":"* * * * *","tz":null})",
         "invalid type: null, expected string or map"},
        {R"({"expr":"* * * * *"})", "missing field `type`"},
        {R"({"Type":"cron","expr":"x"})", "missing field `type`"},
        {R"({"type":"interval"})",
         "unknown variant `interval`, expected one of `cron`, `event`, `webhook`, `task`"},
        {"null", "invalid type: null, expected internally tagged enum TriggerSpec"},
        {R"({"type":"webhook"})", "missing field `slug`"},
        {R"({"type":"task"})", "missing field `task`"},
        {R"({"type":"task","task":"a","on":"middle"})",
         "unknown variant `middle`, expected `start` or `end`"},
    };
    for (const auto& [text, why] : failures) {
        auto r = TriggerSpec::read(Json::parse(text));
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error(), why) << text;
    }
    // "local" is the default and is not written, so the first two rows give the same text; only
    // "utc" is kept. The note on the event trigger is an unknown key and is dropped.
    const std::pair<const char*, const char*> round_trips[] = {
        {R"({"type":"cron","expr":"0 6 * * *"})", R"({"expr":"0 6 * * *","type":"cron"})"},
        {R"({"type":"cron","expr":"0 6 * * *","tz":"local"})",
         R"({"expr":"0 6 * * *","type":"cron"})"},
        {R"({"type":"cron","expr":"0 6 * * *","tz":"utc"})",
         R"({"expr":"0 6 * * *","type":"cron","tz":"utc"})"},
        {R"({"type":"event","topic":"push","note":"x"})", R"({"topic":"push","type":"event"})"},
        {R"({"type":"task","task":"a","on":"end"})", R"({"on":"end","task":"a","type":"task"})"},
    };
    for (const auto& [text, written] : round_trips) {
        auto r = TriggerSpec::read(Json::parse(text));
        ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
        EXPECT_EQ(r->write().dump(), written);
    }
}

// `link` must be a whole JSON number from 0 to 4294967295, with failures on both sides of that
// range and for 3.0. The date "2025" ends where the first dash is due, so the date parser's
// short-input text comes through.
TEST(FireCauseTest, LinkRangeAndWriteForms) {
    const std::pair<const char*, const char*> failures[] = {
        {R"({"type":"task","task":"a","run":"r","on":"end","link":-1})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"type":"task","task":"a","run":"r","on":"end","link":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"task","task":"a","run":"r","on":"end","link":3.0})",
         "invalid type: floating point `3.0`, expected u32"},
        {R"({"type":"task","task":"a","run":"r","on":"end"})", "missing field `link`"},
        {R"("manual")",
         "invalid type: string \"manual\", expected internally tagged enum FireCause"},
        {R"({"type":"cron","scheduled_for":"2025"})", "premature end of input"},
    };
    for (const auto& [text, why] : failures) {
        auto r = FireCause::read(Json::parse(text));
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error(), why) << text;
    }
    // The top of the range has to read and come back digit for digit.
    auto linked = FireCause::read(
        Json::parse(R"({"type":"task","task":"a","run":"r","on":"start","link":4294967295})"));
    ASSERT_TRUE(linked.has_value());
    EXPECT_EQ(linked->write().dump(),
              R"({"link":4294967295,"on":"start","run":"r","task":"a","type":"task"})");
    auto manual = FireCause::read(Json::parse(R"({"type":"manual","initiator":"ui"})"));
    ASSERT_TRUE(manual.has_value());
    EXPECT_EQ(manual->write().dump(), R"({"initiator":"ui","type":"manual"})");
}

// Optional fields given as null read as absent and are left out when written, but null in a
// required string such as `id` is a type failure.
TEST(RemoteFireTest, NullOptionalsAndFailures) {
    auto r = RemoteFire::read(Json::parse(
        R"({"id":"f1","by":"cloud","requested_at":"2025-03-01T10:00:00.5+02:00","status":"started",)"
        R"("run_id":null,"reason":null,"answered_at":null,"finished_at":null,"cause":null})"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(
        r->write().dump(),
        R"({"by":"cloud","id":"f1","requested_at":"2025-03-01T08:00:00.500Z","status":"started"})");

    // With every optional field set, the three dates also cover the fraction widths of six, nine
    // and no digits, each written as it was read.
    auto full = RemoteFire::read(Json::parse(
        R"({"id":"f1","by":"cloud","requested_at":"2025-03-01T10:00:00.000123Z","status":"refused",)"
        R"("run_id":"r","reason":"x","answered_at":"2025-03-01T10:00:00.123456789Z",)"
        R"("finished_at":"2025-03-01T10:00:01Z","cause":{"type":"manual","initiator":"u"}})"));
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->write().dump(),
              R"({"answered_at":"2025-03-01T10:00:00.123456789Z","by":"cloud",)"
              R"("cause":{"initiator":"u","type":"manual"},"finished_at":"2025-03-01T10:00:01Z",)"
              R"("id":"f1","reason":"x","requested_at":"2025-03-01T10:00:00.000123Z",)"
              R"("run_id":"r","status":"refused"})");

    // The first row lacks `status` as well as `by`, and `by` is the one named.
    const std::pair<const char*, const char*> failures[] = {
        {R"({"id":"f1","requested_at":"2025-03-01T10:00:00Z"})", "missing field `by`"},
        {R"({"id":"f1","by":"b","requested_at":"2025-03-01T10:00:00Z","status":"done"})",
         "unknown variant `done`, expected one of `pending`, `started`, `refused`"},
        {R"("x")", "invalid type: string \"x\", expected struct RemoteFire"},
        {R"({"id":null})", "invalid type: null, expected a string"},
    };
    for (const auto& [text, why] : failures) {
        auto f = RemoteFire::read(Json::parse(text));
        ASSERT_FALSE(f.has_value()) << text;
        EXPECT_EQ(f.error(), why) << text;
    }
}

// Null is taken as absent for the optional texts. `memory` is false when not given, and a false
// value is not written.
TEST(ProposalAndChangeTest, ReadFailuresAndWriteForms) {
    auto p = Proposal::read(Json::parse(
        R"({"by":"agent","conversation_id":null,"reason":null,"proposed_at":"2025-03-01T12:00:00+02:00"})"));
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_FALSE(p->memory);
    EXPECT_EQ(p->write().dump(), R"({"by":"agent","proposed_at":"2025-03-01T10:00:00Z"})");
    auto zero =
        Proposal::read(Json::parse(R"({"by":"a","proposed_at":"2025-03-01T10:00:00+00:00"})"));
    auto zulu = Proposal::read(Json::parse(R"({"by":"a","proposed_at":"2025-03-01T10:00:00Z"})"));
    ASSERT_TRUE(zero && zulu);
    // Equality compares instants and not their spelling, so "+00:00" and "Z" give equal proposals.
    EXPECT_EQ(*zero, *zulu);

    // Only an edit carries a patch. Here the patch is ignored on reading, and only the action is
    // written back.
    auto enable = Change::read(Json::parse(R"({"action":"enable","patch":{"name":"x"}})"));
    ASSERT_TRUE(enable.has_value());
    EXPECT_EQ(enable->action, Change::Action::Enable);
    EXPECT_EQ(enable->write().dump(), R"({"action":"enable"})");

    // An edit that changes nothing is allowed: the patch must be present but may be empty. The
    // failure rows below show that leaving it out, or giving null, is refused.
    auto empty_edit = Change::read(Json::parse(R"({"action":"edit","patch":{}})"));
    ASSERT_TRUE(empty_edit.has_value());
    EXPECT_TRUE(empty_edit->patch.empty());

    // The table mixes proposals and changes; the loop below picks the reader from the shape of
    // each row. `memory` refuses null although the optional texts of a proposal accept it.
    const std::pair<const char*, const char*> failures[] = {
        {R"({"by":"a","proposed_at":"2025-03-01T10:00:00Z","memory":null})",
         "invalid type: null, expected a boolean"},
        {R"("p")", "invalid type: string \"p\", expected struct Proposal"},
        {R"({"action":"edit"})", "missing field `patch`"},
        {R"({"action":"edit","patch":null})", "invalid type: null, expected struct TaskPatch"},
        {R"({"action":"Enable"})",
         "unknown variant `Enable`, expected one of `edit`, `enable`, `disable`, `delete`, "
         "`run_now`"},
        {R"({"action":1})", "invalid type: integer `1`, expected variant identifier"},
        {R"({})", "missing field `action`"},
        {R"(true)", "invalid type: boolean `true`, expected internally tagged enum Change"},
        {R"({"action":"edit","patch":{"timeout_secs":-5}})",
         "invalid value: integer `-5`, expected u64"},
        {R"({"action":"edit","patch":{"timeout_secs":1.0}})",
         "invalid type: floating point `1.0`, expected u64"},
        {R"({"action":"edit","patch":{"timeout_secs":"60"}})",
         "invalid type: string \"60\", expected u64"},
        {R"({"action":"edit","patch":{"payload":[1]}})", "invalid type: sequence, expected a map"},
    };
    for (const auto& [text, why] : failures) {
        const Json j = Json::parse(text);
        // Stays in place when the chosen reader accepts the text, so a row that should have failed
        // is reported as a mismatch.
        std::string got = "(read)";
        // An object with `by` is a proposal and other objects are changes. Without keys to go by,
        // a string goes to the proposal reader and the rest, here `true`, to the change reader. A
        // new row has to fit this rule or it is tried against the wrong record.
        if (j.is_object() && j.contains("by")) {
            if (auto r = Proposal::read(j); !r) got = r.error();
        } else if (j.is_object()) {
            if (auto r = Change::read(j); !r) got = r.error();
        } else if (j.is_string()) {
            if (auto r = Proposal::read(j); !r) got = r.error();
        } else {
            if (auto r = Change::read(j); !r) got = r.error();
        }
        EXPECT_EQ(got, why) << text;
    }

    // A delete needs no patch, so the first two rows fail only on `status`: once for the capital
    // letter and once for the JSON type.
    const std::pair<const char*, const char*> request_failures[] = {
        {R"({"id":"cr","by":"a","proposed_at":"2025-03-01T10:00:00Z","change":{"action":"delete"},"status":"Pending"})",
         "unknown variant `Pending`, expected one of `pending`, `approved`, `rejected`"},
        {R"({"id":"cr","by":"a","proposed_at":"2025-03-01T10:00:00Z","change":{"action":"delete"},"status":1})",
         "invalid type: integer `1`, expected string or map"},
        {R"({"id":"cr","by":"a","proposed_at":"2025-03-01T10:00:00Z","status":"pending"})",
         "missing field `change`"},
    };
    for (const auto& [text, why] : request_failures) {
        auto r = ChangeRequest::read(Json::parse(text));
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error(), why) << text;
    }
    // An approved request may still have no decision date; the null is dropped on writing while
    // the reason is kept.
    auto cr = ChangeRequest::read(Json::parse(
        R"({"id":"cr","by":"a","proposed_at":"2025-03-01T10:00:00Z","change":{"action":"run_now"},)"
        R"("status":"approved","decided_at":null,"reason":"late"})"));
    ASSERT_TRUE(cr.has_value()) << cr.error();
    EXPECT_EQ(
        cr->write().dump(),
        R"({"by":"a","change":{"action":"run_now"},"id":"cr","proposed_at":"2025-03-01T10:00:00Z",)"
        R"("reason":"late","status":"approved"})");
}

// Uses EXPECT because ASSERT returns from the function without a value and so works only in void
// functions.
TaskDocument doc_with_payload(Json payload) {
    auto d = TaskDocument::read(with(base_doc(), "/payload", std::move(payload)));
    EXPECT_TRUE(d.has_value());
    return *d;
}

// A payload patch merges one level deep. Its keys replace those of the payload and the other keys
// stay, so {"a":1,"b":2} patched with {"a":null} keeps `b` and holds a null `a`; null does not
// delete the key.
TEST(TaskPatchTest, ApplyChangesOnlyWhatThePatchHolds) {
    struct Case {
        Json payload_before;
        const char* patch;
        Json payload_after;
    };
    // The nested row shows the limit of the merge: `o` is replaced as a whole and `old` is lost. A
    // payload that is not an object gives way to the patch's object, so null patched with {}
    // becomes {}. A patch without a payload leaves it alone.
    const Case cases[] = {
        {Json{{"a", 1}, {"b", 2}}, R"({"payload":{"a":null}})", Json{{"a", nullptr}, {"b", 2}}},
        {Json("text"), R"({"payload":{"x":1}})", Json{{"x", 1}}},
        {Json(5), R"({"payload":{"x":1}})", Json{{"x", 1}}},
        {Json::array({1}), R"({"payload":{"x":1}})", Json{{"x", 1}}},
        {Json(nullptr), R"({"payload":{}})", Json::object()},
        {Json{{"o", Json{{"keep", 1}, {"old", 2}}}}, R"({"payload":{"o":{"keep":3}}})",
         Json{{"o", Json{{"keep", 3}}}}},
        {Json{{"a", 1}}, R"({})", Json{{"a", 1}}},
    };
    for (const auto& c : cases) {
        TaskDocument doc = doc_with_payload(c.payload_before);
        // Copied before the patch is applied. With only the payload swapped in, it must equal the
        // patched document, which catches a change to some other field.
        const TaskDocument before = doc;
        auto patch = TaskPatch::read(Json::parse(c.patch));
        ASSERT_TRUE(patch.has_value());
        patch->apply(doc);
        EXPECT_EQ(doc.payload, c.payload_after) << c.patch;
        TaskDocument expected = before;
        expected.payload = c.payload_after;
        EXPECT_EQ(doc, expected) << c.patch;
    }

    TaskDocument doc = doc_with_payload(Json::object());
    doc.triggers = {TriggerSpec{TriggerSpec::Event{"push"}}};
    // An empty name is still a given name and is applied, while the absent `triggers` key keeps
    // the one trigger.
    auto keep = TaskPatch::read(Json::parse(R"({"name":""})"));
    keep->apply(doc);
    EXPECT_EQ(doc.name, "");
    EXPECT_EQ(doc.triggers.size(), 1u);
    // An empty list, unlike an absent one, clears the triggers.
    auto clear = TaskPatch::read(Json::parse(R"({"triggers":[],"timeout_secs":0})"));
    // Makes sure that the zero found afterwards came from the patch and was not there before.
    ASSERT_FALSE(doc.execution.timeout_secs.has_value());
    clear->apply(doc);
    EXPECT_TRUE(doc.triggers.empty());
    EXPECT_EQ(doc.execution.timeout_secs, 0u);
}

}  // namespace
}  // namespace kestrova::tasks
