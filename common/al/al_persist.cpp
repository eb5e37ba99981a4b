/*
 * Persistence of the alarm states across the removal of the segment: the
 * restore of this datasource's rows of lc_alarm_states at start (dropping
 * rows without a definition or no longer valid, ageing raised alarms of
 * groups with an ageing row, skipping keys already live), and the save of
 * every state by the last loader to leave, one INSERT per state.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "al_row_reader.h"
#include "alarms.h"
#include "htmem.h"
#include "lc_context.h"
#include "ld_comm.h"
#include "log.h"
#include "oom_guard.h"
#include "zef_ht.h"
#include "zef_shm.h"
#include "log_tags.h"

// Moves alarm states between the shared segment and lc_alarm_states. On load, a row becomes a heap
// record, is matched to a rule of its group, judged by restore_decision and stored; the rows are
// deleted only after the read has ended cleanly, and a return before that takes the stored states
// out again. On tidy, the last attached process walks the records under the write lock and inserts
// those worth keeping. Both directions share one text form for the history, so its writer and its
// reader must change together.
static const int32_t AL_PRED_TEXT_MAX = 2000;

// Writes "|start end sequence|start end sequence|" in the order given, newest first. On an empty
// list or an error *out is left untouched, so the caller must look at the result before using the
// text.
int al_predlist2string(const std::vector<alarm_history_rec> *hist, std::string *out)
{
    if (!hist) {
        LOG_MSG(LOG_WARNING, TAG_AL, "AL_MSG_REC_PRED_NOTDEF");
        return AL_PRED_TEXT_ERROR;
    }
    if (!out) {
        LOG_MSG(LOG_ERROR, TAG_AL, "GEN_MSG_INVALID_FUNC_ARGS");
        return AL_PRED_TEXT_ERROR;
    }
    if (hist->empty())
        return AL_PRED_TEXT_EMPTY;
    std::string text = "|";
    for (const alarm_history_rec &e : *hist) {
        char entry[48];
        int n = std::snprintf(entry, sizeof entry, "%d %d %d", e.start, e.end, e.sequence);
        // Counts the closing bar too: at 1980 characters an entry of 19 fits and makes exactly
        // 2000, one of 20 does not. Since the newest come first, it is the oldest entries that are
        // cut off.
        if (static_cast<int64_t>(text.size()) + n >= AL_PRED_TEXT_MAX)
            break;
        text.append(entry, static_cast<size_t>(n));
        text += '|';
    }
    *out = text;
    return AL_PRED_TEXT_MADE;
}

// Reads "|100 200 1|" back as one entry and keeps the order of the text. False means the outer
// bars are missing; a segment with fewer than three numbers is only logged and skipped, and "||"
// gives true with an empty list.
bool al_string2predlist(const std::string &text, std::vector<alarm_history_rec> *hist)
{
    hist->clear();
    if (text.size() < 2 || text.front() != '|' || text.back() != '|')
        return false;
    size_t pos = 1;
    while (pos < text.size()) {
        // The text is known to end in a bar, so the search cannot fail while pos is inside it.
        size_t bar = text.find('|', pos);
        std::string seg = text.substr(pos, bar - pos);
        pos = bar + 1;
        if (seg.empty())
            continue;
        long long v[3];
        int got = 0;
        const char *p = seg.c_str();
        while (got < 3) {
            char *end = nullptr;
            v[got] = std::strtoll(p, &end, 10);
            // strtoll that consumes nothing leaves end at p, which is how a missing or non-numeric
            // field is told from a real 0.
            if (end == p)
                break;
            got++;
            p = end;
        }
        if (got < 3) {
            LOG_MSG(LOG_WARNING, TAG_AL, "AL_MSG_BAD_HIST_ENTRY", log_quote(seg.c_str()));
            continue;
        }
        hist->push_back({static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]),
                         static_cast<int32_t>(v[2])});
    }
    return true;
}

static std::string quoted(const char *text)
{
    std::string out = "'";
    for (const char *p = text; *p; p++) {
        // A quote inside the text is doubled so that it does not end the SQL literal: it's becomes
        // 'it''s'.
        if (*p == '\'')
            out += '\'';
        out += *p;
    }
    out += '\'';
    return out;
}

// The values follow the order of the column list above them. A missing, empty or unwritable
// history is saved as an empty literal, which al_read_text reports as 1 on the next load, so the
// state comes back without a history.
std::string al_form_insert_stmt(const alarm_state_rec *rec, const std::vector<alarm_history_rec> &hist,
                                bool has_history)
{
    std::string history;
    if (has_history) {
        int r = al_predlist2string(&hist, &history);
        if (r == AL_PRED_TEXT_EMPTY)
            LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_PRED_NO_DATA");
        else if (r != AL_PRED_TEXT_MADE)
            LOG_MSG(LOG_WARNING, TAG_AL, "AL_MSG_ERR_PREDSTRING");
        if (r != AL_PRED_TEXT_MADE)
            history.clear();
    }
    std::string sql = "insert into lc_alarm_states (alarm_id, ruleset_id, "
                      "key_value,object_name,state_sequence,timestamp,al_predicate_result) values (";
    sql += std::to_string(rec->alarm_id) + "," + std::to_string(rec->ruleset_id) + ",";
    sql += quoted(rec->key) + "," + quoted(rec->object_name) + ",";
    sql += std::to_string(rec->sequence) + "," + std::to_string(rec->state_time) + ",";
    sql += "'" + history + "')";
    return sql;
}

/* The group of an object whose first row has the alarm id, or none. */
static alarm_ht_rec *group_of(lc_context *lc, const char *object, int32_t alarm_id)
{
    if (!lc->alarm_by_object || !lc->alarm_by_object->has_table)
        return nullptr;
    auto it = lc->alarm_by_object->table.find(object);
    if (it == lc->alarm_by_object->table.end())
        return nullptr;
    // One object can have several groups, and the alarm id of a group's first row stands for the
    // whole group. The returned pointer refers into recs and is not the caller's to free.
    for (int32_t gi : it->second) {
        alarm_ht_rec *g = &lc->alarm_by_object->recs[static_cast<size_t>(gi)];
        alarm_def_rec *f = al_def_row(lc, g->first);
        if (f && f->alarm_id == alarm_id)
            return g;
    }
    return nullptr;
}

// The order gives the indexes used with pos: pos[2] is key_value and pos[6] is
// al_predicate_result. Reordering the names means changing populate_alarm_state_rec as well.
static const char *const STATE_COLUMNS[] = {"alarm_id", "ruleset_id", "key_value", "object_name",
                                            "state_sequence", "timestamp", "al_predicate_result"};

/* One row of lc_alarm_states, or none (logged). */
static alarm_state_heap *populate_alarm_state_rec(zefdb_ctx *db, zefdb_row_desc *row, const int *pos)
{
    alarm_state_heap *s = init_alarm_state_rec();
    if (!s)
        return nullptr;
    int32_t *ints[] = {&s->rec.alarm_id, &s->rec.ruleset_id};
    for (int i = 0; i < 2; i++)
        if (al_read_int(db, row, pos[i], ints[i]) == -1) {
            LOG_MSG(LOG_ERROR, TAG_AL, "LC_MSG_COL_VALUE_TYPE", STATE_COLUMNS[i]);
            tidy_alarm_state_rec(&s);
            return nullptr;
        }
    std::string key, object, history;
    /* A key the live engine never stores (128 characters or more) is not a state. */
    int rk = al_read_text(db, row, pos[2], AL_KEY_SIZE - 1, &key);
    int ro = al_read_text(db, row, pos[3], AL_OBJECT_SIZE - 1, &object);
    int32_t seq = 0, ts = 0;
    int rs = al_read_int(db, row, pos[4], &seq);
    int rt = al_read_int(db, row, pos[5], &ts);
    int rh = al_read_text(db, row, pos[6], 4000, &history);
    // Key and object name must be present and fit. A NULL sequence or time is accepted and stays
    // 0, and a history result of 1 means there is none; only a failed read or an overlong text (2)
    // refuses the row.
    if (rk != 0 || ro != 0 || rs == -1 || rt == -1 || rh == -1 || rh == 2) {
        const char *col = rk != 0 ? "key_value" : ro != 0 ? "object_name" : "state_sequence, timestamp or al_predicate_result";
        if (rk == 2 || ro == 2)
            LOG_MSG(LOG_ERROR, TAG_AL, "LC_MSG_LENGTH_EXCEEDED", col, rk == 2 ? AL_KEY_SIZE - 1 : AL_OBJECT_SIZE - 1);
        else
            LOG_MSG(LOG_ERROR, TAG_AL, "LC_MSG_NULL_VALUE_FOUND", col);
        tidy_alarm_state_rec(&s);
        return nullptr;
    }
    // The + 1 copies the terminator; the length limits given to al_read_text leave room for it in
    // both arrays.
    std::memcpy(s->rec.key, key.c_str(), key.size() + 1);
    std::memcpy(s->rec.object_name, object.c_str(), object.size() + 1);
    s->rec.sequence = seq;
    s->rec.state_time = ts;
    if (rh == 0) {
        s->has_history = true;
        if (!al_string2predlist(history, &s->history)) {
            LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_BAD_HIST_TEXT", s->rec.alarm_id, log_quote(s->rec.key));
            tidy_alarm_state_rec(&s);
            return nullptr;
        }
    }
    return s;
}

/* Keep (1) or drop (0) a restored state; -1 ends the restore. */
static int restore_decision(map_handle *h, const alarm_state_heap *s, const alarm_def_rec *r, int64_t now)
{
    int aged = al_age_alarm(h, s);
    if (aged == AL_AGE_ERROR)
        return -1;
    int64_t v = r->validity;
    // A validity of 0 or less never outdates a state. With state_time 1000 and validity 300, the
    // state is outdated from 1301 on.
    bool outdated = v > 0 && s->rec.state_time + v < now;
    // history[0] is the newest entry, so if it lies before the window all older ones do too.
    bool recent_entry = !s->history.empty() && static_cast<int64_t>(s->history[0].start) >= now - v;
    // Without stability the history plays no part: a state that is aged, outdated or at sequence 1
    // is dropped. With stability, an aged or outdated state survives if its newest entry is still
    // inside the window.
    if (r->stability == 0) {
        if (aged == AL_AGE_AGED)
            return 0;
        if (outdated) {
            LOG_MSG(LOG_DEBUG, TAG_AL, "AL_NOT_VALID_STATE", s->rec.alarm_id, log_quote(s->rec.key));
            return 0;
        }
        return s->rec.sequence == 1 ? 0 : 1;
    }
    if (aged == AL_AGE_AGED)
        return recent_entry ? 1 : 0;
    if (outdated) {
        LOG_MSG(LOG_DEBUG, TAG_AL, "AL_NOT_VALID_STATE", s->rec.alarm_id, log_quote(s->rec.key));
        return recent_entry ? 1 : 0;
    }
    if (s->rec.sequence != 1 || s->history.empty())
        return 1;
    int64_t t = -1;
    // A state at sequence 1 whose history already gives 100 percent is dropped; al_state_tidy
    // applies the same test before saving.
    if (check_state_stability(1, r->validity, s->history, &t) == 100) {
        LOG_MSG(LOG_WARNING, TAG_AL, "AL_MSG_STABILITY_CLEAR", s->rec.alarm_id, log_quote(s->rec.key));
        return 0;
    }
    return 1;
}

/* Ends the read on every exit: an open transaction would keep lc_alarm_states locked. */
class end_of_read {
public:
    end_of_read(zefdb_ctx *db, zefdb_handle *conn) : db_(db), conn_(conn) {}
    ~end_of_read() { zefdb_commit(db_, conn_); }
    end_of_read(const end_of_read &) = delete;
    end_of_read &operator=(const end_of_read &) = delete;

private:
    zefdb_ctx *db_;
    zefdb_handle *conn_;
};

/*
 * The states one restore put in the segment. A restore that fails keeps the
 * datasource's rows in lc_alarm_states, so it takes its states out again:
 * otherwise the save of the last loader would write them beside their rows,
 * one more copy per failed start. The record space stays used, unreachable.
 */
class restored_states {
public:
    explicit restored_states(al_shm_meta *meta) : meta_(meta) {}
    // Runs on every way out of the restore, so a new early return is undone without further code
    // as long as it comes before keep().
    ~restored_states()
    {
        if (!kept_)
            take_out();
    }
    /* Room for one more key, made before its state is stored: the add after the store cannot fail. */
    void reserve_one() { keys_.reserve(keys_.size() + 1); }
    void add(std::string &&key) { keys_.push_back(std::move(key)); }
    void keep() { kept_ = true; }
    restored_states(const restored_states &) = delete;
    restored_states &operator=(const restored_states &) = delete;

private:
    void take_out()
    {
        for (const std::string &key : keys_) {
            // Only keys this restore stored are listed. A state that was already live was never
            // added and is left alone.
            char *p = al_find_state(meta_, key);
            if (!p)
                continue;
            alarm_state_rec rec = al_load_rec(p);
            if (rec.history)
                zef_shm_free(rec.history);
            // The pointer is cleared in the record because its space stays in the segment. With
            // the key gone from the hash, the walk in al_state_tidy finds that the record is not
            // reachable and passes over it.
            rec.history = nullptr;
            al_store_rec(p, rec);
            zef_ht_remove(meta_->hash, key.data(), static_cast<int32_t>(key.size()), 0);
        }
        if (!keys_.empty())
            LOG_MSG(LOG_WARNING, TAG_AL, "AL_MSG_RESTORE_UNDONE", static_cast<int>(keys_.size()));
    }

    al_shm_meta *meta_;
    std::vector<std::string> keys_;
    bool kept_ = false;
};

static int al_shm_load_data_unguarded(map_handle *h, int datasource_id)
{
    ld_comm *c = h ? h->ctx : nullptr;
    nc_context *nc = c ? c->nc : nullptr;
    if (!nc || !nc->db || !nc->conn || !nc->al_metaptr || !c->lc || !c->lc->alarm_by_object) {
        LOG_MSG(LOG_ERROR, TAG_AL, "GEN_MSG_INVALID_FUNC_ARGS");
        return AL_AREA_ERROR;
    }
    al_shm_meta *meta = static_cast<al_shm_meta *>(nc->al_metaptr);
    int64_t now = al_now();
    char sql[256];
    std::snprintf(sql, sizeof sql,
                  "SELECT * from lc_alarm_states a where a.ruleset_id in (select r.ruleset_id from "
                  "lc_ruleset r where r.datasource_id=%d)",
                  datasource_id);
    // Declared before restored, so it is destroyed after it: on a failure the states are taken out
    // of the segment first and the transaction ends last.
    end_of_read read_ends(nc->db, nc->conn);
    restored_states restored(meta);
    if (zefdb_exec(nc->db, nc->conn, sql) != ZEFDB_OK) {
        LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_QUERY_EXEC_ERROR", sql);
        return AL_AREA_ERROR;
    }
    int first = zefdb_get_result(nc->db, nc->conn);
    // No rows is not an error: control goes on to the DELETE and the restore ends as done.
    if (first == ZEFDB_NO_ROWS) {
        LOG_MSG(LOG_WARNING, TAG_LC, "LC_MSG_NO_DATA_FOUND", sql);
    } else if (first != ZEFDB_ROW_READY) {
        LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_QUERY_EXEC_ERROR", sql);
        return AL_AREA_ERROR;
    } else {
        zefdb_row_desc *desc = zefdb_get_row_desc_without_row(nc->db, nc->conn);
        if (!desc) {
            LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_NULL_ROWDESC", sql);
            return AL_AREA_ERROR;
        }
        // The query selects *, so the columns are found by name and their order in the table does
        // not matter, but there must be exactly seven.
        if (zefdb_column_count(nc->db, desc) != 7) {
            LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_INVALID_NUMBER_COLS", zefdb_column_count(nc->db, desc), 7);
            return AL_AREA_ERROR;
        }
        int pos[7];
        for (int i = 0; i < 7; i++)
            if ((pos[i] = zefdb_column_id(nc->db, desc, STATE_COLUMNS[i])) < 0) {
                LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_RETRIEVAL_FAILURE", STATE_COLUMNS[i]);
                return AL_AREA_ERROR;
            }
        LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_TABLE_FORMAT_INFO", 7);
        alarm_eval_info &info = h->run->alarm_info;
        al_reset_eval_info(&info);   /* the key of the last change is freed, not overwritten */
        while (zefdb_row_desc *row = zefdb_next_row(nc->db, nc->conn)) {
            alarm_state_heap *s = populate_alarm_state_rec(nc->db, row, pos);
            if (!s) {
                LOG_MSG(LOG_ERROR, TAG_AL, "LC_MSG_POPULATION_FAILURE", datasource_id);
                return AL_AREA_ERROR;
            }
            log_alarm_state_rec(s);
            alarm_ht_rec *g = group_of(c->lc, s->rec.object_name, s->rec.alarm_id);
            // Looks for the rule in the group whose sequence equals the state's. With no group the
            // loop does not run and offset stays -1; the row is skipped, and the DELETE at the end
            // removes it with the others.
            int32_t offset = -1;
            for (int32_t i = 0; g && i < g->count; i++)
                if (al_def_row(c->lc, g->first + i)->sequence == s->rec.sequence) {
                    offset = i;
                    break;
                }
            if (offset < 0) {
                LOG_MSG(LOG_WARNING, TAG_AL, "AL_MSG_NO_MATCHING_DEF", log_quote(s->rec.object_name),
                        s->rec.alarm_id);
                tidy_alarm_state_rec(&s);
                continue;
            }
            alarm_def_rec *r = al_def_row(c->lc, g->first + offset);
            // Sets up the evaluation info for this row before restore_decision, which hands h on
            // to al_age_alarm.
            info.group = g;
            info.chosen = offset;
            // Borrowed from s, not copied, so it must not outlive s.
            info.key = s->rec.key;
            info.value = nullptr;
            info.use_trend = r->usetrend;
            info.validity = r->validity;
            info.previous_seq = static_cast<int16_t>(s->rec.sequence);
            info.event_time = s->rec.state_time;
            int keep = restore_decision(h, s, r, now);
            // Cleared by assignment before s is freed: the key belongs to s, and
            // al_reset_eval_info would free it as if the info owned it.
            info = alarm_eval_info{};
            info.previous_seq = -1;
            if (keep == -1) {
                tidy_alarm_state_rec(&s);
                return AL_AREA_ERROR;
            }
            std::string state_key;
            if (keep) {
                state_key = al_state_key(s->rec.alarm_id, s->rec.key);
                restored.reserve_one();
            }
            // A dropped state counts as AL_STORED so that it passes the error checks below; the
            // keep test before add stops its empty key from being listed.
            int st = keep ? store_state_shm(s, meta) : AL_STORED;
            // The live state wins over the saved one. This is no failure, and the row is deleted
            // with the rest.
            if (st == AL_STORE_KEY_EXISTS)
                LOG_MSG(LOG_WARNING, TAG_AL, "AL_MSG_STATE_ALREADY_LIVE", s->rec.alarm_id,
                        log_quote(s->rec.key));
            if (keep && st == AL_STORED)
                restored.add(std::move(state_key));
            // Freed before the results are judged, so none of the returns below has to do it.
            tidy_alarm_state_rec(&s);
            if (st == AL_STORE_EXHAUSTED) {
                // Even this softer result leaves without keep(): the states stored so far are
                // taken out and the rows stay in the table. The flag is set to 2 when it was 1 or
                // 2.
                if (c->alarm_continue_onerror == 1 || c->alarm_continue_onerror == 2) {
                    c->alarm_continue_onerror = 2;
                    LOG_MSG(LOG_DEBUG, TAG_AL, "AL_CONTINUE_PROCESSING_ON");
                    return AL_AREA_CONTINUE;
                }
                return AL_AREA_EXHAUSTED;
            }
            if (st != AL_STORED && st != AL_STORE_KEY_EXISTS) {
                LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_SHM_STORAGE_FAILURE", st);
                return st;
            }
        }
        // The loop ends in the same way at the last row and at a broken read. Without this check a
        // broken read would go on to the DELETE and lose the rows not yet seen.
        if (zefdb_fetch_failed(nc->db, nc->conn)) {
            LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_RETRIEVAL_FAILURE", sql);
            return AL_AREA_ERROR;
        }
    }
    // The restored states now live in the segment, and leaving their rows would give a second copy
    // at the next save.
    std::snprintf(sql, sizeof sql,
                  "DELETE from lc_alarm_states a where a.ruleset_id in (select r.ruleset_id from "
                  "lc_ruleset r where r.datasource_id=%i)",
                  datasource_id);
    if (zefdb_exec(nc->db, nc->conn, sql) != ZEFDB_OK) {
        LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_QUERY_EXEC_ERROR", sql);
        return AL_AREA_ERROR;
    }
    zefdb_commit(nc->db, nc->conn);
    // Last on purpose: until the DELETE has gone through, the rows and the segment would both hold
    // the states.
    restored.keep();
    return AL_AREA_DONE;
}

int al_shm_load_data(map_handle *h, int datasource_id)
{
    return oom_guard(TAG_AL, static_cast<int>(AL_AREA_ERROR), [&] { return al_shm_load_data_unguarded(h, datasource_id); });
}

// Returns 1 when the save is complete or not this process's job, and 0 on a failure. Mode 0 takes
// the segment from the context and filters by the loaded definitions; other modes ask zef_shm for
// it and save each reachable state without that filter.
static int al_state_tidy_unguarded(map_handle *h, int mode)
{
    ld_comm *c = h ? h->ctx : nullptr;
    nc_context *nc = c ? c->nc : nullptr;
    if (!c || !c->lc || !nc || !nc->db || !nc->conn || !nc->shm_name || (mode == 0 && !nc->al_metaptr)) {
        LOG_MSG(LOG_ERROR, TAG_AL, "GEN_MSG_INVALID_FUNC_ARGS");
        return 0;
    }
    if (htmem_lock(nc->shm_name, 'W') != 1) {
        LOG_MSG(LOG_ERROR, TAG_AL, "NC_MSG_SHM_CANNOT_LOCK");
        return 0;
    }
    /* The lock stays held: the detach that follows releases it once the segment is gone. */
    al_shm_meta *meta = static_cast<al_shm_meta *>(mode == 0 ? nc->al_metaptr : zef_shm_get_al_metaptr());
    if (!meta)
        return 1;
    int n = zef_shm_nof_attached(nc->shm_name);
    if (n <= 0) {
        LOG_MSG(LOG_ERROR, TAG_AL, "GEN_MSG_ERROR_RET", "zef_shm_nof_attached");
        return 0;
    }
    // Others still use the segment, so the states stay live there and the last one to leave saves
    // them.
    if (n > 1) {
        LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_NOT_LAST_LOADER", "- continue.");
        return 1;
    }
    LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_LAST_LOADER", "committing states to DB.");
    int saved = 0, failed = 0;
    // Records lie back to back up to cursor, and the condition admits only whole ones.
    for (char *p = meta->block + 2; p + AL_STATE_REC_SIZE <= meta->cursor; p += AL_STATE_REC_SIZE) {
        alarm_state_rec rec = al_load_rec(p);
        /* Only records the hash reaches are states (and never an empty key). */
        if (rec.key[0] == '\0' || al_find_state(meta, al_state_key(rec.alarm_id, rec.key)) != p)
            continue;
        // Only states of rulesets this loader knows can be checked against definitions; the others
        // go straight to the insert.
        if (mode == 0 && find_ruleset_id(c->lc->rulesets, rec.ruleset_id) == 1) {
            alarm_ht_rec *g = group_of(c->lc, rec.object_name, rec.alarm_id);
            if (!g) {
                LOG_MSG(LOG_WARNING, TAG_AL, "AL_MSG_NO_MATCHING_DEF", log_quote(rec.object_name), rec.alarm_id);
                continue;
            }
            alarm_def_rec *f = al_def_row(c->lc, g->first);
            // Done before the stability check and the insert, so both see only entries inside the
            // window. rec was loaded earlier but stays usable, since cleaning rewrites the block
            // in place and does not move it.
            al_clean_pred_history(p, f->validity);
            if (rec.sequence == 1) {
                LOG_MSG(LOG_DEBUG, TAG_AL, "AL_STATE_STABILITY", f->stability, f->req_stability_data);
                std::vector<alarm_history_rec> hist = al_history_entries(rec.history);
                int64_t t = -1;
                // An empty history gives -1, which counts as not met, so the state is saved.
                int pct = hist.empty() ? -1 : check_state_stability(1, f->validity, hist, &t);
                if (pct == 100) {
                    LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_STABILITY_HAS_BEEN_MET");
                    LOG_MSG(LOG_DEBUG, TAG_AL, "AL_STATE_STABLE", static_cast<long long>(rec.state_time));
                    continue;
                }
                LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_STABILITY_NOT_MET");
                LOG_MSG(LOG_DEBUG, TAG_AL, "AL_STATE_NOT_STABLE", pct, 100);
            }
        }
        std::string sql = al_form_insert_stmt(&rec, al_history_entries(rec.history), rec.history != nullptr);
        if (sql.empty()) {
            LOG_MSG(LOG_WARNING, TAG_AL, "AL_ERR_INSERT", rec.alarm_id, log_quote(rec.key));
            continue;
        }
        /* One refused state must not lose the others: the save goes on. */
        if (zefdb_exec(nc->db, nc->conn, sql.c_str()) != ZEFDB_OK) {
            LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_STATE_NOT_SAVED", rec.alarm_id, log_quote(rec.key));
            failed++;
            continue;
        }
        saved++;
    }
    if (saved > 0)
        zefdb_commit(nc->db, nc->conn);
    LOG_MSG(LOG_DEBUG, TAG_AL, "AL_NUM_SAVED", saved);
    // The states that did go in are already committed; 0 tells the caller that the save is only
    // partial.
    if (failed > 0) {
        LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_SAVE_INCOMPLETE", failed, saved);
        return 0;
    }
    return 1;
}

int al_state_tidy(map_handle *h, int mode)
{
    return oom_guard(TAG_AL, 0, [&] { return al_state_tidy_unguarded(h, mode); });
}
