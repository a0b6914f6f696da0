// Until the PDF renderer is part of the viewer, no page renders.
#include "quorlin-viewer/pdf.hpp"

namespace quorlin_viewer {

std::optional<PdfPage> pdf_page(ui::Ctx&, const Pdf&, uint32_t) { return std::nullopt; }

}  // namespace quorlin_viewer
