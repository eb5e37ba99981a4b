/*
 * Alarm evaluation of one written row: for every group of the row's table
 * the scope and validity window, the first severity row whose predicate
 * holds, the instance key, the shared state found or created under the
 * write lock, the stability rule, and on a change the monitored value and
 * the notification. Also the start-up ageing of restored alarms.
 */
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include "al_row_reader.h"
#include "alarms.h"
#include "expr.h"
#include "htmem.h"
#include "lc_context.h"
#include "log.h"
#include "map_columns.h"

static al_event_sender g_sender = nullptr;

void al_set_event_sender(al_event_sender sender) { g_sender = sender; }

void al_reset_eval_info(alarm_eval_info *info)
{
    std::free(info->key);
    std::free(info->value);
    *info = alarm_eval_info{};
    info->previous_seq = -1;
}

/* Evaluates text over the row: EXPR_OK and *out (heap), or the engine's code. */
static int eval_text(map_handle *h, const std::string &text, char **out)
{
    *out = nullptr;
    return expr_eval(h->ctx->expr, h, text.c_str(), map_get_var, out);
}

static alarm_def_rec *group_row(map_handle *h, const alarm_ht_rec *g, int32_t offset)
{
    if (!g || offset < 0 || offset >= g->count)
        return nullptr;
    return al_def_row(h->ctx->lc, g->first + offset);
}

int al_eval_alarm_scope(const alarm_def_rec *first, map_handle *h)
{
    int64_t scope = 1;
    if (first->scope == "FIELD_NO_VALIDATION") {
        LOG_MSG(LOG_DEBUG, AL_MOD, "AL_MSG_NO_LIMITING_SCOPE");
    } else {
        LOG_MSG(LOG_DEBUG, AL_MOD, "AL_MSG_LIMITING_SCOPE", log_quote(first->scope.c_str()));
        char *result = nullptr;
        if (eval_text(h, first->scope, &result) != EXPR_OK) {
            LOG_MSG(LOG_ERROR, AL_MOD, "AL_MSG_SCOPE_EVAL_ERR", log_quote(first->scope.c_str()));
            return 0;
        }
        scope = al_result_number(result);
        std::free(result);
    }
    if (first->validity <= 0)
        return 0;
    return h->run->start_time >= al_now() - first->validity && scope != 0;
}

void al_eval_alarm_key(map_handle *h)
{
    alarm_eval_info &info = h->run->alarm_info;
    std::free(info.key);
    info.key = nullptr;
    alarm_def_rec *r = group_row(h, info.group, info.chosen);
    if (!r)
        return;
    char *key = nullptr;
    if (eval_text(h, r->al_key, &key) != EXPR_OK) {
        LOG_MSG(LOG_ERROR, AL_MOD, "AL_MSG_EXPR_KEY", log_quote(r->al_key.c_str()));
        return;
    }
    if (!key || key[0] == '\0') {
        LOG_MSG(LOG_WARNING, AL_MOD, "AL_MSG_EXPR_KEY_NULL", log_quote(r->al_key.c_str()));
        std::free(key);
        return;
    }
    /* A key the state record cannot hold whole would merge instances: refused. */
    if (std::strlen(key) >= static_cast<size_t>(AL_KEY_SIZE)) {
        LOG_MSG(LOG_ERROR, AL_MOD, "AL_MSG_KEY_TOO_LONG", r->alarm_id,
                static_cast<int>(std::strlen(key)), AL_KEY_SIZE - 1);
        std::free(key);
        return;
    }
    LOG_MSG(LOG_DEBUG, AL_MOD, "AL_MSG_CREATE_KEY", log_quote(key), r->alarm_id);
    info.key = key;
}

int check_state_stability(int32_t q, int32_t stability, const std::vector<alarm_history_rec> &hist,
                          int64_t *t)
{
    if (hist.empty())
        return -1;
    int64_t w = stability < 0 ? -static_cast<int64_t>(stability) : stability;
    if (w == 0)
        return -1;
    int64_t window_start = static_cast<int64_t>(hist[0].end) - w;
    LOG_MSG(LOG_DEBUG, AL_MOD, "AL_MSG_STABILITY_START", static_cast<long long>(window_start));
    int64_t total = 0;
    int64_t first_start = -1;
    for (const alarm_history_rec &e : hist) {
        if (e.start < window_start)
            break;
        LOG_MSG(LOG_DEBUG, AL_MOD, "AL_MSG_HISTORY_REC_START", e.start);
        LOG_MSG(LOG_DEBUG, AL_MOD, "AL_MSG_NEW_STATE_HIST_REC_SEV_ID", e.sequence);
        if (e.sequence == q) {
            total += static_cast<int64_t>(e.end) - e.start;
            LOG_MSG(LOG_DEBUG, AL_MOD, "AL_MSG_STABILITY_TIME", static_cast<long long>(total));
            if (first_start < 0)
                first_start = e.start;
        }
    }
    if (t)
        *t = first_start;
    /* In 64 bits: periods of years must not wrap the percentage. */
    return static_cast<int>(100 * total / w);
}

/*
 * Counts open alarms per group: +1 raised from nothing or clear, -1 cleared
 * from raised. A group not counted yet is left so: its count, taken later
 * from the segment, sees this change.
 */
static void count_transition(alarm_ht_rec *g, int32_t from, int32_t to)
{
    if (g->raised < 0)
        return;
    bool was_raised = from > 1 || from == 0;
    bool is_raised = to != 1;
    if (from == -1)
        was_raised = false;
    if (!was_raised && is_raised)
        g->raised++;
    else if (was_raised && !is_raised && g->raised > 0)
        g->raised--;
}

/* 5 no change, 6 changed (written back), -1 bad arguments. */
static int al_check_state_change(map_handle *h, char *state, const alarm_def_rec *r, int hflag)
{
    alarm_eval_info &info = h->run->alarm_info;
    if (!state || !r) {
        LOG_MSG(LOG_ERROR, AL_MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return -1;
    }
    alarm_state_rec rec = al_load_rec(state);
    int32_t o = rec.sequence, n = r->sequence;
    info.previous_seq = static_cast<int16_t>(o);
    if (n == o) {
        LOG_MSG(LOG_DEBUG, AL_MOD, "AL_NO_STATE_CHANGE_3", o, r->alarm_id, n);
        return 5;
    }
    int32_t s = r->stability;
    bool stability_ran = false;
    int64_t t = -1;
    if (s == 0) {
        /* no stability: every change counts */
    } else if (hflag == 0) {
        LOG_MSG(LOG_DEBUG, AL_MOD, "AL_IGNORE_STABILITY");
    } else {
        LOG_MSG(LOG_DEBUG, AL_MOD, "AL_STATE_STABILITY", s, r->req_stability_data);
        int p = check_state_stability(n, s, al_history_entries(rec.history), &t);
        if (p < r->req_stability_data) {
            LOG_MSG(LOG_DEBUG, AL_MOD, "AL_STATE_MEET_STABILITY", p, r->req_stability_data);
            LOG_MSG(LOG_DEBUG, AL_MOD, "AL_MSG_STABILITY_NOT_MET");
            return 5;
        }
        if (s < 0) {
            /* Reverse stability: only a change to a higher sequence passes. */
            LOG_MSG(LOG_DEBUG, AL_MOD, "AL_REVERSE_STABILITY_DEF");
            if (n <= o) {
                LOG_MSG(LOG_DEBUG, AL_MOD, "AL_MSG_STABILITY_NOT_MET");
                return 5;
            }
        } else if (n != 1 && o != 1 && n >= o) {
            LOG_MSG(LOG_DEBUG, AL_MOD, "AL_STABILITY_NOT_MET_LESS_SEVERE", o, n);
            return 5;
        }
        if (t < 0)
            t = h->run->start_time;
        LOG_MSG(LOG_DEBUG, AL_MOD, "AL_STATE_STABLE", static_cast<long long>(t));
        info.event_time = t;
        LOG_MSG(LOG_DEBUG, AL_MOD, "AL_MSG_STABILITY_HAS_BEEN_MET");
        stability_ran = true;
    }
    LOG_MSG(LOG_DEBUG, AL_MOD, "AL_CHANGE_REC", r->alarm_id, o, n);
    rec.sequence = n;
    rec.state_time = stability_ran ? t : static_cast<int64_t>(static_cast<int32_t>(h->run->start_time));
    al_store_rec(state, rec);
    count_transition(info.group, o, n);
    return 6;
}

/* Releases the write lock on every exit of the state update. */
class al_write_lock {
public:
    explicit al_write_lock(const char *name) : name_(name), held_(htmem_lock(name, 'W') == 1) {}
    ~al_write_lock()
    {
        if (held_ && htmem_unlock(name_) != 1)
            LOG_MSG(LOG_ERROR, AL_MOD, "NC_MSG_SHM_CANNOT_UNLOCK");
    }
    bool held() const { return held_; }
    al_write_lock(const al_write_lock &) = delete;
    al_write_lock &operator=(const al_write_lock &) = delete;

private:
    const char *name_;
    bool held_;
};

/* Exhaustion: continue mode switches alarms off (11), otherwise every loader stops (-1). */
static int exhausted(map_handle *h)
{
    ld_comm *c = h->ctx;
    if (c->alarm_continue_onerror == 1 || c->alarm_continue_onerror == 2) {
        c->alarm_continue_onerror = 2;
        LOG_MSG(LOG_DEBUG, AL_MOD, "AL_CONTINUE_PROCESSING_ON");
        return 11;
    }
    nc_shm_set_overflow(c->nc, 1);
    return -1;
}

/* The raised states (sequence other than 1) of the alarm on the object, as the segment holds them. */
static int32_t raised_in_segment(al_shm_meta *meta, int32_t alarm_id, const std::string &object)
{
    int32_t n = 0;
    for (char *p = meta->block + 2; p + AL_STATE_REC_SIZE <= meta->cursor; p += AL_STATE_REC_SIZE) {
        alarm_state_rec rec = al_load_rec(p);
        if (rec.alarm_id != alarm_id || rec.sequence == 1 || object != rec.object_name)
            continue;
        /* Only records the hash reaches are states. */
        if (al_find_state(meta, al_state_key(rec.alarm_id, rec.key)) == p)
            n++;
    }
    return n;
}

static int new_state(map_handle *h, al_shm_meta *meta, const alarm_def_rec *r)
{
    alarm_eval_info &info = h->run->alarm_info;
    map_state *run = h->run;
    info.previous_seq = -1;
    if (r->sequence == 1)
        return 5;
    if (h->ctx->max_alarms > 0 && info.group->raised < 0)
        info.group->raised = raised_in_segment(meta, r->alarm_id, r->object_name);
    if (h->ctx->max_alarms > 0 && info.group->raised >= h->ctx->max_alarms) {
        LOG_MSG(LOG_ERROR, AL_MOD, "AL_MAX_ALARMS_REACHED", r->alarm_id, h->ctx->max_alarms);
        return 5;
    }
    if (run->start_time <= 0) {
        LOG_MSG(LOG_ERROR, AL_MOD, "AL_ERR_TIME_PERIODS", static_cast<long long>(run->start_time),
                static_cast<long long>(run->end_time));
        return -1;
    }
    alarm_state_heap s;
    std::memset(&s.rec, 0, sizeof s.rec);
    s.rec.alarm_id = r->alarm_id;
    s.rec.ruleset_id = r->ruleset_id;
    s.rec.sequence = r->sequence;
    s.rec.state_time = run->start_time;
    std::strncpy(s.rec.key, info.key, AL_KEY_SIZE - 1);
    std::strncpy(s.rec.object_name, r->object_name.c_str(), AL_OBJECT_SIZE - 1);
    if (r->stability != 0) {
        s.has_history = true;
        if (run->start_time > 0 && run->end_time > 0 && run->start_time < run->end_time) {
            LOG_MSG(LOG_DEBUG, AL_MOD, "AL_MSG_HIST_PERIOD", static_cast<long long>(run->start_time),
                    static_cast<long long>(run->end_time));
            s.history.push_back({static_cast<int32_t>(run->start_time),
                                 static_cast<int32_t>(run->end_time), r->sequence});
        } else {
            LOG_MSG(LOG_ERROR, AL_MOD, "AL_ERR_TIME_PERIODS", static_cast<long long>(run->start_time),
                    static_cast<long long>(run->end_time));
        }
        LOG_MSG(LOG_DEBUG, AL_MOD, "AL_STATE_STABILITY", r->stability, r->req_stability_data);
        if (!s.history.empty()) {
            int64_t t = -1;
            int p = check_state_stability(r->sequence, r->stability, s.history, &t);
            int req = r->req_stability_data;
            bool met = req < 0 ? p >= -req : p >= req;
            if (!met) {
                LOG_MSG(LOG_DEBUG, AL_MOD, "AL_MSG_STABILITY_NOT_MET");
                s.rec.sequence = 1;
            } else {
                if (req >= 0)
                    LOG_MSG(LOG_DEBUG, AL_MOD, "AL_STATE_STABLE", static_cast<long long>(s.rec.state_time));
                LOG_MSG(LOG_DEBUG, AL_MOD, "AL_MSG_STABILITY_HAS_BEEN_MET");
            }
            LOG_MSG(LOG_DEBUG, AL_MOD, "AL_STATE_MEET_STABILITY", p, req);
        }
    }
    int st = store_state_shm(&s, meta);
    if (st == 3)
        return exhausted(h);
    if (st != 0)
        return -1;
    if (s.rec.sequence == 1)
        return 5;
    if (info.group->raised >= 0)
        info.group->raised++;
    return 6;
}

int al_set_alarm_state(map_handle *h)
{
    alarm_eval_info &info = h->run->alarm_info;
    const char *name = al_shm_name(h);
    al_shm_meta *meta = static_cast<al_shm_meta *>(h->ctx->nc ? h->ctx->nc->al_metaptr : nullptr);
    alarm_def_rec *r = group_row(h, info.group, info.chosen);
    if (!name || !meta || !r || !info.key) {
        LOG_MSG(LOG_ERROR, AL_MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return -1;
    }
    al_write_lock lock(name);
    if (!lock.held()) {
        LOG_MSG(LOG_ERROR, AL_MOD, "NC_MSG_SHM_CANNOT_LOCK");
        return -1;
    }
    std::string key = al_state_key(r->alarm_id, info.key);
    LOG_MSG(LOG_DEBUG, AL_MOD, "AL_MSG_SHM_SEARCH_HT", log_quote(key.c_str()));
    char *state = al_find_state(meta, key);
    if (!state) {
        LOG_MSG(LOG_DEBUG, AL_MOD, "AL_MSG_INVAL_HTKEY", log_quote(key.c_str()), static_cast<int>(key.size()));
        return new_state(h, meta, r);
    }
    int u = al_update_predicate_result(static_cast<int32_t>(h->run->start_time),
                                       static_cast<int32_t>(h->run->end_time), state, r);
    if (u == 3) {
        LOG_MSG(LOG_ERROR, AL_MOD, "AL_ERROR_SHM", u);
        return exhausted(h);
    }
    if (u != 0 && u != 10) {
        LOG_MSG(LOG_ERROR, AL_MOD, "AL_ERROR_RET", u);
        return -1;
    }
    return al_check_state_change(h, state, r, u == 0 ? 1 : 0);
}

/* Chooses the row: 1 chosen (offsets of the state row and the notification row), 5 none, 12, -1. */
static int choose_row(map_handle *h, alarm_ht_rec *g, int32_t *state_row, int32_t *notify_row)
{
    alarm_def_rec *first = group_row(h, g, 0);
    bool ageing_group = first && first->sequence == 0;
    for (int32_t i = ageing_group ? 1 : 0; i < g->count; i++) {
        alarm_def_rec *r = group_row(h, g, i);
        char *result = nullptr;
        if (eval_text(h, r->al_expression, &result) != EXPR_OK) {
            LOG_MSG(LOG_ERROR, AL_MOD, "AL_MSG_ERR_EVAL_ALARM", log_quote(r->al_expression.c_str()));
            LOG_MSG(LOG_ERROR, AL_MOD, "AL_MSG_IGNORE_ALARM", r->alarm_id);
            return 12;
        }
        if (!result) {
            LOG_MSG(LOG_WARNING, AL_MOD, "AL_MSG_EXPR_EVAL_NULL", log_quote(r->al_expression.c_str()));
            return -1;
        }
        int64_t v = al_result_number(result);
        std::free(result);
        if (v == 1) {
            *state_row = *notify_row = i;
            return 1;
        }
    }
    if (!ageing_group)
        return 5;
    char *result = nullptr;
    if (eval_text(h, first->al_expression, &result) != EXPR_OK) {
        LOG_MSG(LOG_ERROR, AL_MOD, "AL_MSG_ERR_EVAL_ALARM", log_quote(first->al_expression.c_str()));
        LOG_MSG(LOG_ERROR, AL_MOD, "AL_MSG_IGNORE_ALARM", first->alarm_id);
        return 12;
    }
    int64_t v = al_result_number(result);
    std::free(result);
    if (v == 0)
        return 5;
    if (g->count < 2) {
        LOG_MSG(LOG_WARNING, AL_MOD, "AL_MSG_NO_CLEAR_ROW", first->alarm_id);
        return 5;
    }
    *state_row = 1;
    *notify_row = 0;
    return 1;
}

static int send_change(map_handle *h, int32_t notify_row, const char *row_key)
{
    alarm_eval_info &info = h->run->alarm_info;
    info.chosen = notify_row;
    alarm_def_rec *r = group_row(h, info.group, notify_row);
    info.validity = r->validity;
    info.use_trend = r->usetrend;
    char *value = nullptr;
    if (eval_text(h, r->al_value, &value) != EXPR_OK) {
        LOG_MSG(LOG_ERROR, AL_MOD, "AL_MSG_ERR_EVAL_ALARM", log_quote(r->al_value.c_str()));
        LOG_MSG(LOG_ERROR, AL_MOD, "AL_MSG_IGNORE_ALARM", r->alarm_id);
        return 12;
    }
    if (!value) {
        LOG_MSG(LOG_WARNING, AL_MOD, "AL_MSG_EXPR_EVAL_NULL", log_quote(r->al_value.c_str()));
        return -1;
    }
    std::free(info.value);
    info.value = value;
    if (!g_sender) {
        LOG_MSG(LOG_ERROR, AL_MOD, "AL_MSG_NO_EVENT_SENDER", r->alarm_id, log_quote(info.key));
        return -1;
    }
    return g_sender(h, row_key) == 1 ? 6 : -1;
}

int al_eval_alarm(map_handle *h, const char *row_key)
{
    if (!h || !h->ctx || !h->run || !h->run->alarm_info.group || !h->ctx->lc || !h->ctx->nc) {
        LOG_MSG(LOG_ERROR, AL_MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return -1;
    }
    alarm_eval_info &info = h->run->alarm_info;
    std::free(info.key);
    std::free(info.value);
    info.key = info.value = nullptr;
    info.validity = info.chosen = 0;
    info.use_trend = 0;
    info.event_time = h->run->start_time;
    int32_t state_row = 0, notify_row = 0;
    int r = choose_row(h, info.group, &state_row, &notify_row);
    if (r == 1) {
        info.chosen = state_row;
        al_eval_alarm_key(h);
        if (!info.key) {
            LOG_MSG(LOG_ERROR, AL_MOD, "AL_MSG_ERR_CREATE_KEY", group_row(h, info.group, 0)->alarm_id);
            LOG_MSG(LOG_ERROR, AL_MOD, "AL_MSG_IGNORE_ALARM", group_row(h, info.group, 0)->alarm_id);
            r = 12;
        } else {
            r = al_set_alarm_state(h);
            if (r == 5)
                LOG_MSG(LOG_DEBUG, AL_MOD, "AL_MSG_NO_EVENT");
            else if (r == 6)
                r = send_change(h, notify_row, row_key);
            else if (r != 11 && r != 12)
                r = -1;
        }
    }
    if (r == 5 || r == -1) {
        std::free(info.key);
        std::free(info.value);
        info.key = info.value = nullptr;
        info.previous_seq = -1;
        info.chosen = 0;
        info.use_trend = 0;
    }
    /* @VALIDITY_TS and @ALARM_TS of later rows must not see this evaluation. */
    info.validity = 0;
    info.event_time = 0;
    return r;
}

static std::string lower(const char *s)
{
    std::string out = s ? s : "";
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

int al_process_alarms(lc_context *lc, map_handle *h, const char *row_key)
{
    if (!lc || !h || !h->ctx || !h->run) {
        LOG_MSG(LOG_ERROR, AL_MOD, "GEN_MSG_PARAMETER_ERR");
        return AL_ERROR;
    }
    alarm_eval_info &info = h->run->alarm_info;
    al_reset_eval_info(&info);
    if (!lc->alarm_by_object || !lc->alarm_by_object->has_table)
        return AL_NO_GROUP;
    std::string table = lower(h->run->nc_row ? h->run->nc_table_name : h->run->table_name);
    auto it = lc->alarm_by_object->table.find(table);
    if (it == lc->alarm_by_object->table.end())
        return AL_NO_GROUP;
    /* The group list is walked directly: evaluation may use the index cursors. */
    for (int32_t gi : it->second) {
        alarm_ht_rec *g = &lc->alarm_by_object->recs[static_cast<size_t>(gi)];
        alarm_def_rec *first = al_def_row(lc, g->first);
        if (!first) {
            LOG_MSG(LOG_ERROR, AL_MOD, "GEN_MSG_PARAMETER_ERR");
            return AL_ERROR;
        }
        if (!al_eval_alarm_scope(first, h))
            continue;
        info.group = g;
        int r = al_eval_alarm(h, row_key);
        if (r == 11)
            return AL_CONTINUE;
        if (r == 12) {
            info.group = nullptr;
            return AL_IGNORED;
        }
        if (r == -1) {
            info.group = nullptr;
            return AL_ERROR;
        }
        if (r == 5)
            info.group = nullptr;
    }
    return AL_DONE;
}

int al_age_alarm(map_handle *h, const alarm_state_heap *s)
{
    alarm_eval_info &info = h->run->alarm_info;
    alarm_def_rec *first = group_row(h, info.group, 0);
    if (!first || first->sequence != 0 || s->rec.sequence == 1)
        return 9;
    char *result = nullptr;
    if (eval_text(h, first->al_expression, &result) != EXPR_OK) {
        LOG_MSG(LOG_ERROR, AL_MOD, "AL_MSG_ERR_EVAL_ALARM", log_quote(first->al_expression.c_str()));
        return -1;
    }
    if (!result) {
        LOG_MSG(LOG_WARNING, AL_MOD, "AL_MSG_EXPR_EVAL_NULL", log_quote(first->al_expression.c_str()));
        return -1;
    }
    int64_t v = al_result_number(result);
    std::free(result);
    if (v == 0)
        return 9;
    info.value = strdup("NULL");
    info.chosen = 1;
    int sent = g_sender ? g_sender(h, nullptr) : 0;
    if (!g_sender)
        LOG_MSG(LOG_ERROR, AL_MOD, "AL_MSG_NO_EVENT_SENDER", s->rec.alarm_id, log_quote(s->rec.key));
    std::free(info.value);
    info.value = nullptr;
    return sent == 1 ? 8 : -1;
}
