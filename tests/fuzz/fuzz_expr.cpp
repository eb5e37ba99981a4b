/* Fuzz target: compiles and runs arbitrary expression texts against a fixed
 * resolver and NC lookup, each text twice (the second run takes the cached
 * program), in one workspace renewed now and then. */
#include "expr.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

char fuzz_resolver(void *, const char *name, const char **value)
{
    static const struct {
        const char *name;
        const char *value;
    } vars[] = {{"a", "1"}, {"b", "0"}, {"x", "-2.5"}, {"s", "abc"}, {"t", "1700000000"},
                {"f", "%Y-%m-%d %H:%M"}, {"e", ""}, {"n", nullptr}, {"@NC_ID", "42"},
                {"big", "1e308"}, {"w", "  12  "}};
    for (const auto &v : vars)
        if (strcmp(v.name, name) == 0) {
            *value = v.value;
            return 1;
        }
    return 0;
}

char *fuzz_lookup(const char *, const char *, int32_t, const char *key, void *)
{
    if (key[0] == '\0')
        return nullptr;
    return strdup(key[0] == 'n' ? "NULL" : key);
}

expr_workspace *ws;
int runs;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!ws || ++runs % 5000 == 0) {
        expr_tidy(ws);  /* bounds the cache, as a reload does */
        ws = expr_init(0, nullptr);
        expr_set_nc_lookup(ws, fuzz_lookup);
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();  /* up to the first NUL, as a C caller passes it */
    for (int i = 0; i < 2; i++) {
        char *result = nullptr;
        if (expr_eval(ws, nullptr, text.c_str(), fuzz_resolver, &result) == 0)
            free(result);
    }
    return 0;
}
