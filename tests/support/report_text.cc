#include "report_text.h"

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
  if (text.compare(0, head.size(), head) != 0 || at == digits) {
    *why = "no \"Runtime error\" line at the start";
    return false;
  }
  if (text.substr(digits, at - digits) != std::to_string(code)) {
    *why = "code " + text.substr(digits, at - digits);
    return false;
  }
  if (!readAddressLine(text, &at, " at 0x", &report->location)) {
    *why = "no location on the \"Runtime error\" line";
    return false;
  }
  std::vector<std::uint64_t> lines;
  for (std::uint64_t address = 0; readAddressLine(text, &at, "  0x", &address);) {
    lines.push_back(address);
  }
  if (text.compare(at, std::string::npos, "\r\n") != 0) {
    *why = "the report does not end with one empty line";
    return false;
  }
  if (lines.empty() || lines[0] != report->location) {
    *why = "the second line does not repeat the location";
    return false;
  }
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
  if (report != nullptr) *report = Report();
  std::size_t at = output.find("Runtime error");
  if (at == std::string::npos) {
    return ::testing::AssertionFailure() << "no \"Runtime error\" line\n" << output;
  }
  Report parsed;
  ::testing::AssertionResult result = isReport(output.substr(at), code, &parsed);
  if (report != nullptr) {
    if (result) *report = parsed;
    report->at = at;
  }
  return result;
}

}  // namespace e2e
