// The flow store: one JSON file per flow in a folder, and the summaries the flow library lists.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova::agents {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

enum class StoreErrorKind {
    InvalidInput,  // an id that does not name a file inside the store's folder
    InvalidData,   // a document that is not an object, a stored file that is not JSON/UTF-8
    Io,            // any other file-system failure
};

struct StoreError {
    StoreErrorKind kind = StoreErrorKind::Io;
    std::string message;  // what the caller shows
    int os_error = 0;     // errno for Io failures, else 0
};

// The most one flow document may hold, written out: a stored file past it is refused without
// being read whole ("<file> is larger than 64 MiB"), and so is a save that would write one.
inline constexpr std::uint64_t kMaxFlowDocument = std::uint64_t{64} << 20;

// The summary of one stored flow.
struct FlowEnvelope {
    std::string id;                // the file stem, or the id given to put
    std::string name;              // the document's non-empty "name", else the id
    std::string description;       // the document's "description" when it is a string, else ""
    std::string version;           // the document's non-empty "version", else "1.0"
    std::uint64_t updated_at = 0;  // milliseconds since the Unix epoch
    bool valid = false;            // the document reads as a flow document
    std::optional<std::string> error;

    // {"id","name","description","version","updatedAt","valid","error"?} in this order.
    OrderedJson to_json() const;
};

// The store interface the composer talks to.
class FlowStore {
  public:
    virtual ~FlowStore() = default;
    // The stored document, or nothing when the store has no file for the id.
    [[nodiscard]] virtual std::expected<std::optional<Json>, StoreError> get(
        std::string_view id) const = 0;
    // Stores the document (its "id" member set to the id) and gives its summary.
    [[nodiscard]] virtual std::expected<FlowEnvelope, StoreError> put(std::string_view id,
                                                                      Json document) = 0;
    // Every stored flow, newest first.
    [[nodiscard]] virtual std::expected<std::vector<FlowEnvelope>, StoreError> list() const = 0;
    // True when a file was removed, false when there was none.
    [[nodiscard]] virtual std::expected<bool, StoreError> delete_flow(std::string_view id) = 0;
};

// A FlowStore over the files "<id>.json" directly inside `dir`. Construction touches nothing;
// the first put creates the folder. No file is read past kMaxFlowDocument: get refuses it, list
// shows it as it shows any file it cannot read. A name that is not a regular file (a FIFO, a
// device, a socket) is never read: get refuses it with "<file> is not a regular file", list shows
// it as unusable with that text. Saves are written to a temporary file of their own,
// synced and renamed into place, so a reader or an overlapping save never sees a partial document;
// list removes such temporary files once they are over a minute old (left by a killed save).
// Running out of memory is an Io error "out of memory", never an exception.
class FsFlowStore final : public FlowStore {
  public:
    explicit FsFlowStore(std::filesystem::path dir);

    const std::filesystem::path& dir() const { return dir_; }

    [[nodiscard]] std::expected<std::optional<Json>, StoreError> get(
        std::string_view id) const override;
    [[nodiscard]] std::expected<FlowEnvelope, StoreError> put(std::string_view id,
                                                              Json document) override;
    [[nodiscard]] std::expected<std::vector<FlowEnvelope>, StoreError> list() const override;
    std::expected<bool, StoreError> delete_flow(std::string_view id) override;

  private:
    [[nodiscard]] std::expected<std::optional<Json>, StoreError> get_document(
        std::string_view id) const;
    [[nodiscard]] std::expected<FlowEnvelope, StoreError> put_document(std::string_view id,
                                                                       Json document);
    std::vector<FlowEnvelope> list_open(DIR* d) const;

    std::filesystem::path dir_;
};

// 1 to 64 bytes of a-z, 0-9, "_" and "-", other than "ws" and "run".
bool is_valid_flow_id(std::string_view id);

// Milliseconds since the Unix epoch; 0 when the clock is before it.
std::uint64_t now_ms();

// The summary of a document stored under `id` at `updated_at`.
FlowEnvelope envelope_from(std::string_view id, const Json& document, std::uint64_t updated_at);

// The per-user flow folders: "<home>/.kestrova/flows" and its ".autosave" folder, the home folder
// taken from HOME (the working directory when HOME is unset or empty).
std::filesystem::path flows_dir();
std::filesystem::path autosave_dir();

}  // namespace kestrova::agents
