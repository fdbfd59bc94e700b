// Decodes a PSD or PSB file, named on disk, into a GdkPixbuf: the composite,
// or the rendering from the layers when the stored one is a placeholder, as
// 8-bit sRGB with the transparency when there is one. Rows are handed to
// gdk-pixbuf as they arrive, shrunk on the way when a smaller size is asked.
#pragma once

#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace pxpixbuf {

// gdk-pixbuf's callbacks; any may be null.
struct Progress {
    GdkPixbufModuleSizeFunc size = nullptr;
    GdkPixbufModulePreparedFunc prepared = nullptr;
    GdkPixbufModuleUpdatedFunc updated = nullptr;
    gpointer user = nullptr;
};

// A new pixbuf, or null with *error set (never both).
GdkPixbuf* decodeFile(const char* path, const Progress& progress, GError** error);

}  // namespace pxpixbuf
