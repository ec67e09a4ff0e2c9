// registry.cpp: registered native functions and the cache of opened shared objects.
#include "nativefunctions/registry.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "peloPlatform.h"
#include "runtime/locks.h"
#include "runtime/memory.h"
#include "runtime/owned_text.h"
#include "runtime/status.h"

namespace pnb {

namespace {

// The flags every shared object is opened with: immediate binding, global
// symbols (RTLD_NOW | RTLD_GLOBAL in the Linux loader's numbering).
constexpr int kLoaderOpenFlags = 258;

struct RegisteredFunction {
    char* name;
    NativeFunction function;
    RegisteredFunction* next;
};

struct LoadedObject {
    char* name;  // as the request gave it, not the file that finally opened
    void* handle;
    LoadedObject* next;
};

// Both lists only grow, newest first, and each has a lock of its own.
Lock registryLock{LockRank::registry};
RegisteredFunction* registeredFunctions = nullptr;

// Held across search, open, insertion and lookup, so two first requests
// for one name open it once.  A shared object's initialisers run inside
// the open and may register functions or send requests to Java: the
// locks those take rank above this one.
Lock loadedObjectsLock{LockRank::loadedObjects};
LoadedObject* loadedObjects = nullptr;

// Room for every name form with its terminating zero.
constexpr size_t kNameFormArea = 4096;
constexpr size_t kMaxNameForSuffix = 4092;  // name + ".so"
constexpr size_t kMaxNameForPrefix = 4089;  // "lib" + name + ".so"
constexpr size_t kMaxSymbolForUnderscore = 256;

bool endsWith(const char* text, size_t length, const char* suffix) {
    size_t n = strlen(suffix);
    return length >= n && memcmp(text + length - n, suffix, n) == 0;
}

// The loader keeps a failure's text in a block of its own until it has been
// asked for it and is asked again; asking until it has none frees it at
// once, so a thread that ends soon after (an invocation thread does) leaves
// nothing of it behind.
void releaseLoaderText() {
    while (loaderError() != nullptr) {}
}

// The loader's text of a failure, kept past the next loader call; cut to
// fit, and on one line.
struct LoaderText {
    char text[512] = "";
    bool present = false;
    void keep() {
        const char* now = loaderError();
        present = now != nullptr;
        snprintf(text, sizeof text, "%s", now ? now : "");
        releaseLoaderText();
        for (char* c = text; *c; ++c) {
            if (*c == '\n' || *c == '\r') *c = ' ';
        }
    }
    // A file that is missing is the least telling reason: a form that exists
    // but fails to load says more.
    bool fileMissing() const { return strstr(text, "No such file or directory") != nullptr; }
};

void* tryOpen(const char* file) { return loaderOpen(file, kLoaderOpenFlags); }

// A text formatted into an allocator block of its own; null when it is
// empty or there is no memory, which only leaves the message shorter.
Owned<char> formatBlock(const char* format, ...) PNB_PRINTF(1, 2);
Owned<char> formatBlock(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text;
    formatOwnedText(&text, format, args);
    va_end(args);
    return Owned<char>(text);
}

// Where the loader looks for a name: a bare name in its search path, a
// relative path from the working directory; null for an absolute path.
Owned<char> describeSearch(const char* name) {
    if (name[0] == '/') return nullptr;
    if (strchr(name, '/') != nullptr) {
        char cwd[1024];
        return formatBlock(" relative to the working directory \"%s\"", getcwd(cwd, sizeof cwd) ? cwd : "(unknown)");
    }
    const char* path = getenv("LD_LIBRARY_PATH");
    if (path && *path) {
        return formatBlock(
            " in the loader's search path (LD_LIBRARY_PATH \"%s\", the program's run path, the "
            "system's library directories)",
            path);
    }
    return formatBlock("%s",
                       " in the loader's search path (LD_LIBRARY_PATH unset: the program's run path, the "
                       "system's library directories)");
}

// Sets the last error text, on one line: "Error calling CALL() for KIND
// "NAME"" and the context, then the loader's text (or "unknown error").
void preserveLastDLError(const char* call, const char* kind, const char* name, const char* context,
                         const char* loaderText) {
    preserveErrorInfo("Error calling %s() for %s \"%s\"%s: %s", call, kind, name, context,
                      loaderText ? loaderText : "unknown error");
}

// symbol, then _symbol, in the object opened for objectName; 0 with
// *address set, or 3 with a text naming both and the loader's reason.
int lookupSharedObjectSymbol(const char* symbol, const char* objectName, void* handle, NativeFunction* address) {
    dmsg(3, "Looking up symbol in shared object.  Trying: \"%s\"\n", symbol);
    void* found = loaderLookup(handle, symbol);
    // The loader's text about the name as asked, not the retried one.
    LoaderText reason;
    if (!found) reason.keep();
    char formed[kMaxSymbolForUnderscore + 2] = "";
    if (!found && strlen(symbol) <= kMaxSymbolForUnderscore) {
        snprintf(formed, sizeof formed, "_%s", symbol);
        dmsg(3, " Trying symbol: \"%s\"\n", formed);
        found = loaderLookup(handle, formed);
        if (!found) releaseLoaderText();
    }
    if (!found) {
        Owned<char> context = formed[0]
                                  ? formatBlock(" in shared object \"%s\" (also tried \"%s\")", objectName, formed)
                                  : formatBlock(" in shared object \"%s\"", objectName);
        preserveLastDLError("dlsym", "symbol", symbol, context ? context.get() : "",
                            reason.present ? reason.text : nullptr);
        return XNB_STATUS_NO_SUCH_METHOD;
    }
    *address = reinterpret_cast<NativeFunction>(found);
    return 0;
}

int findRegisteredFunction(const char* name, NativeFunction* address) {
    dmsg(3, "Looking up registered function name \"%s\"\n", name);
    const RegisteredFunction* found = nullptr;
    {
        ScopedLock lock(registryLock);
        for (const RegisteredFunction* r = registeredFunctions; r && !found; r = r->next) {
            if (strcmp(r->name, name) == 0) found = r;
        }
    }
    if (!found) {
        return failWith(XNB_STATUS_NO_SUCH_METHOD, "Java call made to unregistered C function with name of \"%s\"",
                        name);
    }
    // A registration without a function is answered, never called.
    if (!found->function) {
        return failWith(XNB_STATUS_NO_SUCH_METHOD, "Registered function name \"%s\" has no function", name);
    }
    *address = found->function;
    return 0;
}

int findSharedObjectSymbol(const char* objectName, const char* symbol, NativeFunction* address) {
    ScopedLock lock(loadedObjectsLock);
    LoadedObject* object = loadedObjects;
    while (object && strcmp(object->name, objectName) != 0) object = object->next;
    if (!object) {
        void* handle;
        if (int rc = loadSharedObject(objectName, &handle)) return rc;
        // The object stays open for the life of the process either way; a
        // failed insertion only means the next request opens it again.
        LoadedObject* record = nullptr;
        if (int rc = PNB_ALLOCATE(record, malloc, sizeof(LoadedObject))) return rc;
        Owned<LoadedObject> owned(record);
        if (int rc = PNB_ALLOCATE(record->name, strdup, objectName)) return rc;
        record->handle = handle;
        record->next = loadedObjects;
        loadedObjects = owned.release();
        object = record;
    }
    return lookupSharedObjectSymbol(symbol, objectName, object->handle, address);
}

}  // namespace

int findNativeFunctionAddress(const RequestToInvokeFunction* request, NativeFunction* address) {
    if (!request->bySymbol) return findRegisteredFunction(request->targetName, address);
    return findSharedObjectSymbol(request->targetName, request->symbolName, address);
}

int loadSharedObject(const char* name, void** handle) {
    dmsg(3, "Loading shared object.  Trying name: \"%s\"\n", name);
    void* opened = tryOpen(name);
    size_t length = strlen(name);
    // The reason given is the first that is not a missing file, else the last.
    LoaderText reason;
    if (!opened) reason.keep();
    char suffixed[kNameFormArea] = "";
    char prefixed[kNameFormArea] = "";
    auto tryForm = [&](char* form) {
        dmsg(3, " Trying name: \"%s\"\n", form);
        opened = tryOpen(form);
        if (opened) return;
        if (reason.fileMissing()) {
            reason.keep();
        } else {
            releaseLoaderText();
        }
    };
    if (!opened && length <= kMaxNameForSuffix && !endsWith(name, length, ".so")) {
        snprintf(suffixed, sizeof suffixed, "%s.so", name);
        tryForm(suffixed);
        if (!opened && strncmp(name, "lib", 3) != 0 && length <= kMaxNameForPrefix) {
            snprintf(prefixed, sizeof prefixed, "lib%s.so", name);
            tryForm(prefixed);
        }
    }
    if (!opened) {
        Owned<char> search = describeSearch(name);
        const char* where = search ? search.get() : "";
        Owned<char> context = prefixed[0]
                                  ? formatBlock(" (tried \"%s\", \"%s\" and \"%s\"%s)", name, suffixed, prefixed, where)
                              : suffixed[0] ? formatBlock(" (tried \"%s\" and \"%s\"%s)", name, suffixed, where)
                                            : formatBlock(" (tried as given%s)", where);
        preserveLastDLError("dlopen", "shared object", name, context ? context.get() : "",
                            reason.present ? reason.text : nullptr);
        return XNB_STATUS_SYSTEM_CALL_FAILED;
    }
    *handle = opened;
    return 0;
}

}  // namespace pnb

extern "C" XNB_API int xnbRegisterNativeFunction(const char* name, NativeFunction function) {
    using namespace pnb;
    initializeProcess();
    if (!name) {
        return failWith(XNB_STATUS_BAD_ARGUMENT, "A null name was passed to %s()", __func__);
    }
    dmsg(1, "Call to %s(), registering function name \"%s\"\n", __func__, name);
    // Built before the lock: allocation needs no lock and a failure leaves
    // the list untouched.
    RegisteredFunction* record = nullptr;
    if (int rc = PNB_ALLOCATE(record, malloc, sizeof(RegisteredFunction))) return rc;
    Owned<RegisteredFunction> owned(record);
    if (int rc = PNB_ALLOCATE(record->name, strdup, name)) return rc;
    record->function = function;
    ScopedLock lock(registryLock);
    record->next = registeredFunctions;
    registeredFunctions = owned.release();
    return 0;
}
