// Shared by the imaging sources: OpenCV's own logging stays off, since the tool writes nothing
// but its JSON line.
#pragma once

namespace quorvel::vision::imaging {

void silenceOpenCvLogging();

}  // namespace quorvel::vision::imaging
