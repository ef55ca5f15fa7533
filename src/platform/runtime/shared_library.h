#pragma once

// A system library opened at run time rather than with the program, and its functions looked
// up by name. The library stays open for the life of the process.
//
// Thread safety: one thread opens and resolves; what it resolved may then be used anywhere
// (the loaders hand it out through LoadOnce).

#include "util/result.h"

#include <dlfcn.h>

#include <string>

namespace corvelin::runtime {

class SharedLibrary {
public:
    // Opens the library, keeping its symbols out of the program's own lookups; fails with the
    // system loader's reason.
    static Result<SharedLibrary> open(char const* soname)
    {
        void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            char const* error = dlerror();
            return Error{error ? error : soname};
        }
        return SharedLibrary(handle);
    }

    // Points `slot` at the library's function `name`; a missing one leaves it null and is kept
    // for complete().
    template <typename Function> void resolve(Function& slot, char const* name)
    {
        slot = reinterpret_cast<Function>(dlsym(m_handle, name));
        if (!slot && m_missing.empty())
            m_missing = name;
    }

    // Succeeds when every function asked for was found; if not, fails naming the first missing one.
    Result<void> complete() const
    {
        if (m_missing.empty())
            return {};
        return Error{"missing " + m_missing};
    }

private:
    explicit SharedLibrary(void* handle) : m_handle(handle) {}

    void* m_handle;
    std::string m_missing;
};

// Opens `soname` and fills a table of its functions through `resolve_all(library, table)`; fails
// with the reason (the library missing, or the first function missing).
template <typename Functions, typename ResolveAll>
Result<Functions> load_functions(char const* soname, ResolveAll resolve_all)
{
    auto library = SharedLibrary::open(soname);
    if (!library)
        return std::move(library).error();
    Functions functions;
    resolve_all(library.value(), functions);
    if (auto complete = library.value().complete(); !complete)
        return std::move(complete).error();
    return functions;
}

} // namespace corvelin::runtime
