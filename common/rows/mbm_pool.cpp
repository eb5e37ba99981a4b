/*
 * mbm_pool: the generic object pool behind rows and column containers. An
 * object is built once by the create hook, handed out from the head of the
 * free list, emptied by the clear hook when it comes back, and destroyed
 * only by mbm_tidy. Both lists are doubly linked through mbm_block, so
 * taking and returning an object costs constant time.
 */
#include "row_object.h"

#include "log.h"
#include "log_tags.h"

#include <cstdlib>

namespace {

void push_front(mbm_block **head, mbm_block *b)
{
    b->prev = nullptr;
    b->next = *head;
    if (*head)
        (*head)->prev = b;
    *head = b;
}

/* A new block carrying a new object; nullptr when memory is short (block or object). */
mbm_block *new_block(mbm_pool *pool)
{
    mbm_block *b = static_cast<mbm_block *>(calloc(1, sizeof(mbm_block)));
    if (!b)
        return nullptr;
    b->obj = pool->create();
    if (!b->obj) {
        free(b);
        return nullptr;
    }
    return b;
}

void free_chain(mbm_pool *pool, mbm_block *b, bool clear_first)
{
    while (b) {
        mbm_block *next = b->next;
        if (b->obj) {
            if (clear_first && pool->clear)
                pool->clear(b->obj);
            if (!pool->free(b->obj))
                LOG_MSG(LOG_WARNING, TAG_MBM, "MBM_FREE_FAILED");
        }
        free(b);
        b = next;
    }
}

} // namespace

mbm_pool *mbm_init(int count, mbm_create_fn create, mbm_clear_fn clear, mbm_free_fn free_hook)
{
    if (!create || !free_hook) {
        LOG_MSG(LOG_FATAL, TAG_MBM, "GEN_MSG_PARAMETER_ERR");
        return nullptr;
    }
    mbm_pool *pool = static_cast<mbm_pool *>(calloc(1, sizeof(mbm_pool)));
    if (!pool) {
        LOG_MSG(LOG_FATAL, TAG_MBM, "GEN_MSG_NO_MEMORY");
        return nullptr;
    }
    pool->create = create;
    pool->clear = clear;
    pool->free = free_hook;
    /* Built back to front so that the first object built ends at the head. */
    mbm_block *tail = nullptr;
    for (int i = 0; i < count; ++i) {
        mbm_block *b = new_block(pool);
        if (!b) {
            LOG_MSG(LOG_FATAL, TAG_MBM, "GEN_MSG_NO_MEMORY");
            mbm_tidy(pool);
            return nullptr;
        }
        b->prev = tail;
        if (tail)
            tail->next = b;
        else
            pool->free_list = b;
        tail = b;
        ++pool->count;
    }
    return pool;
}

mbm_block *mbm_get_block(mbm_pool *pool)
{
    if (!pool) {
        LOG_MSG(LOG_FATAL, TAG_MBM, "GEN_MSG_PARAMETER_ERR");
        return nullptr;
    }
    mbm_block *b = pool->free_list;
    if (b) {
        pool->free_list = b->next;
        if (pool->free_list)
            pool->free_list->prev = nullptr;
    } else {
        LOG_MSG(LOG_DEBUG, TAG_MBM, "MBM_ALLOC_NEW_BLOCK", pool->count + 1);
        b = new_block(pool);
        if (!b) {
            LOG_MSG(LOG_FATAL, TAG_MBM, "NS_MSG_ERROR1", "malloc failed");
            return nullptr;
        }
        ++pool->count;
    }
    push_front(&pool->in_use_list, b);
    b->in_use = 1;
    return b;
}

char mbm_release_block(mbm_pool *pool, mbm_block *block)
{
    if (!pool || !block) {
        LOG_MSG(LOG_FATAL, TAG_MBM, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    /* A block must be linked into the in-use list as its links say. */
    const bool is_head = pool->in_use_list == block;
    if (!block->in_use || (is_head && block->prev) ||
        (!is_head && (!block->prev || block->prev->next != block))) {
        LOG_MSG(LOG_WARNING, TAG_MBM, "MBM_INCONSISTENT");
        return 0;
    }
    char result = 1;
    if (pool->clear && block->obj && !pool->clear(block->obj)) {
        LOG_MSG(LOG_WARNING, TAG_MBM, "MBM_CLEAR_FAILED");
        result = 0;
    }
    if (is_head)
        pool->in_use_list = block->next;
    else
        block->prev->next = block->next;
    if (block->next)
        block->next->prev = block->prev;
    block->in_use = 0;
    push_front(&pool->free_list, block);
    return result;
}

int mbm_tidy(mbm_pool *pool)
{
    if (!pool) {
        LOG_MSG(LOG_FATAL, TAG_MBM, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    free_chain(pool, pool->in_use_list, true);
    free_chain(pool, pool->free_list, false);
    free(pool);
    return 1;
}
