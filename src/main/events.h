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

#include "platform/json_record.h"
#include "platform/record.h"

namespace events {

// Where broadcasts go: the application's windows (or a test harness's listener). deliver gets the
// event name and the payload as JSON text; it may be called from any thread at the same time.
struct Sink {
  std::function<void(std::string_view event, const std::string& payload_json)> deliver;
};
// The calling window as commands receive it. May be null (no window: emits go nowhere).
using Window = std::shared_ptr<const Sink>;

// The twelve event names, exactly as the page subscribes to them.
inline constexpr std::string_view kImportProgress = "import_progress";
inline constexpr std::string_view kRescanProgress = "rescan_progress";
inline constexpr std::string_view kAbsCacheProgress = "abs_cache_progress";
inline constexpr std::string_view kPushProgress = "push_progress";
inline constexpr std::string_view kWriteProgress = "write_progress";
inline constexpr std::string_view kUndoProgress = "undo_progress";
inline constexpr std::string_view kEnrichmentProgress = "enrichment_progress";
inline constexpr std::string_view kPipelineProgress = "pipeline_progress";
inline constexpr std::string_view kBatchProgress = "batch-progress";
inline constexpr std::string_view kDnaProgress = "dna-progress";
inline constexpr std::string_view kDnaComplete = "dna-complete";
inline constexpr std::string_view kGatherProgress = "gather-progress";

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

constexpr auto describe(platform::record::Tag<ProgressPayload>) {
  using namespace platform::record;
  using T = ProgressPayload;
  // Keys in alphabetical order; `skipped` only when set.
  return fields<T>("ProgressPayload", field("current", &T::current, required),
                   field("message", &T::message, required), field("phase", &T::phase, required),
                   field("skipped", &T::skipped, omit_absent), field("total", &T::total, required));
}

constexpr auto describe(platform::record::Tag<BatchProgressEvent>) {
  using namespace platform::record;
  using T = BatchProgressEvent;
  return fields<T>("BatchProgressEvent", field("call_type", &T::call_type, required),
                   field("current", &T::current, required), field("total", &T::total, required),
                   field("title", &T::title, required), field("success", &T::success, required),
                   field("error", &T::error));
}

constexpr auto describe(platform::record::Tag<DnaProgressEvent>) {
  using namespace platform::record;
  using T = DnaProgressEvent;
  return fields<T>("DnaProgressEvent", field("current", &T::current, required),
                   field("total", &T::total, required), field("id", &T::id, required),
                   field("title", &T::title, required), field("success", &T::success, required),
                   field("error", &T::error));
}

constexpr auto describe(platform::record::Tag<DnaCompleteEvent>) {
  using namespace platform::record;
  using T = DnaCompleteEvent;
  return fields<T>("DnaCompleteEvent", field("failed", &T::failed, required),
                   field("success", &T::success, required), field("total", &T::total, required));
}

constexpr auto describe(platform::record::Tag<GatherProgressEvent>) {
  using namespace platform::record;
  using T = GatherProgressEvent;
  return fields<T>("GatherProgressEvent", field("current", &T::current, required),
                   field("total", &T::total, required), field("title", &T::title, required));
}

// Sends payload_json under the event name to every window; ignores every failure.
void emit_json(const Window& window, std::string_view event, const std::string& payload_json);

// Sends a payload (a declared record) under the event name to every window, written as JSON;
// ignores every failure.
template <class Payload>
void emit(const Window& window, std::string_view event, const Payload& payload) {
  if (!window) return;
  std::string text;
  try {
    text = platform::json::to_text(payload);
  } catch (...) {
    return;
  }
  emit_json(window, event, text);
}

// One line {"event":NAME,"payload":PAYLOAD} (no newline), as the harness prints broadcasts.
std::string line(std::string_view event, const std::string& payload_json);

}  // namespace events
