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
#include <memory>
#include <new>

#include "al_row_reader.h"
#include "alarms.h"
#include "expr.h"
#include "htmem.h"
#include "lc_context.h"
#include "ld_comm.h"
#include "log.h"
#include "map_columns.h"
#include "oom_guard.h"
#include "log_tags.h"
#include "zef_string.h"

// Decides which alarms a written row raises, changes or clears, and hands each change to the
// installed sender. The functions pass their results through h->run->alarm_info: al_process_alarms
// sets the group, choose_row finds the row, and the key, state and value steps build on it in that
// order. Codes travel upward as plain numbers: 5 no event, 6 changed, 11 alarms switched off, 12
// alarm ignored, -1 error. Key and value in alarm_info are heap strings that it owns. A sender has
// to be set before a change can be reported.
static al_event_sender g_sender = nullptr;

// Null removes the sender; send_change and al_age_alarm then log an error and return -1.
void al_set_event_sender(al_event_sender sender) { g_sender = sender; }

// Frees key and value before wiping the struct, so both must be null or heap strings when this is
// called.
void al_reset_eval_info(alarm_eval_info *info)
{
    std::free(info->key);
    std::free(info->value);
    *info = alarm_eval_info{};
    // -1 stands for no earlier state; 0 cannot, since it is the sequence of an ageing row.
    info->previous_seq = -1;
}

/* Evaluates text over the row: EXPR_OK and *out (heap), or the engine's code. */
static int eval_text(map_handle *h, const std::string &text, char **out)
{
    *out = nullptr;
    // The handle is passed along with map_get_var, so variables in the text are looked up for this
    // row. Callers also test for a null result after EXPR_OK where they need a value.
    return expr_eval(h->ctx->expr, h, text.c_str(), map_get_var, out);
}

/*
 * Evaluates a definition's text through its compiled program, as eval_text
 * would. The first evaluation goes through the engine's cache; once it has
 * succeeded the cached program is kept (only when the cache holds it: two
 * look-ups give the same program). A failure is evaluated again by text, so
 * that the engine logs it as it always does.
 */
static int eval_compiled(map_handle *h, const std::string &text, alarm_compiled_text *c, char **out)
{
    expr_workspace *ws = h->ctx->expr;
    *out = nullptr;
    if (c->program && c->ws == ws && expr_evaluate(ws, h, c->program, map_get_var, out) == EXPR_OK)
        return EXPR_OK;
    *out = nullptr;
    int rc = eval_text(h, text, out);
    if (rc != EXPR_OK || (c->program && c->ws == ws))
        return rc;
    expr_program *first = nullptr, *again = nullptr;
    if (expr_parse(ws, text.c_str(), &first) == EXPR_OK && expr_parse(ws, text.c_str(), &again) == EXPR_OK &&
        first == again) {
        c->ws = ws;
        c->program = first;
    }
    return rc;
}

// offset counts within the group: with first 10 and count 3, offset 2 is row 12 and offset 3 gives
// null.
static alarm_def_rec *group_row(map_handle *h, const alarm_ht_rec *g, int32_t offset)
{
    if (!g || offset < 0 || offset >= g->count)
        return nullptr;
    return al_def_row(h->ctx->lc, g->first + offset);
}

static int al_eval_alarm_scope_unguarded(const alarm_def_rec *first, map_handle *h)
{
    int64_t scope = 1;
    if (first->scope == "FIELD_NO_VALIDATION") {
        LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_NO_LIMITING_SCOPE");
    } else {
        LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_LIMITING_SCOPE", log_quote(first->scope.c_str()));
        char *result = nullptr;
        if (eval_compiled(h, first->scope, &first->scope_program, &result) != EXPR_OK) {
            LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_SCOPE_EVAL_ERR", log_quote(first->scope.c_str()));
            return 0;
        }
        scope = al_result_number(result);
        std::free(result);
    }
    if (first->validity <= 0)
        return 0;
    return h->run->start_time >= al_now() - first->validity && scope != 0;
}

int al_eval_alarm_scope(const alarm_def_rec *first, map_handle *h)
{
    return oom_guard(TAG_AL, 0, [&] { return al_eval_alarm_scope_unguarded(first, h); });
}

static void al_eval_alarm_key_unguarded(map_handle *h)
{
    alarm_eval_info &info = h->run->alarm_info;
    std::free(info.key);
    info.key = nullptr;
    alarm_def_rec *r = group_row(h, info.group, info.chosen);
    if (!r)
        return;
    char *key = nullptr;
    if (eval_compiled(h, r->al_key, &r->key_program, &key) != EXPR_OK) {
        LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_EXPR_KEY", log_quote(r->al_key.c_str()));
        return;
    }
    std::unique_ptr<char, decltype(&std::free)> owned(key, &std::free);
    if (!key || key[0] == '\0') {
        LOG_MSG(LOG_WARNING, TAG_AL, "AL_MSG_EXPR_KEY_NULL", log_quote(r->al_key.c_str()));
        return;
    }
    /* A key the state record cannot hold whole would merge instances: refused. */
    if (std::strlen(key) >= static_cast<size_t>(AL_KEY_SIZE)) {
        LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_KEY_TOO_LONG", r->alarm_id,
                static_cast<int>(std::strlen(key)), AL_KEY_SIZE - 1);
        return;
    }
    LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_CREATE_KEY", log_quote(key), r->alarm_id);
    info.key = owned.release();
}

void al_eval_alarm_key(map_handle *h)
{
    oom_guard(TAG_AL, [&] { al_eval_alarm_key_unguarded(h); });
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
    LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_STABILITY_START", static_cast<long long>(window_start));
    int64_t total = 0;
    int64_t first_start = -1;
    for (const alarm_history_rec &e : hist) {
        if (e.start < window_start)
            break;
        LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_HISTORY_REC_START", e.start);
        LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_NEW_STATE_HIST_REC_SEV_ID", e.sequence);
        if (e.sequence == q) {
            total += static_cast<int64_t>(e.end) - e.start;
            LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_STABILITY_TIME", static_cast<long long>(total));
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

/* AL_EVAL_NO_CHANGE, AL_EVAL_CHANGED (written back), or AL_EVAL_ERROR (bad arguments). */
static int al_check_state_change(map_handle *h, char *state, const alarm_def_rec *r, int hflag)
{
    alarm_eval_info &info = h->run->alarm_info;
    if (!state || !r) {
        LOG_MSG(LOG_ERROR, TAG_AL, "GEN_MSG_INVALID_FUNC_ARGS");
        return AL_EVAL_ERROR;
    }
    alarm_state_rec rec = al_load_rec(state);
    int32_t o = rec.sequence, n = r->sequence;
    info.previous_seq = static_cast<int16_t>(o);
    if (n == o) {
        LOG_MSG(LOG_DEBUG, TAG_AL, "AL_NO_STATE_CHANGE_3", o, r->alarm_id, n);
        return AL_EVAL_NO_CHANGE;
    }
    int32_t s = r->stability;
    bool stability_ran = false;
    int64_t t = -1;
    if (s == 0) {
        /* no stability: every change counts */
    } else if (hflag == 0) {
        LOG_MSG(LOG_DEBUG, TAG_AL, "AL_IGNORE_STABILITY");
    } else {
        LOG_MSG(LOG_DEBUG, TAG_AL, "AL_STATE_STABILITY", s, r->req_stability_data);
        int p = check_state_stability(n, s, al_history_entries(rec.history), &t);
        if (p < r->req_stability_data) {
            LOG_MSG(LOG_DEBUG, TAG_AL, "AL_STATE_MEET_STABILITY", p, r->req_stability_data);
            LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_STABILITY_NOT_MET");
            return AL_EVAL_NO_CHANGE;
        }
        if (s < 0) {
            /* Reverse stability: only a change to a higher sequence passes. */
            LOG_MSG(LOG_DEBUG, TAG_AL, "AL_REVERSE_STABILITY_DEF");
            if (n <= o) {
                LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_STABILITY_NOT_MET");
                return AL_EVAL_NO_CHANGE;
            }
        } else if (n != 1 && o != 1 && n >= o) {
            LOG_MSG(LOG_DEBUG, TAG_AL, "AL_STABILITY_NOT_MET_LESS_SEVERE", o, n);
            return AL_EVAL_NO_CHANGE;
        }
        if (t < 0)
            t = h->run->start_time;
        LOG_MSG(LOG_DEBUG, TAG_AL, "AL_STATE_STABLE", static_cast<long long>(t));
        info.event_time = t;
        LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_STABILITY_HAS_BEEN_MET");
        stability_ran = true;
    }
    LOG_MSG(LOG_DEBUG, TAG_AL, "AL_CHANGE_REC", r->alarm_id, o, n);
    rec.sequence = n;
    rec.state_time = stability_ran ? t : static_cast<int64_t>(static_cast<int32_t>(h->run->start_time));
    al_store_rec(state, rec);
    count_transition(info.group, o, n);
    return AL_EVAL_CHANGED;
}

/*
 * The segment's write lock over state updates: taken when first needed, kept
 * over the state updates of one row's groups, and given back before anything
 * is evaluated or sent (an expression's LOOKUP takes the segment's lock
 * itself, and a push may wait on a slow bridge) and on every exit.
 */
using al_write_lock = zef_shm_lock_guard;

/* The write lock for the next state update: taken once, kept until released. */
static bool take_write(al_write_lock &lock) { return lock.held() || lock.take('W'); }

/* Exhaustion: continue mode switches alarms off (AL_EVAL_CONTINUE), otherwise every loader stops (AL_EVAL_ERROR). */
static int exhausted(map_handle *h)
{
    ld_comm *c = h->ctx;
    if (c->alarm_continue_onerror == 1 || c->alarm_continue_onerror == 2) {
        c->alarm_continue_onerror = 2;
        LOG_MSG(LOG_DEBUG, TAG_AL, "AL_CONTINUE_PROCESSING_ON");
        return AL_EVAL_CONTINUE;
    }
    nc_shm_set_overflow(c->nc, 1);
    return AL_EVAL_ERROR;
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
        return AL_EVAL_NO_CHANGE;
    if (h->ctx->max_alarms > 0 && info.group->raised < 0)
        info.group->raised = raised_in_segment(meta, r->alarm_id, r->object_name);
    if (h->ctx->max_alarms > 0 && info.group->raised >= h->ctx->max_alarms) {
        LOG_MSG(LOG_ERROR, TAG_AL, "AL_MAX_ALARMS_REACHED", r->alarm_id, h->ctx->max_alarms);
        return AL_EVAL_NO_CHANGE;
    }
    if (run->start_time <= 0) {
        LOG_MSG(LOG_ERROR, TAG_AL, "AL_ERR_TIME_PERIODS", static_cast<long long>(run->start_time),
                static_cast<long long>(run->end_time));
        return AL_EVAL_ERROR;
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
            LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_HIST_PERIOD", static_cast<long long>(run->start_time),
                    static_cast<long long>(run->end_time));
            s.history.push_back({static_cast<int32_t>(run->start_time),
                                 static_cast<int32_t>(run->end_time), r->sequence});
        } else {
            LOG_MSG(LOG_ERROR, TAG_AL, "AL_ERR_TIME_PERIODS", static_cast<long long>(run->start_time),
                    static_cast<long long>(run->end_time));
        }
        LOG_MSG(LOG_DEBUG, TAG_AL, "AL_STATE_STABILITY", r->stability, r->req_stability_data);
        if (!s.history.empty()) {
            int64_t t = -1;
            int p = check_state_stability(r->sequence, r->stability, s.history, &t);
            int req = r->req_stability_data;
            bool met = req < 0 ? p >= -req : p >= req;
            if (!met) {
                LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_STABILITY_NOT_MET");
                s.rec.sequence = 1;
            } else {
                if (req >= 0)
                    LOG_MSG(LOG_DEBUG, TAG_AL, "AL_STATE_STABLE", static_cast<long long>(s.rec.state_time));
                LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_STABILITY_HAS_BEEN_MET");
            }
            LOG_MSG(LOG_DEBUG, TAG_AL, "AL_STATE_MEET_STABILITY", p, req);
        }
    }
    int st = store_state_shm(&s, meta);
    if (st == AL_STORE_EXHAUSTED)
        return exhausted(h);
    if (st != AL_STORED)
        return AL_EVAL_ERROR;
    if (s.rec.sequence == 1)
        return AL_EVAL_NO_CHANGE;
    if (info.group->raised >= 0)
        info.group->raised++;
    return AL_EVAL_CHANGED;
}

/* The state update of the chosen row, under the lock (taken here when not held): an al_eval_result. */
static int set_state(map_handle *h, al_write_lock &lock)
{
    alarm_eval_info &info = h->run->alarm_info;
    al_shm_meta *meta = static_cast<al_shm_meta *>(h->ctx->nc ? h->ctx->nc->al_metaptr : nullptr);
    alarm_def_rec *r = group_row(h, info.group, info.chosen);
    if (!al_shm_name(h) || !meta || !r || !info.key) {
        LOG_MSG(LOG_ERROR, TAG_AL, "GEN_MSG_INVALID_FUNC_ARGS");
        return AL_EVAL_ERROR;
    }
    if (!take_write(lock)) {
        LOG_MSG(LOG_ERROR, TAG_AL, "NC_MSG_SHM_CANNOT_LOCK");
        return AL_EVAL_ERROR;
    }
    std::string key = al_state_key(r->alarm_id, info.key);
    LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_SHM_SEARCH_HT", log_quote(key.c_str()));
    char *state = al_find_state(meta, key);
    if (!state) {
        LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_INVAL_HTKEY", log_quote(key.c_str()), static_cast<int>(key.size()));
        return new_state(h, meta, r);
    }
    int u = al_update_predicate_result(static_cast<int32_t>(h->run->start_time),
                                       static_cast<int32_t>(h->run->end_time), state, r);
    if (u == AL_HIST_EXHAUSTED) {
        LOG_MSG(LOG_ERROR, TAG_AL, "AL_ERROR_SHM", u);
        return exhausted(h);
    }
    if (u != AL_HIST_UPDATED && u != AL_HIST_NOT_KEPT) {
        LOG_MSG(LOG_ERROR, TAG_AL, "AL_ERROR_RET", u);
        return AL_EVAL_ERROR;
    }
    return al_check_state_change(h, state, r, u == AL_HIST_UPDATED ? 1 : 0);
}

static int al_set_alarm_state_unguarded(map_handle *h)
{
    al_write_lock lock(al_shm_name(h), htmem_lock_calls);
    return set_state(h, lock);
}

int al_set_alarm_state(map_handle *h)
{
    return oom_guard(TAG_AL, static_cast<int>(AL_EVAL_ERROR), [&] { return al_set_alarm_state_unguarded(h); });
}

/* choose_row found a row: the state row and the notification row are set. */
static const int AL_CHOSEN = 1;

/* Chooses the row: AL_CHOSEN (offsets of the state row and the notification row), or an al_eval_result. */
static int choose_row(map_handle *h, alarm_ht_rec *g, int32_t *state_row, int32_t *notify_row)
{
    alarm_def_rec *first = group_row(h, g, 0);
    bool ageing_group = first && first->sequence == 0;
    for (int32_t i = ageing_group ? 1 : 0; i < g->count; i++) {
        alarm_def_rec *r = group_row(h, g, i);
        char *result = nullptr;
        if (eval_compiled(h, r->al_expression, &r->expression_program, &result) != EXPR_OK) {
            LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_ERR_EVAL_ALARM", log_quote(r->al_expression.c_str()));
            LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_IGNORE_ALARM", r->alarm_id);
            return AL_EVAL_IGNORED;
        }
        if (!result) {
            LOG_MSG(LOG_WARNING, TAG_AL, "AL_MSG_EXPR_EVAL_NULL", log_quote(r->al_expression.c_str()));
            return AL_EVAL_ERROR;
        }
        int64_t v = al_result_number(result);
        std::free(result);
        if (v == 1) {
            *state_row = *notify_row = i;
            return AL_CHOSEN;
        }
    }
    if (!ageing_group)
        return AL_EVAL_NO_CHANGE;
    char *result = nullptr;
    if (eval_compiled(h, first->al_expression, &first->expression_program, &result) != EXPR_OK) {
        LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_ERR_EVAL_ALARM", log_quote(first->al_expression.c_str()));
        LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_IGNORE_ALARM", first->alarm_id);
        return AL_EVAL_IGNORED;
    }
    int64_t v = al_result_number(result);
    std::free(result);
    if (v == 0)
        return AL_EVAL_NO_CHANGE;
    if (g->count < 2) {
        LOG_MSG(LOG_WARNING, TAG_AL, "AL_MSG_NO_CLEAR_ROW", first->alarm_id);
        return AL_EVAL_NO_CHANGE;
    }
    *state_row = 1;
    *notify_row = 0;
    return AL_CHOSEN;
}

static int send_change(map_handle *h, int32_t notify_row, const char *row_key)
{
    alarm_eval_info &info = h->run->alarm_info;
    info.chosen = notify_row;
    alarm_def_rec *r = group_row(h, info.group, notify_row);
    info.validity = r->validity;
    info.use_trend = r->usetrend;
    char *value = nullptr;
    if (eval_compiled(h, r->al_value, &r->value_program, &value) != EXPR_OK) {
        LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_ERR_EVAL_ALARM", log_quote(r->al_value.c_str()));
        LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_IGNORE_ALARM", r->alarm_id);
        return AL_EVAL_IGNORED;
    }
    if (!value) {
        LOG_MSG(LOG_WARNING, TAG_AL, "AL_MSG_EXPR_EVAL_NULL", log_quote(r->al_value.c_str()));
        return AL_EVAL_ERROR;
    }
    std::free(info.value);
    info.value = value;
    if (!g_sender) {
        LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_NO_EVENT_SENDER", r->alarm_id, log_quote(info.key));
        return AL_EVAL_ERROR;
    }
    return g_sender(h, row_key) == 1 ? AL_EVAL_CHANGED : AL_EVAL_ERROR;
}

/* A group whose row is chosen and keyed, waiting for its state update. */
struct al_pending {
    alarm_ht_rec *group = nullptr;
    int32_t state_row = 0;
    int32_t notify_row = 0;
    char *key = nullptr;   /* heap, from the key expression */
};

/* The working area as every group's evaluation starts it. */
static void start_group(map_handle *h, alarm_ht_rec *g)
{
    alarm_eval_info &info = h->run->alarm_info;
    info.group = g;
    std::free(info.key);
    std::free(info.value);
    info.key = info.value = nullptr;
    info.validity = info.chosen = 0;
    info.use_trend = 0;
    info.event_time = h->run->start_time;
}

/* The working area after a group: cleared unless the group changed, was ignored or switched alarms off. */
static void finish_group(alarm_eval_info &info, int r)
{
    if (r == AL_EVAL_NO_CHANGE || r == AL_EVAL_ERROR) {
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
}

/* The expressions of one group over the row: AL_CHOSEN with *p filled, or an al_eval_result (finished). */
static int choose_group(map_handle *h, alarm_ht_rec *g, al_pending *p)
{
    alarm_eval_info &info = h->run->alarm_info;
    start_group(h, g);
    int r = choose_row(h, g, &p->state_row, &p->notify_row);
    if (r == AL_CHOSEN) {
        info.chosen = p->state_row;
        al_eval_alarm_key(h);
        if (info.key) {
            p->group = g;
            p->key = info.key;
            info.key = nullptr;
            return AL_CHOSEN;
        }
        LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_ERR_CREATE_KEY", group_row(h, g, 0)->alarm_id);
        LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_IGNORE_ALARM", group_row(h, g, 0)->alarm_id);
        r = AL_EVAL_IGNORED;
    }
    finish_group(info, r);
    return r;
}

/* The state update of a chosen group, then on a change its value and notification, unlocked. */
static int update_group(map_handle *h, al_pending *p, const char *row_key, al_write_lock &lock)
{
    alarm_eval_info &info = h->run->alarm_info;
    start_group(h, p->group);
    info.key = p->key;
    p->key = nullptr;
    info.chosen = p->state_row;
    int r = set_state(h, lock);
    if (r == AL_EVAL_NO_CHANGE) {
        LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_NO_EVENT");
    } else if (r == AL_EVAL_CHANGED) {
        lock.release();
        r = send_change(h, p->notify_row, row_key);
    } else if (r != AL_EVAL_CONTINUE && r != AL_EVAL_IGNORED) {
        r = AL_EVAL_ERROR;
    }
    finish_group(info, r);
    return r;
}

static int al_eval_alarm_unguarded(map_handle *h, const char *row_key)
{
    if (!h || !h->ctx || !h->run || !h->run->alarm_info.group || !h->ctx->lc || !h->ctx->nc) {
        LOG_MSG(LOG_ERROR, TAG_AL, "GEN_MSG_INVALID_FUNC_ARGS");
        return AL_EVAL_ERROR;
    }
    al_pending p;
    int r = choose_group(h, h->run->alarm_info.group, &p);
    if (r != AL_CHOSEN)
        return r;
    al_write_lock lock(al_shm_name(h), htmem_lock_calls);
    return update_group(h, &p, row_key, lock);
}

int al_eval_alarm(map_handle *h, const char *row_key)
{
    return oom_guard(TAG_AL, static_cast<int>(AL_EVAL_ERROR), [&] { return al_eval_alarm_unguarded(h, row_key); });
}

// Needed because the definitions are indexed under lower(object_name): a row of table "CELL" would
// otherwise miss the key "cell". Null becomes an empty string.
static std::string lower(const char *s)
{
    std::string out = s ? s : "";
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

/* The chosen groups of one row; the keys not handed on are freed with the list. */
class al_pending_list {
public:
    explicit al_pending_list(size_t groups) { items.reserve(groups); }
    ~al_pending_list()
    {
        for (al_pending &p : items)
            std::free(p.key);
    }
    al_pending_list(const al_pending_list &) = delete;
    al_pending_list &operator=(const al_pending_list &) = delete;
    std::vector<al_pending> items;
};

/*
 * Every group of the row's table, in group order: first the expressions of
 * each (scope, predicates, key), unlocked; then the state updates of the
 * chosen groups under one write lock, given back only while a change's
 * value is evaluated and its notification sent. A group that ends the row
 * (ignored, or an error) ends the expressions there; the groups chosen
 * before it are still updated, as they would have been one by one.
 */
static int al_process_alarms_unguarded(lc_context *lc, map_handle *h, const char *row_key)
{
    if (!lc || !h || !h->ctx || !h->run) {
        LOG_MSG(LOG_ERROR, TAG_AL, "GEN_MSG_PARAMETER_ERR");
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
    al_pending_list pending(it->second.size());
    int ended = AL_DONE;
    /* The group list is walked directly: evaluation may use the index cursors. */
    for (int32_t gi : it->second) {
        alarm_ht_rec *g = &lc->alarm_by_object->recs[static_cast<size_t>(gi)];
        alarm_def_rec *first = al_def_row(lc, g->first);
        if (!first) {
            LOG_MSG(LOG_ERROR, TAG_AL, "GEN_MSG_PARAMETER_ERR");
            ended = AL_ERROR;
            break;
        }
        if (!al_eval_alarm_scope(first, h))
            continue;
        al_pending p;
        int r = choose_group(h, g, &p);
        info.group = nullptr;
        if (r == AL_CHOSEN) {
            pending.items.push_back(p);
        } else if (r == AL_EVAL_IGNORED) {
            ended = AL_IGNORED;
            break;
        } else if (r == AL_EVAL_ERROR) {
            ended = AL_ERROR;
            break;
        }
    }
    al_write_lock lock(al_shm_name(h), htmem_lock_calls);
    for (al_pending &p : pending.items) {
        int r = update_group(h, &p, row_key, lock);
        if (r == AL_EVAL_CONTINUE)
            return AL_CONTINUE;
        if (r == AL_EVAL_IGNORED || r == AL_EVAL_ERROR) {
            info.group = nullptr;
            return r == AL_EVAL_IGNORED ? AL_IGNORED : AL_ERROR;
        }
        if (r == AL_EVAL_NO_CHANGE)
            info.group = nullptr;
    }
    return ended;
}

int al_process_alarms(lc_context *lc, map_handle *h, const char *row_key)
{
    return oom_guard(TAG_AL, static_cast<int>(AL_ERROR), [&] { return al_process_alarms_unguarded(lc, h, row_key); });
}

static int al_age_alarm_unguarded(map_handle *h, const alarm_state_heap *s)
{
    alarm_eval_info &info = h->run->alarm_info;
    alarm_def_rec *first = group_row(h, info.group, 0);
    if (!first || first->sequence != 0 || s->rec.sequence == 1)
        return AL_AGE_NOT_AGED;
    char *result = nullptr;
    if (eval_text(h, first->al_expression, &result) != EXPR_OK) {
        LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_ERR_EVAL_ALARM", log_quote(first->al_expression.c_str()));
        return AL_AGE_ERROR;
    }
    if (!result) {
        LOG_MSG(LOG_WARNING, TAG_AL, "AL_MSG_EXPR_EVAL_NULL", log_quote(first->al_expression.c_str()));
        return AL_AGE_ERROR;
    }
    int64_t v = al_result_number(result);
    std::free(result);
    if (v == 0)
        return AL_AGE_NOT_AGED;
    info.value = zef_strdup("NULL");
    if (!info.value) {
        LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_ALLOC_FAILED");
        return AL_AGE_ERROR;
    }
    info.chosen = 1;
    int sent = g_sender ? g_sender(h, nullptr) : 0;
    if (!g_sender)
        LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_NO_EVENT_SENDER", s->rec.alarm_id, log_quote(s->rec.key));
    std::free(info.value);
    info.value = nullptr;
    return sent == 1 ? AL_AGE_AGED : AL_AGE_ERROR;
}

int al_age_alarm(map_handle *h, const alarm_state_heap *s)
{
    return oom_guard(TAG_AL, static_cast<int>(AL_AGE_ERROR), [&] { return al_age_alarm_unguarded(h, s); });
}
