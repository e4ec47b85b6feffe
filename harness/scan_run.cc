#include "scan_run.h"

#include "dir_listing.h"
#include "engine_call.h"
#include "name_string.h"
#include "printed_name.h"
#include "run_error.h"
#include "tavi_kor.h"
#include "text_output.h"

namespace harness {

namespace {

// Every file, hidden and system ones too; only directories and volume
// labels are left out.
constexpr char kPattern[] = "*.*";
constexpr char kSeparator[] = ":  \t";
constexpr std::uint32_t kRequested = rt::kReadOnly | rt::kHidden | rt::kSystem | rt::kArchive;

rt::DirListing listing;
// The printed form of a name that holds bytes a line must not (see
// printed_name.h).
char escapedName[rt::kMaxPrintedName];

}  // namespace

// Kept out of line: a failed write's report names the point in this function
// just after its check, and the caller chain starts at its frame (which is
// why this file is built without sibling calls, see harness/CMakeLists.txt).
[[gnu::noinline]] void scanRun() {
  using rt::stdOutput;
  NameString name;

  rt::writeBytes(stdOutput, "Scanning using DLL ", 19);
  rt::callUnderWay.call = rt::EngineCall::kVersion;
  const char* version = TAVIKOR_Version();
  rt::callUnderWay.call = rt::EngineCall::kNone;
  rt::writePrinted(stdOutput, version);
  rt::endLine(stdOutput);
  rt::checkIo();

  rt::listFirst(kPattern, kRequested, listing);
  while (rt::listingStatus == 0) {
    name.assign(listing.name, listing.nameLength);
    const char* file = name.c_str();
    const char* printed = file;
    std::size_t printedLength = name.length();
    if (rt::needsEscaping(file, printedLength)) {
      printedLength = rt::escapeName(file, printedLength, escapedName);
      printed = escapedName;
    }
    // The name and separator wait in the buffer while the engine scans, and
    // nothing of them is written out before the engine has answered: a fault
    // in the engine leaves no part of this line behind. What did not fit (a
    // printed name of 253 bytes or more) follows once the engine has answered, so
    // the line still goes out in 256-byte pieces and then the rest.
    std::size_t nameHeld = rt::holdBytes(stdOutput, printed, printedLength);
    std::size_t separatorHeld = rt::holdBytes(stdOutput, kSeparator, 4);
    rt::callUnderWay = {rt::EngineCall::kScan, file, name.length()};
    const char* verdict = ScanSingleFile(file, 1);
    rt::callUnderWay.call = rt::EngineCall::kNone;
    if (nameHeld + separatorHeld < printedLength + 4) {
      rt::writeBytes(stdOutput, printed + nameHeld, printedLength - nameHeld);
      rt::writeBytes(stdOutput, kSeparator + separatorHeld, 4 - separatorHeld);
    }
    rt::writePrinted(stdOutput, verdict);
    rt::endLine(stdOutput);
    rt::checkIo();
    rt::listNext(listing);
  }
  rt::checkListing();
  name.release();
}

}  // namespace harness
