/* A segment whose header or list heads were overwritten: every later
 * process checks a stored pointer before following it, logs the broken one
 * and refuses the request, where it would otherwise crash. */
#include <gtest/gtest.h>

#include <functional>

#include "htmem.h"
#include "shm_fixture.h"

using namespace shm_test;
using oxt::log_mark;

namespace {

const uint64_t seg_size = 1 << 20;

struct corruption {
    const char *what;
    std::function<void(zef_shm_header *)> damage;
    /* Runs in a later process, attached to nothing: 0 when it was refused. */
    std::function<int(const char *name)> later;
    const char *key;
};

char *outside(zef_shm_header *h) { return reinterpret_cast<char *>(h) + seg_size + (64 << 20); }
char *data_area(zef_shm_header *h) { return reinterpret_cast<char *>(h) + ZEF_SHM_DATA_OFFSET; }

int attach_is_refused(const char *name) { return zef_shm_attach(name, seg_size) == nullptr ? 0 : 1; }

/* Attaches and, under the write lock, tries to allocate and to free. */
int allocation_is_refused(const char *name)
{
    if (!zef_shm_attach(name, seg_size) || zef_shm_lock(name, 'W') != 1)
        return 2;
    int r = zef_shm_alloc(100) == nullptr ? 0 : 1;
    zef_shm_unlock(name);
    zef_shm_detach(name, 0);
    return r;
}

int nc_area_is_refused(const char *name)
{
    nc_context ctx{};
    ctx.shm_name = const_cast<char *>(name);
    int r = htmem_attach(&ctx, seg_size);
    return r == -1 && !ctx.meta && !zef_shm_islocked() ? 0 : 1;
}

int alarm_anchor_is_refused(const char *name)
{
    if (!zef_shm_attach(name, seg_size))
        return 2;
    void *p = reinterpret_cast<void *>(1);
    int r = zef_shm_read_al_metaptr(&p) == 0 && !p && !zef_shm_get_al_metaptr() ? 0 : 1;
    zef_shm_detach(name, 0);
    return r;
}

TEST(ShmCorrupt, BrokenHeaderOrListHeadIsLoggedAndRefused)
{
    const corruption cases[] = {
        {"header base moved", [](zef_shm_header *h) { h->base = outside(h); }, attach_is_refused,
         "UTIL_SHM_BAD_HEADER"},
        {"block base moved", [](zef_shm_header *h) { h->control.first_block.base = data_area(h) + SH_UNIT; },
         attach_is_refused, "UTIL_SHM_BAD_HEADER"},
        {"free list heads outside",
         [](zef_shm_header *h) {
             for (auto &head : h->control.first_block.free_list)
                 if (head)
                     head = reinterpret_cast<sh_chunk_header *>(outside(h));
         },
         allocation_is_refused, "SH_CORRUPT_FREELIST"},
        {"used list head outside",
         [](zef_shm_header *h) {
             h->control.first_block.used_list = reinterpret_cast<sh_chunk_header *>(outside(h));
         },
         allocation_is_refused, "SH_CORRUPT_USEDLIST"},
        {"NC metadata outside", [](zef_shm_header *h) { h->nc_meta = outside(h); }, nc_area_is_refused,
         "UTIL_SHM_BAD_POINTER"},
        {"NC metadata off a block start", [](zef_shm_header *h) { h->nc_meta = data_area(h) + 8; },
         nc_area_is_refused, "UTIL_SHM_BAD_POINTER"},
        {"alarm metadata outside", [](zef_shm_header *h) { h->al_meta = outside(h); }, alarm_anchor_is_refused,
         "UTIL_SHM_BAD_POINTER"},
    };
    for (const corruption &c : cases) {
        segment_guard g("corrupt");
        auto *h = static_cast<zef_shm_header *>(zef_shm_attach(g.name(), seg_size));
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(zef_shm_lock(g.name(), 'W'), 1);
        ASSERT_NE(zef_shm_alloc(100), nullptr);   /* a used list and a free rest */
        ASSERT_EQ(zef_shm_unlock(g.name()), 1);
        c.damage(h);

        log_mark mark;
        children kids;
        kids.spawn([&] {
            zef_shm_detach(g.name(), 0);   /* leaves the mapping the fork handed down */
            return c.later(g.name());
        });
        EXPECT_EQ(kids.wait(0), 0) << c.what;   /* 128 + 11: it followed the pointer */
        EXPECT_TRUE(mark.has(c.key)) << c.what;
    }
}

} // namespace
