// Fuzz harness: opening a PDF and rendering its first page as the viewer
// does (at twice its size, at most 4,096 pixels a side), in this process.
#include <cstddef>
#include <cstdint>

#include "quorlin-viewer/pdf.hpp"

int fuzz_one(const uint8_t* data, size_t size) {
  using namespace quorlin_viewer;
  if (!pdf::page_count({data, size})) return 0;
  auto page = pdf::render_here({data, size}, 0, 2.0);
  return page && (page->width > 4096 || page->height > 4096) ? 1 : 0;
}

// Poppler keeps fontconfig's configuration for the life of the process;
// it is not freed before exit, which the leak checker would report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
