#include <px/color_engine.h>
#include <px/kernel.h>

#include <lcms2_plugin.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Every block carries a header in front: its size, which the engine's
// reallocation needs and the kernel does not tell, and its place in the
// context's list of live blocks, so that deleting the context gives back
// whatever the engine lost on its failure paths. 32 bytes keep the block
// as aligned as the kernel's.
struct BlockHeader {
    BlockHeader* previous;
    BlockHeader* next;
    struct EngineState* owner;  // null for blocks made before the context's state was set
    uint32_t size;
};
constexpr uint32_t kPrefix = 32;
static_assert(sizeof(BlockHeader) <= kPrefix, "the block header fits its prefix");

struct EngineState {
    int32_t refused;
    BlockHeader live;      // the list's anchor
    std::jmp_buf* escape;  // set while ClrEngineRun runs a call
};

EngineState* stateOf(cmsContext context) {
    // The engine's first allocation is made for a stand-in context that
    // carries no state of ours.
    return static_cast<EngineState*>(cmsGetContextUserData(context));
}

BlockHeader* headerOf(void* pointer) {
    return reinterpret_cast<BlockHeader*>(static_cast<uint8_t*>(pointer) - kPrefix);
}

void unlink(BlockHeader* h) {
    if (h->owner == nullptr) return;
    h->previous->next = h->next;
    h->next->previous = h->previous;
}

void* allocate(cmsContext context, cmsUInt32Number size) {
    EngineState* state = stateOf(context);
    void* block = size <= UINT32_MAX - kPrefix ? KrnAlloc(size + kPrefix) : nullptr;
    if (block == nullptr) {
        if (state == nullptr) return nullptr;
        state->refused = 1;
        // The engine does not check every allocation it makes (a copied
        // matrix stage keeps a null table and is evaluated later), so a
        // refusal inside a guarded call ends the call here, before the
        // engine can use what it lacks.
        if (state->escape != nullptr) std::longjmp(*state->escape, 1);
        return nullptr;
    }
    auto* h = static_cast<BlockHeader*>(block);
    h->size = size;
    h->owner = state;
    if (state != nullptr) {
        h->previous = &state->live;
        h->next = state->live.next;
        state->live.next->previous = h;
        state->live.next = h;
    }
    return static_cast<uint8_t*>(block) + kPrefix;
}

void release(cmsContext, void* pointer) {
    if (pointer == nullptr) return;
    BlockHeader* h = headerOf(pointer);
    unlink(h);
    KrnFree(h);
}

void* reallocate(cmsContext context, void* pointer, cmsUInt32Number size) {
    void* grown = allocate(context, size);
    if (grown == nullptr || pointer == nullptr) return grown;
    const uint32_t old = headerOf(pointer)->size;
    std::memcpy(grown, pointer, old < size ? old : size);
    release(context, pointer);
    return grown;
}

// The engine guards each profile with a mutex, and its own mutexes do not
// survive a refused allocation (the lock is initialised through a null
// pointer). A context's profiles are only ever used by the thread that
// builds transforms from them, and a finished transform takes no lock, so
// the locks can be empty; the handle only has to be other than null.
uint8_t unusedLock;

void* createLock(cmsContext) { return &unusedLock; }
void destroyLock(cmsContext, void*) {}
cmsBool takeLock(cmsContext, void*) { return TRUE; }
void dropLock(cmsContext, void*) {}

cmsPluginMutex noLocks = {
    {cmsPluginMagicNumber, 2000, cmsPluginMutexSig, nullptr}, createLock, destroyLock, takeLock, dropLock};

cmsPluginMemHandler kernelMemory = {
    {cmsPluginMagicNumber, 2000, cmsPluginMemHandlerSig, reinterpret_cast<cmsPluginBase*>(&noLocks)},
    allocate,
    release,
    reallocate,
    nullptr,
    nullptr,
    nullptr};

}  // namespace

extern "C" void* ClrCreateEngineContext(void) {
    auto* state = static_cast<EngineState*>(KrnAlloc(sizeof(EngineState)));
    if (state == nullptr) return nullptr;
    state->refused = 0;
    state->escape = nullptr;
    state->live.previous = state->live.next = &state->live;
    state->live.owner = nullptr;
    cmsContext context = cmsCreateContext(&kernelMemory, state);
    if (context == nullptr) KrnFree(state);
    return context;
}

extern "C" int32_t ClrEngineMemoryRefused(void* context) {
    if (context == nullptr) return 0;
    EngineState* state = stateOf(static_cast<cmsContext>(context));
    return state != nullptr ? state->refused : 0;
}

// Only plain C frames (the engine's and the call's) lie between the setjmp
// and a longjmp, so nothing that needs destroying is skipped.
extern "C" int32_t ClrEngineRun(void* context, void (*call)(void*), void* argument) {
    EngineState* state = context != nullptr ? stateOf(static_cast<cmsContext>(context)) : nullptr;
    if (state == nullptr || call == nullptr) return 0;
    std::jmp_buf escape;
    std::jmp_buf* volatile outer = state->escape;
    if (setjmp(escape) != 0) {
        state->escape = outer;
        return 0;
    }
    state->escape = &escape;
    call(argument);
    state->escape = outer;
    return 1;
}

extern "C" void ClrDeleteEngineContext(void* context) {
    if (context == nullptr) return;
    EngineState* state = stateOf(static_cast<cmsContext>(context));
    cmsDeleteContext(static_cast<cmsContext>(context));
    if (state == nullptr) return;
    while (state->live.next != &state->live) {
        BlockHeader* h = state->live.next;
        unlink(h);
        KrnFree(h);
    }
    KrnFree(state);
}
