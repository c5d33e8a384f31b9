/*
 * Turns a program's raw output into events: LineSplitter cuts chunks into lines and parse_event
 * reads one line at a time. finish() belongs after the last feed(), to collect a line that has no
 * line end.
 */
#include "vextrel_obs/events.h"

namespace vextrel::obs {

std::string Event::text(const char* key) const {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Event parse_event(std::string_view line) {
  Event event;
  event.line = std::string(line);
  Json value = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return event;
  auto name = value.find("event");
  if (name == value.end() || !name->is_string() || name->get<std::string>().empty()) return event;
  // Copied before `value` is moved from, because the iterator `name` points into it.
  event.name = name->get<std::string>();
  event.body = std::move(value);
  return event;
}

std::vector<std::string> LineSplitter::feed(std::string_view chunk) {
  pending_.append(chunk);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    std::size_t stop = end;
    if (stop > start && pending_[stop - 1] == '\r') --stop;
    lines.push_back(pending_.substr(start, stop - start));
  }
  // The unfinished tail waits for the next chunk: "a\r\nb" returns "a" and leaves "b" pending.
  pending_.erase(0, start);
  return lines;
}

std::optional<std::string> LineSplitter::finish() {
  if (pending_.empty()) return std::nullopt;
  std::string rest = std::move(pending_);
  pending_.clear();
  if (!rest.empty() && rest.back() == '\r') rest.pop_back();
  return rest;
}

}  // namespace vextrel::obs
