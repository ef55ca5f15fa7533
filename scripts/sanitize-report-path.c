// Linked into every executable of the ASan build by scripts/sanitize.
//
// GCC keeps UBSan's runtime apart from ASan's, and both export
// __sanitizer_set_report_path. UBSan's start-up call of it binds to ASan's
// copy (that runtime comes first), so UBSan's own reports ignore log_path and
// go to stderr, which for the programs the tests start is a file in a sandbox
// removed afterwards. This sets UBSan's own report path from UBSAN_OPTIONS.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

__attribute__((constructor)) static void set_ubsan_report_path(void)
{
    char const* options = getenv("UBSAN_OPTIONS");
    void* ubsan = dlopen("libubsan.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (!options || !ubsan)
        return;
    void (*set_path)(char const*) = (void (*)(char const*))dlsym(ubsan, "__sanitizer_set_report_path");
    char const* key = "log_path=";
    for (char const* at = strstr(options, key); at && set_path; at = strstr(at + 1, key)) {
        if (at != options && at[-1] != ':' && at[-1] != ' ' && at[-1] != ',')
            continue;
        char const* value = at + strlen(key);
        size_t length = strcspn(value, ": ,");
        char path[PATH_MAX];
        if (length == 0 || length >= sizeof path)
            return;
        memcpy(path, value, length);
        path[length] = '\0';
        set_path(path);
        return;
    }
}
