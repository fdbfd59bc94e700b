// The gdk-pixbuf entry points: what the loader announces (fill_info) and
// the load functions gdk-pixbuf calls (fill_vtable). Every one reports
// failure as a GError; no C++ exception leaves them.
#include "decode.h"
#include "spool.h"

#include <memory>
#include <new>
#include <string>

namespace {

using pxpixbuf::Progress;
using pxpixbuf::Spool;

void spoolError(GError** error, const std::string& problem) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, problem.c_str());
}

GdkPixbuf* loadStream(FILE* stream, GError** error) {
    try {
        const std::string name = pxpixbuf::nameOfStream(stream);
        if (!name.empty()) return pxpixbuf::decodeFile(name.c_str(), Progress{}, error);
        Spool spool;
        std::string problem;
        if (!spool.create(&problem) || !spool.copy(stream, &problem)) {
            spoolError(error, problem);
            return nullptr;
        }
        return pxpixbuf::decodeFile(spool.name().c_str(), Progress{}, error);
    } catch (...) {
        spoolError(error, "not enough memory to load the Photoshop document");
        return nullptr;
    }
}

// An incremental load: the bytes are spooled as they come and decoded when
// the stream ends, since the module reads the file where it needs to.
struct Incremental {
    Progress progress;
    Spool spool;
};

gpointer beginLoad(GdkPixbufModuleSizeFunc size, GdkPixbufModulePreparedFunc prepared,
                   GdkPixbufModuleUpdatedFunc updated, gpointer user, GError** error) {
    auto* context = new (std::nothrow) Incremental;
    if (!context) {
        spoolError(error, "not enough memory to load the Photoshop document");
        return nullptr;
    }
    context->progress = Progress{size, prepared, updated, user};
    std::string problem;
    if (!context->spool.create(&problem)) {
        delete context;
        spoolError(error, problem);
        return nullptr;
    }
    return context;
}

gboolean loadIncrement(gpointer data, const guchar* bytes, guint count, GError** error) {
    auto* context = static_cast<Incremental*>(data);
    std::string problem;
    try {
        if (context->spool.append(bytes, count, &problem)) return TRUE;
    } catch (...) {
        problem = "not enough memory to load the Photoshop document";
    }
    spoolError(error, problem);
    return FALSE;
}

gboolean stopLoad(gpointer data, GError** error) {
    std::unique_ptr<Incremental> context(static_cast<Incremental*>(data));
    GdkPixbuf* pixbuf = pxpixbuf::decodeFile(context->spool.name().c_str(), context->progress, error);
    if (!pixbuf) return FALSE;
    // gdk-pixbuf holds the pixbuf from the prepared callback on.
    g_object_unref(pixbuf);
    return TRUE;
}

}  // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);

void fill_vtable(GdkPixbufModule* module) {
    module->load = loadStream;
    module->begin_load = beginLoad;
    module->stop_load = stopLoad;
    module->load_increment = loadIncrement;
}

void fill_info(GdkPixbufFormat* info) {
    static GdkPixbufModulePattern signature[] = {
        {const_cast<gchar*>("8BPS"), nullptr, 100},
        {nullptr, nullptr, 0},
    };
    static const gchar* mimeTypes[] = {"image/vnd.adobe.photoshop", "application/x-photoshop", nullptr};
    static const gchar* extensions[] = {"psd", "psb", nullptr};
    info->name = const_cast<gchar*>("pxpsd");
    info->signature = signature;
    info->description = const_cast<gchar*>("Photoshop document (PSD and PSB)");
    info->mime_types = const_cast<gchar**>(mimeTypes);
    info->extensions = const_cast<gchar**>(extensions);
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = const_cast<gchar*>("Other");
}

}  // extern "C"
