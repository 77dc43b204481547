#include "main/events.h"

#include <nlohmann/json.hpp>

namespace events {
namespace {

using Ordered = nlohmann::ordered_json;

std::string dump(const Ordered& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Ordered text_or_null(const std::optional<std::string>& s) {
  return s ? Ordered(*s) : Ordered(nullptr);
}

}  // namespace

std::string to_json(const ProgressPayload& p) {
  Ordered j;
  j["current"] = p.current;
  j["message"] = p.message;
  j["phase"] = p.phase;
  if (p.skipped) j["skipped"] = *p.skipped;
  j["total"] = p.total;
  return dump(j);
}

std::string to_json(const BatchProgressEvent& p) {
  Ordered j;
  j["call_type"] = p.call_type;
  j["current"] = p.current;
  j["total"] = p.total;
  j["title"] = p.title;
  j["success"] = p.success;
  j["error"] = text_or_null(p.error);
  return dump(j);
}

std::string to_json(const DnaProgressEvent& p) {
  Ordered j;
  j["current"] = p.current;
  j["total"] = p.total;
  j["id"] = p.id;
  j["title"] = p.title;
  j["success"] = p.success;
  j["error"] = text_or_null(p.error);
  return dump(j);
}

std::string to_json(const DnaCompleteEvent& p) {
  Ordered j;
  j["failed"] = p.failed;
  j["success"] = p.success;
  j["total"] = p.total;
  return dump(j);
}

std::string to_json(const GatherProgressEvent& p) {
  Ordered j;
  j["current"] = p.current;
  j["total"] = p.total;
  j["title"] = p.title;
  return dump(j);
}

void emit_json(const Window& window, std::string_view event, const std::string& payload_json) {
  if (!window || !window->deliver) return;
  try {
    window->deliver(event, payload_json);
  } catch (...) {
  }
}

std::string line(std::string_view event, const std::string& payload_json) {
  std::string out = "{\"event\":";
  out += dump(Ordered(std::string(event)));
  out += ",\"payload\":";
  out += payload_json;
  out += '}';
  return out;
}

}  // namespace events
