// Progress events: named broadcasts from long commands to every window of the application.
// A command that receives the calling window emits through it; delivery reaches every window.
// emit() may be called from any thread; a failed delivery is ignored and never reaches the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace events {

// Where broadcasts go: the application's windows (or a test harness's listener). deliver gets the
// event name and the payload as JSON text; it may be called from any thread at the same time.
struct Sink {
  std::function<void(std::string_view event, const std::string& payload_json)> deliver;
};
// The calling window as commands receive it. May be null (no window: emits go nowhere).
using Window = std::shared_ptr<const Sink>;

// The shared payload of the underscore-named events. `skipped` is written only when set.
struct ProgressPayload {
  std::uint64_t current = 0;
  std::string message;
  std::string phase;
  std::uint64_t total = 0;
  std::optional<std::uint64_t> skipped;
};

// "batch-progress": one finished book of a classification, metadata or description run.
struct BatchProgressEvent {
  std::string call_type;
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::string title;
  bool success = false;
  std::optional<std::string> error;
};

// "dna-progress": one finished Book DNA item; current is the item's position in the request.
struct DnaProgressEvent {
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::string id;
  std::string title;
  bool success = false;
  std::optional<std::string> error;
};

// "dna-complete": the counters of a finished Book DNA batch.
struct DnaCompleteEvent {
  std::uint64_t failed = 0;
  std::uint64_t success = 0;
  std::uint64_t total = 0;
};

// "gather-progress": one finished book of the external-data gathering.
struct GatherProgressEvent {
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::string title;
};

// JSON text of each payload: the shared one and the completion record with sorted keys, the
// typed ones with their keys in declared order. Invalid UTF-8 in a text becomes U+FFFD.
std::string to_json(const ProgressPayload& p);
std::string to_json(const BatchProgressEvent& p);
std::string to_json(const DnaProgressEvent& p);
std::string to_json(const DnaCompleteEvent& p);
std::string to_json(const GatherProgressEvent& p);

// Sends payload_json under the event name to every window; ignores every failure.
void emit_json(const Window& window, std::string_view event, const std::string& payload_json);

// Sends a payload under the event name to every window; ignores every failure.
template <class Payload>
void emit(const Window& window, std::string_view event, const Payload& payload) {
  if (!window) return;
  std::string text;
  try {
    text = to_json(payload);
  } catch (...) {
    return;
  }
  emit_json(window, event, text);
}

// One line {"event":NAME,"payload":PAYLOAD} (no newline), as the harness prints broadcasts.
std::string line(std::string_view event, const std::string& payload_json);

}  // namespace events
