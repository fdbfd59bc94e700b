// Bitmap lists: an owned array of bitmap records, each with storage of its own.
#include "kernel_api.h"

#include <cstdlib>
#include <cstring>

struct KrnBitmapList {
    BitmapHandle* items;
    int32_t count;
    int32_t capacity;
};

namespace {

bool grow(KrnBitmapList* list) {
    if (list->count < list->capacity) return true;
    if (list->capacity > INT32_MAX / 2) return false;
    int32_t capacity = list->capacity ? list->capacity * 2 : 8;
    void* items = std::realloc(list->items, static_cast<size_t>(capacity) * sizeof(BitmapHandle));
    if (!items) return false;
    list->items = static_cast<BitmapHandle*>(items);
    list->capacity = capacity;
    return true;
}

}  // namespace

extern "C" {

PX_KERNEL_API int32_t KrnCreateBitmapList(KrnBitmapList** list) {
    if (!list) return RC_BAD_PARAMETER;
    *list = static_cast<KrnBitmapList*>(std::calloc(1, sizeof(KrnBitmapList)));
    return *list ? RC_SUCCESS : RC_NO_MEMORY;
}

PX_KERNEL_API int32_t KrnAppendBitmapListItem(KrnBitmapList* list, const BitmapHandle* bitmap) {
    if (!list || !bitmap || !pxkrn::hasValidShape(bitmap)) return RC_BAD_PARAMETER;
    if (!grow(list)) return RC_NO_MEMORY;
    int32_t rc = pxkrn::copyBitmap(&list->items[list->count], bitmap);
    if (rc == RC_SUCCESS) ++list->count;
    return rc;
}

PX_KERNEL_API int32_t KrnGetBitmapListCount(const KrnBitmapList* list, int32_t* count) {
    if (!list || !count) return RC_BAD_PARAMETER;
    *count = list->count;
    return RC_SUCCESS;
}

// The record describes the item and shares its storage: the caller must not
// give it to KrnFreeBitmap expecting the item to go (the kernel recognises
// such a record and releases nothing), and it is valid until the list is
// destroyed. In-place conversions of the record give it storage of its own.
PX_KERNEL_API int32_t KrnGetBitmapListItem(const KrnBitmapList* list, int32_t index, BitmapHandle* bitmap,
                                           int32_t structSize) {
    if (!list || !bitmap || structSize < PX_BITMAP_STRUCT_SIZE) return RC_BAD_PARAMETER;
    if (index < 0 || index >= list->count) return RC_BAD_PARAMETER;
    std::memcpy(bitmap, &list->items[index], sizeof(BitmapHandle));
    pxkrn::markBorrowed(bitmap);
    return RC_SUCCESS;
}

PX_KERNEL_API void KrnDestroyBitmapList(KrnBitmapList* list) {
    if (!list) return;
    for (int32_t i = 0; i < list->count; ++i) KrnFreeBitmap(&list->items[i]);
    std::free(list->items);
    std::free(list);
}

}  // extern "C"
