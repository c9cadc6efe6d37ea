// A fast reader of dlib's 68-point shape model file. dlib's own reader parses the 100 MB file
// byte by byte through a stream (about a second); this one reads it whole and decodes the same
// format (dlib's variable-length integers, floats as mantissa and exponent) in one pass. The
// model is rebuilt from its mean shape, forests and feature points; each feature point is the
// nearest mean-shape landmark plus its offset, which dlib's constructor encodes back the same way.
#pragma once

#include <filesystem>

#include <dlib/image_processing/shape_predictor.h>

namespace quorvel::vision::analysis_detail {

// Throws std::runtime_error when the file cannot be read or is not a shape model of the format
// this reader knows (the caller then falls back to dlib's reader).
dlib::shape_predictor readShapeModel(const std::filesystem::path& path);

}  // namespace quorvel::vision::analysis_detail
