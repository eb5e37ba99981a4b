/*
 * Registry of named heap blocks. The logger's block "LOG_FILE_INFO" has a
 * slot of its own so that the logger never depends on the registry table;
 * every other name lives in a small eh_table created on first use.
 */
#include "log.h"

#include "eh_table.h"

#include <cstdlib>
#include <cstring>

namespace {

const char LOG_BLOCK_NAME[] = "LOG_FILE_INFO";

void *gbl_log_file_info = nullptr;
eh_table *named_mem_store = nullptr;

bool is_log_block(const char *name) { return strcmp(name, LOG_BLOCK_NAME) == 0; }

int32_t name_len(const char *name) { return static_cast<int32_t>(strlen(name)); }

} // namespace

void *zef_named_malloc(const char *name, uint64_t size)
{
    if (!name || size > SIZE_MAX)
        return nullptr;
    size_t bytes = size ? static_cast<size_t>(size) : 1;
    if (is_log_block(name)) {
        if (gbl_log_file_info)
            return nullptr;
        gbl_log_file_info = malloc(bytes);
        return gbl_log_file_info;
    }
    if (!named_mem_store && !(named_mem_store = eh_create(40)))
        return nullptr;
    if (eh_find(named_mem_store, name, name_len(name)))
        return nullptr;
    void *block = malloc(bytes);
    if (!block)
        return nullptr;
    if (!eh_enter(named_mem_store, name, name_len(name), block, EH_UNIQUE)) {
        free(block);
        return nullptr;
    }
    return block;
}

void *zef_named_zalloc(const char *name, uint64_t size)
{
    void *block = zef_named_malloc(name, size);
    if (block)
        memset(block, 0, size ? static_cast<size_t>(size) : 1);
    return block;
}

void *zef_named_get(const char *name)
{
    if (!name)
        return nullptr;
    if (is_log_block(name))
        return gbl_log_file_info;
    if (!named_mem_store)
        return nullptr;
    return eh_find(named_mem_store, name, name_len(name));
}

int zef_named_free(const char *name)
{
    if (!name)
        return 0;
    if (is_log_block(name)) {
        free(gbl_log_file_info);
        gbl_log_file_info = nullptr;
        return 1;
    }
    if (!named_mem_store)
        return 0;
    return eh_remove(named_mem_store, name, name_len(name), EH_FREE_DATA);
}
