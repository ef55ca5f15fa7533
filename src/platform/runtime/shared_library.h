#pragma once

// A system library opened at run time rather than with the program, and its functions looked
// up by name. The library stays open for the life of the process.
//
// Thread safety: one thread opens and resolves; what it resolved may then be used anywhere
// (the loaders hand it out through LoadOnce).

#include <dlfcn.h>

#include <optional>
#include <string>

namespace corvelin::runtime {

class SharedLibrary {
public:
    // Opens the library, keeping its symbols out of the program's own lookups, or nothing with
    // the system loader's reason in `failure`.
    static std::optional<SharedLibrary> open(char const* soname, std::string& failure)
    {
        void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            char const* error = dlerror();
            failure = error ? error : soname;
            return std::nullopt;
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

    // Whether every function asked for was found; if not, `failure` names the first missing one.
    bool complete(std::string& failure) const
    {
        if (m_missing.empty())
            return true;
        failure = "missing " + m_missing;
        return false;
    }

private:
    explicit SharedLibrary(void* handle) : m_handle(handle) {}

    void* m_handle;
    std::string m_missing;
};

// Opens `soname` and fills a table of its functions through `resolve_all(library, table)`, or
// gives nothing with the reason in `failure` (the library missing, or the first function missing).
template <typename Functions, typename ResolveAll>
std::optional<Functions> load_functions(char const* soname, std::string& failure, ResolveAll resolve_all)
{
    auto library = SharedLibrary::open(soname, failure);
    if (!library)
        return std::nullopt;
    Functions functions;
    resolve_all(*library, functions);
    if (!library->complete(failure))
        return std::nullopt;
    return functions;
}

} // namespace corvelin::runtime
