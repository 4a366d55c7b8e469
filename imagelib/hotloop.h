// Marks a function whose loops are worth compiling several times: for
// machines with AVX-512, with AVX2, and for any x86-64, the loader picking
// the one that runs here. Sanitized builds keep one plain copy, since the
// loader's choice runs before the sanitizers are ready.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(XIMCONV_NO_MULTIVERSION)
#define XIMCONV_HOT_LOOP \
  __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define XIMCONV_HOT_LOOP
#endif
