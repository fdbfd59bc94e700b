/* Opens documents through gdk-pixbuf, as every program that reads images
 * with it does, with GDK_PIXBUF_MODULE_FILE naming a cache that holds the
 * built loader.
 *
 *   test_loader compare PXPSD CHUNK PATH...   each document (a folder: its
 *       .psd and .psb files; $NAME: the folder that variable names) loads
 *       as `PXPSD load --to-srgb --depth 8` writes it (within one level);
 *       fed in CHUNK-byte pieces it gives the same pixels; asked for a
 *       third of its size it comes at that size, within 30 dB of
 *       gdk-pixbuf's own scaling, and asked for twice it at twice.
 *       Exit 77 when no document was named.
 *   test_loader hostile DIR   every file loads or fails with a GError, in
 *       the module's words where it gives them.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures;

static void fail(const char* file, const char* what) {
    ++failures;
    printf("FAIL %s: %s\n", file, what);
}

/* Sample (x, y, c) as RGBA, whatever the pixbuf's channels. */
static int sample(const GdkPixbuf* p, int x, int y, int c) {
    const guchar* row = gdk_pixbuf_read_pixels(p) + (size_t)y * (size_t)gdk_pixbuf_get_rowstride(p);
    const int n = gdk_pixbuf_get_n_channels(p);
    if (c == 3) return n == 4 ? row[x * n + 3] : 255;
    return row[x * n + c];
}

/* Largest difference of a sample, colour not counted where both are
 * transparent; -1 when the sizes differ. */
static int difference(const GdkPixbuf* a, const GdkPixbuf* b) {
    const int w = gdk_pixbuf_get_width(a), h = gdk_pixbuf_get_height(a);
    if (w != gdk_pixbuf_get_width(b) || h != gdk_pixbuf_get_height(b)) return -1;
    int most = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int clear = sample(a, x, y, 3) == 0 && sample(b, x, y, 3) == 0;
            for (int c = clear ? 3 : 0; c < 4; ++c) {
                const int d = abs(sample(a, x, y, c) - sample(b, x, y, c));
                if (d > most) most = d;
            }
        }
    return most;
}

/* Peak signal to noise over the RGBA samples, the colour weighted by
 * alpha, in dB (99 when equal). */
static double psnr(const GdkPixbuf* a, const GdkPixbuf* b) {
    const int w = gdk_pixbuf_get_width(a), h = gdk_pixbuf_get_height(a);
    double sum = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double aa = sample(a, x, y, 3) / 255.0, ab = sample(b, x, y, 3) / 255.0;
            for (int c = 0; c < 4; ++c) {
                const double d = c == 3 ? sample(a, x, y, c) - sample(b, x, y, c)
                                        : sample(a, x, y, c) * aa - sample(b, x, y, c) * ab;
                sum += d * d;
            }
        }
    if (sum == 0) return 99;
    return 10 * log10(255.0 * 255.0 / (sum / ((double)w * h * 4)));
}

/* What the command writes for the document; NULL when it refuses it. */
static GdkPixbuf* reference(const char* pxpsd, const char* file, const char* scratch) {
    char* out = g_build_filename(scratch, "reference.png", NULL);
    const char* argv[] = {pxpsd, "load", file, out, "--to-srgb", "--depth", "8", NULL};
    int status = -1;
    GdkPixbuf* p = NULL;
    if (g_spawn_sync(NULL, (char**)argv, NULL, G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL, NULL, NULL,
                     NULL, NULL, &status, NULL) &&
        g_spawn_check_wait_status(status, NULL))
        p = gdk_pixbuf_new_from_file(out, NULL);
    g_unlink(out);
    g_free(out);
    return p;
}

/* The document fed to a GdkPixbufLoader in pieces. */
static GdkPixbuf* loadInPieces(const char* file, gsize chunk, GError** error) {
    gchar* bytes = NULL;
    gsize size = 0;
    if (!g_file_get_contents(file, &bytes, &size, error)) return NULL;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gboolean ok = TRUE;
    for (gsize at = 0; ok && at < size; at += chunk)
        ok = gdk_pixbuf_loader_write(loader, (const guchar*)bytes + at, MIN(chunk, size - at), error);
    ok = gdk_pixbuf_loader_close(loader, ok ? error : NULL) && ok;
    GdkPixbuf* p = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : NULL;
    if (p) g_object_ref(p);
    g_object_unref(loader);
    g_free(bytes);
    return p;
}

static void checkSizes(const char* file, const GdkPixbuf* whole) {
    const int w = gdk_pixbuf_get_width(whole), h = gdk_pixbuf_get_height(whole);
    const int sw = MAX(w / 3, 1), sh = MAX(h / 3, 1);
    GError* error = NULL;
    GdkPixbuf* small = gdk_pixbuf_new_from_file_at_scale(file, sw, sh, FALSE, &error);
    if (!small) {
        fail(file, error ? error->message : "no pixbuf at a third of the size");
        g_clear_error(&error);
    } else if (gdk_pixbuf_get_width(small) != sw || gdk_pixbuf_get_height(small) != sh) {
        fail(file, "a third of the size was not given at that size");
    } else {
        /* gdk-pixbuf's own scaling of the whole is the oracle. */
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(whole, sw, sh, GDK_INTERP_TILES);
        const double db = psnr(small, scaled);
        if (db < 30) {
            char text[96];
            snprintf(text, sizeof text, "the shrunk rows are %.1f dB from gdk-pixbuf's scaling", db);
            fail(file, text);
        }
        g_object_unref(scaled);
    }
    if (small) g_object_unref(small);
    GdkPixbuf* large = gdk_pixbuf_new_from_file_at_scale(file, w * 2, h * 2, FALSE, NULL);
    if (!large || gdk_pixbuf_get_width(large) != w * 2 || gdk_pixbuf_get_height(large) != h * 2)
        fail(file, "twice the size was not given at that size");
    if (large) g_object_unref(large);
}

static void compareDocument(const char* pxpsd, gsize chunk, const char* file, const char* scratch) {
    GError* error = NULL;
    GdkPixbuf* ours = gdk_pixbuf_new_from_file(file, &error);
    GdkPixbuf* theirs = reference(pxpsd, file, scratch);
    if (!ours && !theirs) {
        printf("refused %s: %s\n", file, error ? error->message : "(no message)");
        if (!error || !error->message[0]) fail(file, "refused without a message");
        g_clear_error(&error);
        return;
    }
    if (!ours || !theirs) {
        fail(file, ours ? "the command refuses what the loader loads" : error ? error->message : "no pixbuf");
        g_clear_error(&error);
        if (ours) g_object_unref(ours);
        if (theirs) g_object_unref(theirs);
        return;
    }
    /* Deeper documents come to 8 bits by the module's rounding here and by
     * the command's own reduction there: one level apart at most. */
    const int d = difference(ours, theirs);
    if (d < 0 || d > 1) {
        char text[96];
        snprintf(text, sizeof text, "differs from the command's composite (%s %d)", d < 0 ? "size" : "by", d);
        fail(file, text);
    }
    if (gdk_pixbuf_get_has_alpha(ours) != (gdk_pixbuf_get_n_channels(theirs) == 4 || gdk_pixbuf_get_has_alpha(theirs)))
        fail(file, "transparency kept where the command has none, or lost");
    GdkPixbuf* pieces = loadInPieces(file, chunk, &error);
    if (!pieces || difference(ours, pieces) != 0) fail(file, error ? error->message : "pieces give other pixels");
    g_clear_error(&error);
    if (pieces) g_object_unref(pieces);
    checkSizes(file, ours);
    printf("ok %s (%dx%d%s)\n", file, gdk_pixbuf_get_width(ours), gdk_pixbuf_get_height(ours),
           gdk_pixbuf_get_has_alpha(ours) ? ", alpha" : "");
    g_object_unref(ours);
    g_object_unref(theirs);
}

static int isDocument(const char* name) { return g_str_has_suffix(name, ".psd") || g_str_has_suffix(name, ".psb"); }

static gint byName(gconstpointer a, gconstpointer b) { return g_strcmp0(*(char* const*)a, *(char* const*)b); }

/* The files of a folder, sorted; documents only when asked. */
static GPtrArray* filesOf(const char* dir, int documentsOnly) {
    GPtrArray* files = g_ptr_array_new_with_free_func(g_free);
    GDir* d = g_dir_open(dir, 0, NULL);
    if (!d) return files;
    const char* name;
    while ((name = g_dir_read_name(d)))
        if (!documentsOnly || isDocument(name)) g_ptr_array_add(files, g_build_filename(dir, name, NULL));
    g_dir_close(d);
    g_ptr_array_sort(files, byName);
    return files;
}

static int runCompare(int argc, char** argv) {
    if (argc < 5) return 2;
    const char* pxpsd = argv[2];
    const gsize chunk = (gsize)g_ascii_strtoull(argv[3], NULL, 10);
    char* scratch = g_dir_make_tmp("pxpsd-pixbuf-XXXXXX", NULL);
    int seen = 0;
    for (int i = 4; i < argc; ++i) {
        const char* path = argv[i][0] == '$' ? g_getenv(argv[i] + 1) : argv[i];
        if (!path || !path[0]) continue;
        if (!g_file_test(path, G_FILE_TEST_IS_DIR)) {
            compareDocument(pxpsd, chunk, path, scratch);
            ++seen;
            continue;
        }
        GPtrArray* files = filesOf(path, 1);
        for (guint k = 0; k < files->len; ++k, ++seen) compareDocument(pxpsd, chunk, files->pdata[k], scratch);
        g_ptr_array_unref(files);
    }
    g_rmdir(scratch);
    g_free(scratch);
    if (seen == 0) {
        printf("no documents named (the variables are unset): skipped\n");
        return 77;
    }
    printf("%d documents, %d failures\n", seen, failures);
    return failures ? 1 : 0;
}

/* Files whose refusal the module words itself (pxLastFailure): the GError
 * carries its reason, not only the result code's text. */
static const struct {
    const char* file;
    const char* reason;
} kWorded[] = {
    {"composite-v2-columns-300001.psd", "300,000 pixels"},
};

static void checkWorded(const char* dir) {
    for (size_t i = 0; i < G_N_ELEMENTS(kWorded); ++i) {
        char* file = g_build_filename(dir, kWorded[i].file, NULL);
        GError* error = NULL;
        GdkPixbuf* p = gdk_pixbuf_new_from_file(file, &error);
        if (p || !error || !strstr(error->message, kWorded[i].reason))
            fail(file, p ? "loads" : error ? error->message : "no GError");
        if (p) g_object_unref(p);
        g_clear_error(&error);
        g_free(file);
    }
}

static int runHostile(const char* dir) {
    checkWorded(dir);
    GPtrArray* files = filesOf(dir, 0);
    int loaded = 0;
    for (guint k = 0; k < files->len; ++k) {
        const char* file = files->pdata[k];
        if (!isDocument(file)) continue;
        GError* error = NULL;
        GdkPixbuf* p = gdk_pixbuf_new_from_file(file, &error);
        if (p) ++loaded;
        else if (!error || !error->message[0]) fail(file, "refused without a message");
        if (p) g_object_unref(p);
        g_clear_error(&error);
        p = loadInPieces(file, 4096, &error);
        if (!p && (!error || !error->message[0])) fail(file, "refused in pieces without a message");
        if (p) g_object_unref(p);
        g_clear_error(&error);
    }
    printf("%u hostile files: %d load, the rest refused with a GError; %d failures\n", files->len, loaded, failures);
    g_ptr_array_unref(files);
    return failures ? 1 : 0;
}

int main(int argc, char** argv) {
    if (!g_getenv("GDK_PIXBUF_MODULE_FILE")) {
        fprintf(stderr, "test_loader: GDK_PIXBUF_MODULE_FILE must name the loader's cache\n");
        return 2;
    }
    if (argc >= 2 && strcmp(argv[1], "compare") == 0) return runCompare(argc, argv);
    if (argc == 3 && strcmp(argv[1], "hostile") == 0) return runHostile(argv[2]);
    fprintf(stderr, "usage: test_loader compare PXPSD CHUNK PATH... | hostile DIR\n");
    return 2;
}
