/*
 * The data-loaded event of one statistics entry: a heap ns_notification
 * with copies of the event key's domain, type and event names, no header
 * pairs and five string pairs (expression, key value, earliest time, latest
 * time, count). ldevent_tidy_notif frees such a record with all it owns.
 */
#include "ldevent.h"
#include "ev_state.h"

#include "lc_context.h"
#include "ld_comm.h"
#include "log.h"
#include "zef_string.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char *const MOD = "MAP";
// ldevent_format allocates this many zeroed pairs and fills indexes 0 to 4 one by one, so another
// pair needs this number raised as well as a further ev_set_pair call.
static const int16_t DATA_LOADED_PAIRS = 5;

// Frees the names, the string values and the array itself. Pairs that were zeroed but not yet
// filled may be among the counted ones, since free ignores their null pointers.
static void free_pairs(ns_nvpair *pairs, int count)
{
    if (pairs == nullptr)
        return;
    for (int i = 0; i < count; i++) {
        std::free(pairs[i].name);
        if (pairs[i].type == NS_STRING)
            std::free(pairs[i].value.string_value);
    }
    std::free(pairs);
}

// Takes ownership of the record, so the caller must not touch it afterwards. A record that
// ldevent_format left half built is accepted, and null counts as done.
int ldevent_tidy_notif(ns_notification *n)
{
    if (n == nullptr)
        return 1;
    std::free(n->domain_name);
    std::free(n->type_name);
    std::free(n->event_name);
    // A negative count is taken as 0, so no pair is read but the array is still freed.
    free_pairs(n->header, n->n_header > 0 ? n->n_header : 0);
    free_pairs(n->data, n->n_data > 0 ? n->n_data : 0);
    std::free(n);
    return 1;
}

bool ev_set_pair(ns_nvpair *pair, const char *name, const char *value)
{
    pair->type = NS_STRING;
    pair->name = zef_strdup(name);
    pair->value.string_value = zef_strdup(value);
    if (pair->name != nullptr && pair->value.string_value != nullptr)
        return true;
    std::free(pair->name);
    std::free(pair->value.string_value);
    pair->name = nullptr;
    pair->value.string_value = nullptr;
    return false;
}

// The longest result, -9223372036854775808, takes 20 characters and the terminator, so the buffer
// cannot cut a number short.
static void decimal(char (&buf)[50], int64_t value)
{
    std::snprintf(buf, sizeof buf, "%" PRId64, value);
}

/* The event key an entry was counted under, or none (logged). */
static const event_key_rec *checked_key(const ld_comm *ld, const ldstat_entry *entry)
{
    // The index was stored when the entry was first counted, so it is checked against the present
    // list before it is used. The returned record still belongs to that list.
    const event_key_list *list = ld->lc ? ld->lc->event_keys : nullptr;
    const event_key_rec *key = list && entry->key_index >= 0 && entry->key_index < list->count
                                   ? &list->keys[entry->key_index]
                                   : nullptr;
    if (key == nullptr)
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_KEYDEF_ERR");
    else if (key->event_type == nullptr)
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_KEYTYPE_ERR");
    else if (key->event_name == nullptr)
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_NAME_ERR");
    else if (key->event_domain_name == nullptr)
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_DOMAIN_ERR");
    else if (key->event_key == nullptr)
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_KEYDEF_ERR");
    else
        return key;
    return nullptr;
}

ns_notification *ldevent_format(ld_comm *ld, const ldstat_entry *entry)
{
    if (ld == nullptr || entry == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return nullptr;
    }
    const event_key_rec *key = checked_key(ld, entry);
    if (key == nullptr)
        return nullptr;

    ns_notification *n = static_cast<ns_notification *>(std::calloc(1, sizeof(ns_notification)));
    if (n == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
        return nullptr;
    }
    n->domain_name = zef_strdup(key->event_domain_name);
    n->type_name = zef_strdup(key->event_type);
    n->event_name = zef_strdup(key->event_name);
    n->data = static_cast<ns_nvpair *>(std::calloc(DATA_LOADED_PAIRS, sizeof(ns_nvpair)));
    bool ok = n->domain_name && n->type_name && n->event_name && n->data;
    if (ok) {
        n->n_data = DATA_LOADED_PAIRS;
        char earliest[50], latest[50], count[50];
        decimal(earliest, entry->earliest_start);
        decimal(latest, entry->latest_end);
        decimal(count, entry->count);
        ok = ev_set_pair(&n->data[0], "expression", key->event_key) &&
             ev_set_pair(&n->data[1], "key value", entry->key_value) &&
             ev_set_pair(&n->data[2], "earliest time", earliest) &&
             ev_set_pair(&n->data[3], "latest time", latest) &&
             ev_set_pair(&n->data[4], "count", count);
    }
    if (!ok) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
        ldevent_tidy_notif(n);
        return nullptr;
    }
    return n;
}
