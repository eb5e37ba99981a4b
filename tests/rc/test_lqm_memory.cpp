/*
 * The deferred-notification queues short of memory: every allocation of a
 * key's life (counting its rows, holding its items, counting them down and
 * the flush) failed in turn. A call that fails changes nothing, so the
 * caller's repeat of it completes the life as if it had not failed: every
 * item goes out exactly once, and nothing leaks (LSan in the sanitizer build).
 */
#include "lqm.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "alloc_fault.h"
#include "log_capture.h"

namespace {

std::vector<std::string> sent;

int send_held(void *n)
{
    oxt::alloc_fault_hold hold;
    std::string *text = static_cast<std::string *>(n);
    sent.push_back(*text);
    delete text;
    return 1;
}

struct life_case {
    const char *what;
    int immediate;
};

TEST(LqmMemory, AFailedCallChangesNothingAtEveryAllocation)
{
    oxt::log_capture::path(); /* DEBUG lines quote the key: their allocations count too */
    const char *key = "cell-0001/a-key-longer-than-a-short-string";
    const life_case cases[] = {{"at the flush", 0}, {"immediate", 1}};
    for (const life_case &c : cases) {
        SCOPED_TRACE(c.what);
        lqm_queue *q = nullptr;
        std::string *n1 = nullptr, *n2 = nullptr;
        const std::vector<std::function<char()>> steps = {
            [&] {
                q = lqm_init(16, send_held);
                if (q)
                    lqm_set_immediate(q, c.immediate);
                return static_cast<char>(q != nullptr);
            },
            [&] { return lqm_increment_count(q, key); },
            [&] { return lqm_increment_count(q, key); },
            [&] { return lqm_add_item(q, key, n1); },
            [&] { return lqm_decrement_count(q, key); },
            [&] { return lqm_add_item(q, key, n2); },
            [&] { return lqm_decrement_count(q, key); },
            [&] { return static_cast<char>(lqm_flush(q)); },
        };
        size_t failed_step = 0;
        unsigned long allocations = oxt::alloc_fault_each(
            [&] {
                {
                    oxt::alloc_fault_hold hold;
                    sent.clear();
                    n1 = new std::string("n1");
                    n2 = new std::string("n2");
                }
                failed_step = steps.size();
                for (size_t i = 0; i < steps.size() && failed_step == steps.size(); i++)
                    if (steps[i]() != 1)
                        failed_step = i;
            },
            [&](unsigned long n, bool failed) {
                oxt::alloc_fault_hold hold;
                if (failed_step < steps.size()) {
                    EXPECT_TRUE(failed) << "allocation " << n << ", step " << failed_step;
                    for (size_t i = failed_step; i < steps.size(); i++)
                        EXPECT_EQ(steps[i](), 1) << "allocation " << n << ", repeated step " << i;
                }
                EXPECT_EQ(sent, (std::vector<std::string>{"n1", "n2"})) << "allocation " << n;
                EXPECT_EQ(lqm_key_count(q), 0) << "allocation " << n;
                if (q)
                    lqm_tidy(q);
            });
        EXPECT_GT(allocations, 0u);
    }
}

} // namespace
