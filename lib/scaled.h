// Scaled pictures, for xim_decode_scaled and the PNG writer's thumbnails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xim.h"

namespace xim_internal {

// xim_decode_scaled's picture, checks and statuses. With
// `opaque_missing_alpha`, an RGBA8 picture takes the alpha of every pixel
// whose alpha byte the file does not hold (its plane cut short) as 255, as a viewer shows it, where
// the rows give 0.
int DecodeScaled(xim_decoder* decoder, xim_layout layout, std::int32_t width, std::int32_t height,
                 void* out, std::size_t stride, bool opaque_missing_alpha);

}  // namespace xim_internal
