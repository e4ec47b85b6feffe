#include "scan_run.h"

#include "dir_listing.h"
#include "name_string.h"
#include "run_error.h"
#include "tavi_kor.h"
#include "text_output.h"

namespace harness {

namespace {

// Every file, hidden and system ones too; only directories and volume
// labels are left out.
constexpr char kPattern[] = "*.*";
constexpr std::uint32_t kRequested = rt::kReadOnly | rt::kHidden | rt::kSystem | rt::kArchive;

rt::DirListing listing;

}  // namespace

// Kept out of line: a failed write's report names the point in this function
// just after its check, and the caller chain starts at its frame.
[[gnu::noinline]] void scanRun() {
  using rt::stdOutput;
  NameString name;

  rt::writeBytes(stdOutput, "Scanning using DLL ", 19);
  rt::writeString(stdOutput, TAVIKOR_Version());
  rt::endLine(stdOutput);
  rt::checkIo();

  rt::listFirst(kPattern, kRequested, listing);
  while (rt::listingStatus == 0) {
    name.assign(listing.name, listing.nameLength);
    const char* file = name.c_str();
    rt::appendBytes(stdOutput, file, name.length());
    // The name and separator stay buffered while the engine scans, so a
    // fault in the engine leaves no partial line behind.
    rt::appendBytes(stdOutput, ":  \t", 4);
    rt::writeString(stdOutput, ScanSingleFile(file, 1));
    rt::endLine(stdOutput);
    rt::checkIo();
    rt::listNext(listing);
  }
  name.release();
}

}  // namespace harness
