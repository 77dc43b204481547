/*
 * Checks the payload texts of progress events and their delivery to a window. Payload structs are
 * turned into JSON by to_text, and emit hands the event name and that text to the window's sink.
 * The recording sink appends each delivery to a vector under a mutex, which lets the last test
 * emit from eight threads at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/events.h"

namespace {

struct Delivered {
  std::string event;
  std::string payload;
};

// The sink keeps references to both the vector and the mutex, so they must outlive the returned
// window. The name arrives as a view and is copied into a string before it is stored.
events::Window recording(std::vector<Delivered>& into, std::mutex& mu) {
  return std::make_shared<events::Sink>(events::Sink{[&into, &mu](std::string_view e, const std::string& p) {
    std::lock_guard<std::mutex> lock(mu);
    into.push_back({std::string(e), p});
  }});
}

TEST(Events, PayloadsAreWrittenWithTheirKeyOrder) {
  struct Case {
    std::string got;
    std::string want;
  };
  // An absent optional is written in two ways: ProgressPayload leaves skipped out, while the other
  // events write "error":null. Written order can also differ from field order: {0, "", "starting",
  // 12, 5} sets total to 12 and skipped to 5, yet skipped comes first in the text.
  const Case cases[] = {
      {platform::json::to_text(events::ProgressPayload{3, "Processing... 3/41", "processing", 41, std::nullopt}),
       R"({"current":3,"message":"Processing... 3/41","phase":"processing","total":41})"},
      {platform::json::to_text(events::ProgressPayload{0, "", "starting", 12, 5}),
       R"({"current":0,"message":"","phase":"starting","skipped":5,"total":12})"},
      {platform::json::to_text(events::BatchProgressEvent{"abs-lookup", 1, 3, "Dune", false, "timed out"}),
       R"({"call_type":"abs-lookup","current":1,"total":3,"title":"Dune","success":false,"error":"timed out"})"},
      {platform::json::to_text(events::BatchProgressEvent{"classify", 1, 1, "A \"quoted\" title", true, std::nullopt}),
       R"({"call_type":"classify","current":1,"total":1,"title":"A \"quoted\" title","success":true,"error":null})"},
      {platform::json::to_text(events::DnaProgressEvent{3, 3, "li_9", "Emma", true, std::nullopt}),
       R"({"current":3,"total":3,"id":"li_9","title":"Emma","success":true,"error":null})"},
      {platform::json::to_text(events::DnaCompleteEvent{1, 2, 3}), R"({"failed":1,"success":2,"total":3})"},
      {platform::json::to_text(events::GatherProgressEvent{2, 9, "Title"}), R"({"current":2,"total":9,"title":"Title"})"},
      {platform::json::to_text(events::GatherProgressEvent{1, 1, "bad \xff"}),
       "{\"current\":1,\"total\":1,\"title\":\"bad \xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Events, EmitDeliversTheNameAndPayload) {
  std::vector<Delivered> got;
  std::mutex mu;
  const auto window = recording(got, mu);
  events::emit(window, events::kImportProgress, events::ProgressPayload{0, "Fetching library from ABS...", "fetching", 0, std::nullopt});
  events::emit(window, events::kDnaComplete, events::DnaCompleteEvent{0, 1, 1});
  // Checked without waiting: emit has called the sink by the time it returns.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event, "import_progress");
  EXPECT_EQ(got[0].payload, R"({"current":0,"message":"Fetching library from ABS...","phase":"fetching","total":0})");
  EXPECT_EQ(got[1].event, "dna-complete");
  // The payload goes into the line as an object, not as a quoted string with escapes.
  EXPECT_EQ(events::line(got[1].event, got[1].payload),
            R"({"event":"dna-complete","payload":{"failed":0,"success":1,"total":1}})");
}

TEST(Events, FailedDeliveriesAreIgnored) {
  // Three windows that cannot deliver: a sink that throws, a sink holding no function, and a null
  // pointer. In each case emit must return normally, so a lost window does not stop the work that
  // reports progress.
  const events::Window throwing = std::make_shared<events::Sink>(events::Sink{
      [](std::string_view, const std::string&) { throw std::runtime_error("window gone"); }});
  const events::Window empty = std::make_shared<events::Sink>();
  for (const auto& w : {throwing, empty, events::Window{}}) {
    EXPECT_NO_THROW(events::emit(w, "push_progress", events::ProgressPayload{}));
  }
}

TEST(Events, EmitFromManyThreadsDeliversEachEventWhole) {
  std::vector<Delivered> got;
  std::mutex mu;
  const auto window = recording(got, mu);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&window, t] {
      for (int i = 0; i < 50; ++i) {
        // Gives every event its own number from 0 to 399: thread 7 in its last round sends 7 * 50
        // + 49 = 399.
        events::emit(window, "gather-progress", events::GatherProgressEvent{static_cast<std::uint64_t>(t * 50 + i), 400, "T"});
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(got.size(), 400u);
  std::vector<bool> seen(400, false);
  for (const auto& d : got) {
    const auto j = nlohmann::json::parse(d.payload);
    // A mangled payload would fail to parse, and at() throws for a number out of range. With 400
    // deliveries and all 400 slots set, no event was lost or sent twice.
    seen.at(j["current"].get<std::size_t>()) = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 400);
}

}  // namespace
