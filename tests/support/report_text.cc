/*
 * Parses both texts strictly from front to back: a reader checks one piece at a shared position
 * and moves it on only when the piece matches, so the next reader starts where the last one
 * stopped. Results are built in a local object and reach the caller's on success; endsWithReport
 * alone also resets the caller's report and gives the start of a broken one. It cuts the output at
 * the first match and leaves the form to isReport.
 */
#include "report_text.h"

#include <regex>

namespace e2e {

namespace {

// Reads `prefix` at `at`, then an address of 8 to 16 upper-case hex digits
// and CR LF, moving `at` past them.
bool readAddressLine(const std::string& text, std::size_t* at, const std::string& prefix,
                     std::uint64_t* address) {
  if (text.compare(*at, prefix.size(), prefix) != 0) return false;
  std::size_t digits = *at + prefix.size();
  std::size_t end = digits;
  *address = 0;
  // Sixteen digits fill 64 bits, so the value cannot overflow; a seventeenth digit stays unread
  // and fails the CR LF check below.
  while (end < text.size() && end - digits < 16 &&
         ((text[end] >= '0' && text[end] <= '9') || (text[end] >= 'A' && text[end] <= 'F'))) {
    *address = *address * 16 + static_cast<std::uint64_t>(text[end] <= '9' ? text[end] - '0'
                                                                           : text[end] - 'A' + 10);
    ++end;
  }
  if (end - digits < 8 || text.compare(end, 2, "\r\n") != 0) return false;
  *at = end + 2;
  return true;
}

// Whether `text` is a complete report with `code`; on success stores the
// location and the caller lines, otherwise why not.
bool parseReport(const std::string& text, int code, Report* report, std::string* why) {
  const std::string head = "Runtime error ";
  std::size_t digits = head.size();
  std::size_t at = digits;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  // This must come before the substr calls: in a text shorter than the head, `digits` lies past
  // the end and substr would throw.
  if (text.compare(0, head.size(), head) != 0 || at == digits) {
    *why = "no \"Runtime error\" line at the start";
    return false;
  }
  // Compared as text, so a code with leading zeros, such as 0216 for 216, does not match.
  if (text.substr(digits, at - digits) != std::to_string(code)) {
    *why = "code " + text.substr(digits, at - digits);
    return false;
  }
  if (!readAddressLine(text, &at, " at 0x", &report->location)) {
    *why = "no location on the \"Runtime error\" line";
    return false;
  }
  std::vector<std::uint64_t> lines;
  // The line that stops this loop leaves `at` where it was, so the check below sees everything
  // after the last address.
  for (std::uint64_t address = 0; readAddressLine(text, &at, "  0x", &address);) {
    lines.push_back(address);
  }
  // Compares the whole rest of the text, so a second empty line or anything after the first one
  // fails.
  if (text.compare(at, std::string::npos, "\r\n") != 0) {
    *why = "the report does not end with one empty line";
    return false;
  }
  if (lines.empty() || lines[0] != report->location) {
    *why = "the second line does not repeat the location";
    return false;
  }
  // The first entry is the repeated location, not a caller.
  report->callers.assign(lines.begin() + 1, lines.end());
  return true;
}

}  // namespace

::testing::AssertionResult isReport(const std::string& text, int code, Report* report) {
  Report parsed;
  parsed.at = 0;
  std::string why;
  if (!parseReport(text, code, &parsed, &why)) {
    return ::testing::AssertionFailure() << why << "\n" << text;
  }
  if (report != nullptr) *report = parsed;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult endsWithReport(const std::string& output, int code, Report* report) {
  // Clears what an earlier call stored, so that `at` is npos when no report is found.
  if (report != nullptr) *report = Report();
  std::size_t at = output.find("Runtime error");
  if (at == std::string::npos) {
    return ::testing::AssertionFailure() << "no \"Runtime error\" line\n" << output;
  }
  Report parsed;
  ::testing::AssertionResult result = isReport(output.substr(at), code, &parsed);
  if (report != nullptr) {
    if (result) *report = parsed;
    // Set after the copy, which would otherwise put back the 0 that isReport counts from the start
    // of the substring.
    report->at = at;
  }
  return result;
}

namespace {

// Splits `text` into lines ended by CR LF; false when the last one lacks it.
bool splitLines(const std::string& text, std::vector<std::string>* lines) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    // An unfinished last line fails here, while an empty text passes with no lines.
    if (end == std::string::npos) return false;
    lines->push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return true;
}

// Reads "  <name>: <value>" at `line`.
bool readField(const std::vector<std::string>& lines, std::size_t* line, const std::string& name,
               std::string* value) {
  const std::string head = "  " + name + ": ";
  // A mismatch leaves `line` alone, which lets a caller treat a field as optional by ignoring the
  // result.
  if (*line >= lines.size() || lines[*line].rfind(head, 0) != 0) return false;
  *value = lines[*line].substr(head.size());
  ++*line;
  return true;
}

}  // namespace

::testing::AssertionResult parseStandardError(const std::string& text, StandardError* parsed) {
  // The identity ends at the first space and the path takes the rest, so a path may contain
  // spaces.
  static const std::regex kModule(R"(  0x([0-9A-F]{8,16}) 0x([0-9A-F]{8,16}) (\S+) (.+))");
  static const std::regex kThread(R"(  thread ([0-9]+) \((faulting|other)\):)");
  static const std::regex kFrame(R"(    0x([0-9A-F]{8,16}))");
  StandardError result;
  std::vector<std::string> lines;
  auto fail = [&text](const std::string& why) {
    return ::testing::AssertionFailure() << why << " in standard error:\n" << text;
  };
  if (!splitLines(text, &lines)) return fail("a line without CR LF");
  std::size_t line = 0;
  if (!lines.empty() && lines[0].rfind("scanharness: ", 0) == 0) result.notice = lines[line++];
  if (line < lines.size() && lines[line] == "Crash:") {
    CrashRecordText& record = result.record;
    record.present = true;
    ++line;
    if (!readField(lines, &line, "end", &record.end)) return fail("no end: line");
    if (!readField(lines, &line, "call", &record.call)) return fail("no call: line");
    record.hasFile = readField(lines, &line, "file", &record.file);
    // The file line must be there exactly when the call is ScanSingleFile.
    if (record.hasFile != (record.call == "ScanSingleFile")) {
      return fail("a file: line without ScanSingleFile, or none with it");
    }
    // These three may be missing but must keep this order: a cause line after registers is left
    // unread and then fails as a missing thread stack.
    readField(lines, &line, "cause", &record.cause);
    readField(lines, &line, "registers", &record.registers);
    readField(lines, &line, "stacks", &record.stacks);
    std::smatch match;
    while (line < lines.size() && std::regex_match(lines[line], match, kThread)) {
      RecordStack stack;
      stack.thread = std::stoull(match[1]);
      stack.faulting = match[2] == "faulting";
      // Moves past the thread's header and its frames, leaving `line` at the next header or at the
      // module map; a thread may have no frames.
      for (++line; line < lines.size() && std::regex_match(lines[line], match, kFrame); ++line) {
        stack.frames.push_back(std::stoull(match[1], nullptr, 16));
      }
      record.threads.push_back(stack);
    }
    if (record.threads.empty() || !record.threads[0].faulting) {
      return fail("no stack of the faulting thread first");
    }
  }
  if (line >= lines.size() || lines[line] != "Modules:") return fail("no \"Modules:\" line");
  // Everything after the heading must be a module line, so trailing text of another form fails.
  for (++line; line < lines.size(); ++line) {
    std::smatch match;
    if (!std::regex_match(lines[line], match, kModule))
      return fail("not a module line: " + lines[line]);
    result.modules.push_back({std::stoull(match[1], nullptr, 16),
                              std::stoull(match[2], nullptr, 16), match[3], match[4]});
  }
  if (result.modules.empty()) return fail("no module");
  if (parsed != nullptr) *parsed = result;
  return ::testing::AssertionSuccess();
}

// The end is exclusive: a module from 0x1000 to 0x2000 holds 0x1FFF but not 0x2000. The pointer
// refers into `modules`, so it lasts only while that vector lives unchanged.
const MapModule* moduleHolding(const std::vector<MapModule>& modules, std::uint64_t address) {
  for (const MapModule& m : modules) {
    if (address >= m.start && address < m.end) return &m;
  }
  return nullptr;
}

}  // namespace e2e
