#include "sdk/llm_providers/sse/openai.h"

#include <fmt/format.h>
#include <simdjson.h>

#include "platform/json.h"
#include "sdk/llm_providers/sse/usage.h"

namespace kestrova::sdk {

using Json = nlohmann::json;
using Piece = ToolCallAccumulator::Piece;

// Everything the processor reads of one chunk; the text views point into the parsed chunk and
// live as long as it does.
struct OpenAiSseProcessor::ChunkView {
    std::optional<std::string>
        error_text;             // an error chunk: its message, or the error as compact JSON
    std::optional<Json> usage;  // "usage" when it is an object
    bool tool_calls = false;    // the delta holds a non-empty "tool_calls" array
    std::vector<Piece> pieces;
    DeltaText text;
};

namespace {

// The error message of an error body: its "message" when that is a string, else the body as
// compact JSON.
std::string error_text_of(const Json& body) {
    if (auto m = body.find("message"); m != body.end() && m->is_string())
        return m->get<std::string>();
    return platform::json::dump(body);
}

// The general reader: the chunk becomes a JSON value tree. Returns false for text that is not
// JSON or not an object.
template <class Apply>
bool read_with_tree(const std::string& payload, bool want_usage, Apply&& apply) {
    auto parsed = platform::json::parse(payload);
    if (!parsed || !parsed->is_object()) return false;
    Json chunk = std::move(*parsed);
    OpenAiSseProcessor::ChunkView view;
    if (auto e = chunk.find("error"); e != chunk.end() && e->is_object()) {
        view.error_text = error_text_of(*e);
    } else if (auto o = chunk.find("object"); o != chunk.end() && o->is_string() && *o == "error") {
        view.error_text = error_text_of(chunk);
    }
    if (want_usage && !view.error_text) {
        if (auto u = chunk.find("usage"); u != chunk.end() && u->is_object()) view.usage = *u;
    }
    static const Json kNull;
    const Json* delta = &kNull;
    if (auto choices = chunk.find("choices");
        choices != chunk.end() && choices->is_array() && !choices->empty()) {
        const Json& first = (*choices)[0];
        if (first.is_object()) {
            if (auto d = first.find("delta"); d != first.end()) delta = &*d;
        }
    }
    if (delta->is_object()) {
        if (auto calls = delta->find("tool_calls");
            calls != delta->end() && calls->is_array() && !calls->empty()) {
            view.tool_calls = true;
            view.pieces = ToolCallAccumulator::pieces_of(*calls);
        }
    }
    if (!view.tool_calls && delta->is_object()) {
        auto string_member = [&](const char* key) -> std::optional<std::string_view> {
            auto it = delta->find(key);
            if (it == delta->end() || !it->is_string()) return std::nullopt;
            return std::string_view(it->get_ref<const std::string&>());
        };
        view.text.content = string_member("content");
        view.text.reasoning_content = string_member("reasoning_content");
        view.text.reasoning = string_member("reasoning");
    }
    apply(view);
    return true;
}

}  // namespace

// The fast reader for the common case. It gives exactly what the tree reader gives: where a key
// repeats, the last one counts, as in the tree; and any text it does not take (not JSON, numbers
// beyond 64 bits, very deep nesting) goes to the tree reader, which has the final word.
struct OpenAiSseProcessor::FastReader {
    simdjson::dom::parser parser;

    enum class Outcome { Done, NotRead };

    static std::optional<simdjson::dom::element> last(simdjson::dom::object object,
                                                      std::string_view key) {
        std::optional<simdjson::dom::element> found;
        for (auto field : object) {
            if (field.key == key) found = field.value;
        }
        return found;
    }
    static std::optional<simdjson::dom::object> as_object(
        const std::optional<simdjson::dom::element>& e) {
        simdjson::dom::object o;
        if (!e || e->get(o) != simdjson::SUCCESS) return std::nullopt;
        return o;
    }
    static std::optional<simdjson::dom::array> as_array(
        const std::optional<simdjson::dom::element>& e) {
        simdjson::dom::array a;
        if (!e || e->get(a) != simdjson::SUCCESS) return std::nullopt;
        return a;
    }
    static std::optional<std::string_view> string_at(simdjson::dom::object object,
                                                     std::string_view key) {
        auto v = last(object, key);
        std::string_view s;
        if (!v || v->get(s) != simdjson::SUCCESS) return std::nullopt;
        return s;
    }
    static Json to_tree(simdjson::dom::element e) {
        auto parsed = platform::json::parse(simdjson::minify(e));
        return parsed ? std::move(*parsed) : Json(Json::value_t::discarded);
    }

    template <class Apply>
    Outcome read(const std::string& payload, bool want_usage, Apply&& apply) {
        simdjson::dom::element root;
        if (parser.parse(payload.data(), payload.size()).get(root) != simdjson::SUCCESS)
            return Outcome::NotRead;
        simdjson::dom::object chunk;
        if (root.get(chunk) != simdjson::SUCCESS)
            return Outcome::Done;  // valid JSON, not an object
        ChunkView view;

        auto error = last(chunk, "error");
        if (auto error_body = as_object(error)) {
            view.error_text = error_text_of(to_tree(*error));
        } else if (auto object = string_at(chunk, "object"); object && *object == "error") {
            view.error_text = error_text_of(to_tree(root));
        }
        if (want_usage && !view.error_text) {
            auto u = last(chunk, "usage");
            if (as_object(u)) view.usage = to_tree(*u);
        }
        std::optional<simdjson::dom::object> delta;
        if (auto choices = as_array(last(chunk, "choices")); choices && choices->size() > 0) {
            simdjson::dom::element first;
            if (choices->at(0).get(first) == simdjson::SUCCESS) {
                simdjson::dom::object choice;
                if (first.get(choice) == simdjson::SUCCESS)
                    delta = as_object(last(choice, "delta"));
            }
        }
        if (delta) {
            auto calls = as_array(last(*delta, "tool_calls"));
            if (calls && calls->size() > 0) {
                view.tool_calls = true;
                for (simdjson::dom::element element : *calls) {
                    Piece piece;
                    simdjson::dom::object call;
                    if (element.get(call) == simdjson::SUCCESS) {
                        if (auto index = last(call, "index")) {
                            std::uint64_t u = 0;
                            std::int64_t i = 0;
                            if (index->is_uint64() && index->get(u) == simdjson::SUCCESS) {
                                piece.index = u;
                            } else if (index->is_int64() && index->get(i) == simdjson::SUCCESS &&
                                       i >= 0) {
                                piece.index = static_cast<std::uint64_t>(i);
                            }
                        }
                        piece.id = string_at(call, "id");
                        if (auto f = as_object(last(call, "function"))) {
                            piece.name = string_at(*f, "name");
                            piece.arguments = string_at(*f, "arguments");
                        }
                    }
                    view.pieces.push_back(piece);
                }
            } else {
                view.text.content = string_at(*delta, "content");
                view.text.reasoning_content = string_at(*delta, "reasoning_content");
                view.text.reasoning = string_at(*delta, "reasoning");
            }
        }
        apply(view);
        return Outcome::Done;
    }
};

OpenAiSseProcessor::OpenAiSseProcessor(EventSink& sink, std::string model,
                                       llm::ReasoningFormat format, std::unique_ptr<SseLog> log)
    : sink_(sink),
      model_(std::move(model)),
      log_(std::move(log)),
      reasoning_(format),
      fast_(std::make_unique<FastReader>()) {}

OpenAiSseProcessor::~OpenAiSseProcessor() = default;

void OpenAiSseProcessor::use_tree_reader_only() {
    fast_.reset();
}

bool OpenAiSseProcessor::on_chunk(std::string_view bytes) {
    if (ended()) return false;
    reader_.feed(bytes);
    handle_queued_payloads();
    if (!ended() && reader_.overlong()) {
        // A server that never ends its line would otherwise be read until memory runs out.
        llm::LlmError error = llm::LlmError::http(fmt::format(
            "a line of the event stream is longer than {} MiB", reader_.max_line() >> 20));
        fail(error, error.to_string());
    }
    return !ended();
}

Result OpenAiSseProcessor::on_end() {
    if (ended()) return *result_;
    reader_.finish();  // trailing bytes of a cut character decode to U+FFFD in the remainder
    handle_queued_payloads();
    if (!ended()) {
        // An unterminated remainder, "data: [DONE]" included, was never read as a payload, so the
        // raw log does not get it; it is an unfinished event and is discarded, as event-stream
        // readers do. The reply itself is finished like one that ended with "[DONE]".
        finish_reply();
    }
    return *result_;
}

Result OpenAiSseProcessor::on_read_error(std::string client_message) {
    if (ended()) return *result_;
    llm::LlmError error = llm::LlmError::http(std::move(client_message));
    fail(error, error.to_string());
    return *result_;
}

void OpenAiSseProcessor::fail(llm::LlmError error, std::string event_text) {
    sink_.send(llm::StreamEvent::Error{std::move(event_text)});
    if (log_) log_->close();
    result_ = std::unexpected(std::move(error));
}

void OpenAiSseProcessor::finish_reply() {
    if (auto rest = reasoning_.flush()) {
        lifecycle_.ensure_started(sink_, rest->kind);
        sink_.send(llm::StreamEvent::Delta{std::move(rest->text), rest->kind});
    }
    tools_.emit_all(sink_);
    lifecycle_.finish(sink_, usage_, model_);
    if (log_) log_->close();
    result_ = Result{};
}

void OpenAiSseProcessor::handle_queued_payloads() {
    while (!ended()) {
        auto payload = reader_.next_payload();
        if (!payload) break;
        handle_payload(std::move(*payload));
    }
}

void OpenAiSseProcessor::handle_payload(std::string payload) {
    if (log_) log_->write_payload(payload);
    if (payload == "[DONE]") {
        finish_reply();
        return;
    }
    auto apply_view = [this](const ChunkView& view) { apply(view); };
    if (!fast_ || fast_->read(payload, !usage_, apply_view) == FastReader::Outcome::NotRead) {
        read_with_tree(payload, !usage_, apply_view);  // text that is not JSON is skipped here
    }
}

void OpenAiSseProcessor::apply(const ChunkView& chunk) {
    // Routers report an upstream failure in the middle of a stream as an error chunk; treating it
    // as noise would end the reply as a success with partial text.
    if (chunk.error_text) {
        fail(llm::LlmError::other(*chunk.error_text), *chunk.error_text);
        return;
    }
    if (!usage_ && chunk.usage) usage_ = parse_openai_usage(*chunk.usage);
    // Some servers send "tool_calls": [] with every text delta; only a non-empty list diverts.
    if (chunk.tool_calls) {
        if (!tools_.accumulate(chunk.pieces)) {
            llm::LlmError error =
                llm::LlmError::http(fmt::format("a tool call's arguments are longer than {} MiB",
                                                ToolCallAccumulator::kMaxArguments >> 20));
            fail(error, error.to_string());
        }
        return;
    }
    for (Fragment& f : reasoning_.process_delta(chunk.text)) {
        lifecycle_.ensure_started(sink_, f.kind);
        sink_.send(llm::StreamEvent::Delta{std::move(f.text), f.kind});
    }
}

Result process_openai_sse(std::span<const std::string_view> chunks, EventSink& sink,
                          std::string model, llm::ReasoningFormat format,
                          std::unique_ptr<SseLog> log) {
    OpenAiSseProcessor processor(sink, std::move(model), format, std::move(log));
    for (std::string_view chunk : chunks) {
        if (!processor.on_chunk(chunk)) return *processor.result();
    }
    return processor.on_end();
}

}  // namespace kestrova::sdk
