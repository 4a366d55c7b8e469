/* The gdk-pixbuf loader of Xim images, for GTK viewers.
 *
 * Everything about the file comes from the library (xim.h): the bytes
 * gdk-pixbuf hands over are fed to its push source, and the rows it says
 * are ready are decoded straight into the pixbuf and reported, so that a
 * viewer draws the image as it arrives. A viewer that asks for a smaller
 * size gets the library's scaled picture at that size. Only fill_info and
 * fill_vtable leave the module (exports.map). It is C++ for the build's
 * sake alone (compiled as the tests that load it are, sanitizers and all),
 * and throws nothing: every call it makes is C's. */
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <xim.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

struct XimLoad {
  GdkPixbufModuleSizeFunc size_func;
  GdkPixbufModulePreparedFunc prepared_func;
  GdkPixbufModuleUpdatedFunc updated_func;
  gpointer user_data;
  xim_decoder* decoder;
  xim_info info;
  GdkPixbuf* pixbuf;  /* ours; the caller takes its own reference */
  xim_layout layout;  /* XIM_ROWS_RGBA8 with an alpha plane, else XIM_ROWS_RGB8 */
  gboolean scaled;    /* the pixbuf is the library's smaller picture */
  gboolean header;    /* the header has been read and the pixbuf made */
  gboolean done;      /* every row is in the pixbuf */
  gboolean no_pixels; /* the caller asked for the size alone */
  gboolean failed;    /* refused: later bytes are ignored */
  int32_t rows_shown; /* rows from the top already decoded and reported */
};

/* The last line the library reported: its reason for a refusal. */
static gchar* last_message(const xim_decoder* decoder) {
  const char* all = xim_messages(decoder);
  size_t end = strlen(all);
  while (end > 0 && all[end - 1] == '\n') --end;
  size_t start = end;
  while (start > 0 && all[start - 1] != '\n') --start;
  return g_strndup(all + start, end - start);
}

static gboolean fail_with(GError** error, int code, const xim_decoder* decoder, const char* what,
                          int status) {
  gchar* reason = decoder != nullptr ? last_message(decoder) : g_strdup("");
  if (reason[0] == '\0') {
    g_free(reason);
    reason = g_strdup(xim_strerror(status));
  }
  g_set_error(error, GDK_PIXBUF_ERROR, code, "%s: %s", what, reason);
  g_free(reason);
  return FALSE;
}

/* A refusal by the library, as gdk-pixbuf's error codes class them. */
static gboolean fail_status(GError** error, const xim_decoder* decoder, int status) {
  switch (status) {
    case XIM_NOT_XIM:
      return fail_with(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, decoder, "Not an Xim image", status);
    case XIM_TOO_LARGE:
      return fail_with(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, decoder,
                       "Xim image too large to load", status);
    case XIM_NO_MEMORY:
      return fail_with(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, nullptr,
                       "Not enough memory to load the Xim image", status);
    case XIM_UNSUPPORTED:
      return fail_with(error, GDK_PIXBUF_ERROR_UNKNOWN_TYPE, decoder,
                       "Xim image of a kind that cannot be shown", status);
    default:
      return fail_with(error, GDK_PIXBUF_ERROR_FAILED, decoder, "Could not read the Xim image",
                       status);
  }
}

/* The header's texts in no promised encoding; GdkPixbuf's options are
   UTF-8, so a text that is not is read as Latin-1, as PNG's tEXt is. */
static void set_text_option(GdkPixbuf* pixbuf, const char* key, const char* text) {
  if (text == nullptr || text[0] == '\0') return;
  if (g_utf8_validate(text, -1, nullptr)) {
    gdk_pixbuf_set_option(pixbuf, key, text);
    return;
  }
  gchar* utf8 = g_convert(text, -1, "UTF-8", "ISO-8859-1", nullptr, nullptr, nullptr);
  if (utf8 != nullptr) gdk_pixbuf_set_option(pixbuf, key, utf8);
  g_free(utf8);
}

static void free_pixels(guchar* pixels, gpointer unused) {
  (void)unused;
  g_free(pixels);
}

/* Whether the file delivered the alpha byte of pixel (x, y). Where the
   alpha plane came up short the library reads zeros, which would show as
   a hole; those pixels are shown opaque instead, and the damage reported.
   A pixel past the row's bytes has no byte in any file, and keeps what the
   library gives. */
static gboolean alpha_missing(const xim_info* info, int64_t x, int64_t y) {
  const int64_t line = info->bytes_per_line;
  if (x >= line) return FALSE;
  return (uint64_t)(y * line + x) >= info->held[3];
}

static gboolean alpha_short(const XimLoad* load) {
  return load->layout == XIM_ROWS_RGBA8 && load->info.held[3] < load->info.plane_bytes;
}

static void opaque_where_missing(XimLoad* load, int32_t first, int32_t count) {
  if (!alpha_short(load)) return;
  guchar* pixels = gdk_pixbuf_get_pixels(load->pixbuf);
  const size_t stride = (size_t)gdk_pixbuf_get_rowstride(load->pixbuf);
  for (int32_t y = first; y < first + count; ++y) {
    guchar* row = pixels + (size_t)y * stride;
    for (int32_t x = 0; x < load->info.width; ++x) {
      if (alpha_missing(&load->info, x, y)) row[(size_t)x * 4 + 3] = 255;
    }
  }
}

/* The scaled picture's pixels over any pixel whose alpha the file lacks:
   their colour from the picture without alpha, opaque. */
static gboolean opaque_scaled_where_missing(XimLoad* load, GError** error) {
  if (!alpha_short(load)) return TRUE;
  const int32_t width = gdk_pixbuf_get_width(load->pixbuf);
  const int32_t height = gdk_pixbuf_get_height(load->pixbuf);
  const int64_t w = load->info.width, h = load->info.height;
  auto* colour = static_cast<guchar*>(g_try_malloc((size_t)width * (size_t)height * 3));
  if (colour == nullptr) return fail_status(error, nullptr, XIM_NO_MEMORY);
  const int status =
      xim_decode_scaled(load->decoder, XIM_ROWS_RGB8, width, height, colour, (size_t)width * 3);
  if (status != XIM_OK) {
    g_free(colour);
    return fail_status(error, load->decoder, status);
  }
  guchar* pixels = gdk_pixbuf_get_pixels(load->pixbuf);
  const size_t stride = (size_t)gdk_pixbuf_get_rowstride(load->pixbuf);
  for (int32_t Y = 0; Y < height; ++Y) {
    /* The last image row and column under the picture's pixel, whose
       byte lies furthest into the plane. */
    const int64_t last_y = (((int64_t)Y + 1) * h + height - 1) / height - 1;
    for (int32_t X = 0; X < width; ++X) {
      const int64_t first_x = (int64_t)X * w / width;
      int64_t last_x = (((int64_t)X + 1) * w + width - 1) / width - 1;
      if (last_x >= load->info.bytes_per_line) last_x = load->info.bytes_per_line - 1;
      if (first_x > last_x || !alpha_missing(&load->info, last_x, last_y)) continue;
      guchar* out = pixels + (size_t)Y * stride + (size_t)X * 4;
      memcpy(out, colour + ((size_t)Y * (size_t)width + (size_t)X) * 3, 3);
      out[3] = 255;
    }
  }
  g_free(colour);
  return TRUE;
}

/* What the image lost or had mended, for a viewer to tell: "xim::damage"
   names each kind ("short", "clamped", "colors", "shrunk"), and
   "xim::messages" holds the library's lines about it. */
static void set_damage_options(XimLoad* load) {
  xim_get_info(load->decoder, &load->info);
  const uint32_t damage = load->info.damage;
  if (damage == 0) return;
  static const struct {
    uint32_t bit;
    const char* name;
  } kinds[] = {{XIM_DAMAGE_SHORT, "short"},
               {XIM_DAMAGE_CLAMPED, "clamped"},
               {XIM_DAMAGE_COLORS, "colors"},
               {XIM_DAMAGE_SHRUNK, "shrunk"}};
  GString* names = g_string_new(nullptr);
  for (size_t i = 0; i < G_N_ELEMENTS(kinds); ++i) {
    if ((damage & kinds[i].bit) == 0) continue;
    if (names->len > 0) g_string_append_c(names, ',');
    g_string_append(names, kinds[i].name);
  }
  gdk_pixbuf_set_option(load->pixbuf, "xim::damage", names->str);
  g_string_free(names, TRUE);
  gchar* messages = g_strchomp(g_strdup(xim_messages(load->decoder)));
  if (messages[0] != '\0' && g_utf8_validate(messages, -1, nullptr))
    gdk_pixbuf_set_option(load->pixbuf, "xim::messages", messages);
  g_free(messages);
}

/* After the header: the size the caller wants, and the pixbuf. */
static gboolean start_image(XimLoad* load, GError** error) {
  const xim_info* info = &load->info;
  if (info->kind == XIM_UNCONVERTED) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_UNKNOWN_TYPE,
                "Xim image of %d channel(s) of %d bits, which has no colour image to show",
                info->channels, info->bits);
    return FALSE;
  }
  if (info->width <= 0 || info->height <= 0) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                "Xim image of %d x %d pixels, which has none to show", (int)info->width,
                (int)info->height);
    return FALSE;
  }
  const gboolean alpha = info->kind == XIM_RGBA;
  load->layout = alpha ? XIM_ROWS_RGBA8 : XIM_ROWS_RGB8;
  int width = info->width, height = info->height;
  if (load->size_func != nullptr) {
    load->size_func(&width, &height, load->user_data);
    if (width == 0 || height == 0) {
      /* gdk_pixbuf_get_file_info has its answer and closes soon. */
      load->no_pixels = TRUE;
      return TRUE;
    }
  }
  /* A picture no larger than the image in either direction is the
     library's; anything else is the image itself, for gdk-pixbuf to scale
     as it does for every loader. */
  load->scaled = width > 0 && height > 0 && width <= info->width && height <= info->height &&
                 (width != info->width || height != info->height);
  if (!load->scaled) {
    width = info->width;
    height = info->height;
  }
  /* Zeroed, so that rows not yet arrived show as blank (and, from the
     system, without touching the pages before their rows come). */
  const size_t channels = alpha ? 4 : 3;
  const size_t stride = ((size_t)width * channels + 3) & ~(size_t)3;
  if ((size_t)width > G_MAXINT / channels || (size_t)height > G_MAXSIZE / stride) {
    return fail_status(error, nullptr, XIM_NO_MEMORY);
  }
  auto* pixels = static_cast<guchar*>(g_try_malloc0(stride * (size_t)height));
  if (pixels == nullptr) return fail_status(error, nullptr, XIM_NO_MEMORY);
  load->pixbuf = gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, alpha, 8, width, height,
                                          (int)stride, free_pixels, nullptr);
  if (load->pixbuf == nullptr) {
    g_free(pixels);
    return fail_status(error, nullptr, XIM_NO_MEMORY);
  }
  set_text_option(load->pixbuf, "tEXt::Author", info->author);
  set_text_option(load->pixbuf, "tEXt::Creation Time", info->date);
  set_text_option(load->pixbuf, "tEXt::Software", info->program);
  if (load->prepared_func != nullptr) load->prepared_func(load->pixbuf, nullptr, load->user_data);
  return TRUE;
}

static void report(XimLoad* load, int32_t first, int32_t count) {
  if (load->updated_func != nullptr && count > 0)
    load->updated_func(load->pixbuf, 0, first, gdk_pixbuf_get_width(load->pixbuf), count,
                       load->user_data);
}

/* Decodes the image's rows from the last one shown up to `ready`. */
static gboolean show_rows(XimLoad* load, int32_t ready, GError** error) {
  if (ready <= load->rows_shown) return TRUE;
  const int32_t first = load->rows_shown;
  const size_t stride = (size_t)gdk_pixbuf_get_rowstride(load->pixbuf);
  guchar* out = gdk_pixbuf_get_pixels(load->pixbuf) + (size_t)first * stride;
  const int status =
      xim_decode_rows(load->decoder, load->layout, first, ready - first, out, stride);
  if (status != XIM_OK) return fail_status(error, load->decoder, status);
  load->rows_shown = ready;
  return TRUE;
}

/* Once the planes are read (all of them, or as far as the file went). */
static gboolean finish_image(XimLoad* load, GError** error) {
  xim_get_info(load->decoder, &load->info);
  const int32_t first = load->rows_shown;
  if (load->scaled) {
    const int status =
        xim_decode_scaled(load->decoder, load->layout, gdk_pixbuf_get_width(load->pixbuf),
                          gdk_pixbuf_get_height(load->pixbuf), gdk_pixbuf_get_pixels(load->pixbuf),
                          (size_t)gdk_pixbuf_get_rowstride(load->pixbuf));
    if (status != XIM_OK) return fail_status(error, load->decoder, status);
    if (!opaque_scaled_where_missing(load, error)) return FALSE;
    load->rows_shown = gdk_pixbuf_get_height(load->pixbuf);
  } else {
    if (!show_rows(load, load->info.height, error)) return FALSE;
    opaque_where_missing(load, first, load->info.height - first);
  }
  load->done = TRUE;
  set_damage_options(load);
  report(load, load->scaled ? 0 : first, load->rows_shown - (load->scaled ? 0 : first));
  return TRUE;
}

static void load_free(XimLoad* load) {
  xim_decoder_free(load->decoder);
  if (load->pixbuf != nullptr) g_object_unref(load->pixbuf);
  g_free(load);
}

static XimLoad* load_new(GError** error) {
  XimLoad* load = g_new0(XimLoad, 1);
  load->info.struct_size = sizeof load->info;
  load->decoder = xim_decoder_new(nullptr);
  /* The library's default limits: a header past them is refused before
     anything is allocated for its image. */
  if (load->decoder == nullptr || xim_set_limits(load->decoder, nullptr) != XIM_OK) {
    fail_status(error, nullptr, XIM_NO_MEMORY);
    load_free(load);
    return nullptr;
  }
  return load;
}

/* Takes the decoder as far as the bytes so far go. */
static gboolean advance(XimLoad* load, GError** error) {
  if (load->done || load->no_pixels) return TRUE;
  if (!load->header) {
    const int status = xim_read_header(load->decoder, &load->info);
    if (status == XIM_NEED_MORE) return TRUE;
    if (status != XIM_OK) return fail_status(error, load->decoder, status);
    load->header = TRUE;
    if (!start_image(load, error)) return FALSE;
    if (load->no_pixels) return TRUE;
  }
  const int status = xim_read_image(load->decoder, nullptr);
  if (status == XIM_NEED_MORE) {
    if (load->scaled) return TRUE;
    const int32_t first = load->rows_shown;
    if (!show_rows(load, xim_rows_ready(load->decoder, load->layout), error)) return FALSE;
    report(load, first, load->rows_shown - first);
    return TRUE;
  }
  if (status != XIM_OK) return fail_status(error, load->decoder, status);
  return finish_image(load, error);
}

static gpointer xim_begin_load(GdkPixbufModuleSizeFunc size_func,
                               GdkPixbufModulePreparedFunc prepared_func,
                               GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data,
                               GError** error) {
  XimLoad* load = load_new(error);
  if (load == nullptr) return nullptr;
  load->size_func = size_func;
  load->prepared_func = prepared_func;
  load->updated_func = updated_func;
  load->user_data = user_data;
  if (xim_set_source_push(load->decoder) != XIM_OK) {
    fail_status(error, nullptr, XIM_NO_MEMORY);
    load_free(load);
    return nullptr;
  }
  return load;
}

static gboolean xim_load_increment(gpointer context, const guchar* bytes, guint size,
                                   GError** error) {
  auto* load = static_cast<XimLoad*>(context);
  if (load->failed) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                        "Xim image already refused");
    return FALSE;
  }
  if (load->done || load->no_pixels) return TRUE;
  const int status = xim_feed(load->decoder, bytes, size);
  if (status != XIM_OK) {
    load->failed = TRUE;
    return fail_status(error, load->decoder, status);
  }
  load->failed = !advance(load, error);
  return !load->failed;
}

static gboolean xim_stop_load(gpointer context, GError** error) {
  auto* load = static_cast<XimLoad*>(context);
  gboolean ok = TRUE;
  if (load->failed) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                        "Xim image already refused");
    ok = FALSE;
  } else if (load->no_pixels) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                        "Xim image not loaded: its size was all that was asked for");
    ok = FALSE;
  } else if (!load->done) {
    /* A file cut short: what it lacks reads as zeros, and is reported. */
    xim_feed_end(load->decoder);
    ok = advance(load, error);
    if (ok && !load->done) {
      /* Only where the header never came whole. */
      ok = fail_status(error, load->decoder, XIM_NOT_XIM);
    }
  }
  load_free(load);
  return ok;
}

static size_t read_file(void* user, void* buffer, size_t size, int* error) {
  auto* f = static_cast<FILE*>(user);
  const size_t got = fread(buffer, 1, size, f);
  if (got == 0 && ferror(f)) *error = errno != 0 ? errno : EIO;
  return got;
}

/* The whole file at once, as gdk_pixbuf_new_from_file reads it. */
static GdkPixbuf* xim_load(FILE* f, GError** error) {
  XimLoad* load = load_new(error);
  if (load == nullptr) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  int status = xim_set_source_callback(load->decoder, read_file, f);
  if (status == XIM_OK) status = xim_read_header(load->decoder, &load->info);
  if (status != XIM_OK) {
    fail_status(error, load->decoder, status);
  } else if (start_image(load, error)) {
    status = xim_read_image(load->decoder, nullptr);
    if (status != XIM_OK) {
      fail_status(error, load->decoder, status);
    } else if (finish_image(load, error)) {
      pixbuf = static_cast<GdkPixbuf*>(g_object_ref(load->pixbuf));
    }
  }
  load_free(load);
  return pixbuf;
}

extern "C" {
G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);
}

void fill_vtable(GdkPixbufModule* module) {
  module->load = xim_load;
  module->begin_load = xim_begin_load;
  module->stop_load = xim_stop_load;
  module->load_increment = xim_load_increment;
}

void fill_info(GdkPixbufFormat* info) {
  /* The version, 3, and the header's size, 1024, at offsets 0 and 8, each
     in the decimal text an Xim writer puts there, ended by a zero byte. */
  static char prefix[] = "3.......1024.";
  static char mask[] = " zxxxxxx    z";
  static GdkPixbufModulePattern signature[] = {{prefix, mask, 100}, {nullptr, nullptr, 0}};
  static char name[] = "xim";
  static char description[] = "The Xim image format";
  static char mime_type[] = "image/x-xim";
  static gchar* mime_types[] = {mime_type, nullptr};
  static gchar* extensions[] = {name, nullptr};
  info->name = name;
  info->signature = signature;
  info->description = description;
  info->mime_types = mime_types;
  info->extensions = extensions;
  info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
  static char license[] = "MIT";
  info->license = license;
}
