/*
 * The alarm notification of one alarm definition row and the alarm working
 * area: a heap ns_notification named after the row's domain, type and alarm
 * name, with no header pairs and twelve string pairs (a thirteenth, the
 * predicate, when the row reports it). al_event_tidy_notif frees it.
 *
 * Every value is a text of at most AL_VALUE_MAX bytes: the instance key and
 * the monitored value come from input data and may be longer, so they are
 * cut at a character boundary (with a WARNING naming the pair); a missing
 * one is the empty text. The trend pair always holds a defined text.
 */
#include "ldevent.h"
#include "ev_state.h"

#include "alarms.h"
#include "ld_comm.h"
#include "log.h"
#include "oom_guard.h"
#include "zef_string.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

static const char *const MOD = "MAP";
static const int16_t ALARM_PAIRS = 12;

/* value is cut to at most AL_VALUE_MAX bytes, never inside a UTF-8 character. */
static std::string bounded(const char *pair_name, const char *value)
{
    std::string text = value ? value : "";
    if (text.size() <= AL_VALUE_MAX)
        return text;
    size_t cut = AL_VALUE_MAX;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        cut--;
    LOG_MSG(LOG_WARNING, MOD, "MAP_MSG_AL_VALUE_TRUNCATED_2", pair_name, static_cast<int>(text.size()));
    text.resize(cut);
    return text;
}

static const char *al_trend_text(const alarm_eval_info *info, int32_t new_seq)
{
    if (!info->use_trend)
        return "";
    int32_t previous = info->previous_seq;
    if (new_seq == 1)
        return "Less Severe";
    if (new_seq < previous || previous == 1 || previous == -1)
        return "More Severe";
    if (new_seq > previous)
        return "Less Severe";
    return "No Change";
}

static std::string decimal(int64_t value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRId64, value);
    return buf;
}

int al_event_tidy_notif(ns_notification *notification)
{
    return ldevent_tidy_notif(notification);
}

static ns_notification *al_event_format_unguarded(const alarm_def_rec *row,
                                                  const alarm_eval_info *info)
{
    struct pair_text {
        const char *name;
        std::string value;
    } pairs[] = {
        {"ALARM_ID", decimal(row->alarm_id)},
        {"REPORT_ID", decimal(row->report_id)},
        {"SPECIFIC_PROBLEM", bounded("SPECIFIC_PROBLEM", row->al_name.c_str())},
        {"MANAGED_OBJECT_INSTANCE", bounded("MANAGED_OBJECT_INSTANCE", info->key)},
        {"MANAGED_OBJECT_CLASS", bounded("MANAGED_OBJECT_CLASS", row->al_key_class.c_str())},
        {"EVENT_TYPE", bounded("EVENT_TYPE", row->al_type.c_str())},
        {"EVENT_TIME", decimal(info->event_time)},
        {"PROBABLE_CAUSE", bounded("PROBABLE_CAUSE", row->cause.c_str())},
        {"TREND_INDICATION", al_trend_text(info, row->sequence)},
        {"MONITORED_ATTRIBUTE", bounded("MONITORED_ATTRIBUTE", info->value)},
        {"ADDITIONAL_TEXT", bounded("ADDITIONAL_TEXT", row->al_text.c_str())},
        {"ALARM_SEVERITY", bounded("ALARM_SEVERITY", row->severity.c_str())},
        {"ALARM_PREDICATE", bounded("ALARM_PREDICATE", row->al_expression.c_str())},
    };
    const int16_t count = row->reportpred ? ALARM_PAIRS + 1 : ALARM_PAIRS;

    std::unique_ptr<ns_notification, decltype(&al_event_tidy_notif)> n(
        static_cast<ns_notification *>(std::calloc(1, sizeof(ns_notification))),
        &al_event_tidy_notif);
    bool ok = n != nullptr;
    if (ok) {
        n->domain_name = zef_strdup(row->domain_name.c_str());
        n->type_name = zef_strdup(row->al_type.c_str());
        n->event_name = zef_strdup(row->al_name.c_str());
        n->data = static_cast<ns_nvpair *>(std::calloc(static_cast<size_t>(count), sizeof(ns_nvpair)));
        ok = n->domain_name && n->type_name && n->event_name && n->data;
    }
    if (ok) {
        n->n_data = count;
        for (int16_t i = 0; ok && i < count; i++)
            ok = ev_set_pair(&n->data[i], pairs[i].name, pairs[i].value.c_str());
    }
    if (!ok) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
        return nullptr;
    }
    return n.release();
}

ns_notification *al_event_format(ld_comm *ld, const alarm_def_rec *row, const alarm_eval_info *info)
{
    if (ld == nullptr || row == nullptr || info == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return nullptr;
    }
    return oom_guard(MOD, static_cast<ns_notification *>(nullptr),
                     [&] { return al_event_format_unguarded(row, info); });
}
