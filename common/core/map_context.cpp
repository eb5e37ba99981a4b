/*
 * The loader context: builds map_handle once per process (map_init type 1),
 * reloads its configuration in place (type 3, map_reinit_config), reloads the
 * alarm definitions (map_reinit_alarms_def), applies the datasource record
 * (map_init_datasource_data) and hands out the next input file
 * (map_get_input). The teardown family lives in map_teardown.cpp.
 *
 * Components this build does not have yet are never started here: a
 * configuration that needs them is refused or runs visibly without them, as
 * each step says.
 */
#include "map_context.h"

#include "alarms.h"
#include "eh_table.h"
#include "expr.h"
#include "isi.h"
#include "lc_context.h"
#include "ldevent.h"
#include "log.h"
#include "map_cache.h"
#include "map_init_faults.h"
#include "map_process.h"
#include "nc_engine.h"
#include "pdo.h"
#include "record_cache.h"
#include "row_object.h"
#include "zefdb.h"
#include "log_tags.h"
#include "zef_string.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <strings.h>

static const char *const MOD = "MAP";
static const int PAIR_BUCKETS = 250;
static const int DA_BUCKETS = 150;
static const int REPARENT_MAX = 86400;

ld_comm *gbl_ld_comm = nullptr;
int cache_enabled = 0;
int cache_flush_per_file = 0;
int map_init_fault_step = MAP_STEP_NONE;

/* A step that ran is counted as failed when the tests inject its failure. */
static bool injected(int step)
{
    return map_init_fault_step == step;
}

static const char *env_value(const char *name)
{
    const char *value = std::getenv(name);
    return value && *value ? value : nullptr;
}

/* atol semantics (leading number, 0 for none) without undefined behaviour on overflow. */
static long env_long(const char *text)
{
    return std::strtol(text, nullptr, 10);
}

static int clamp_int(long long v)
{
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

/* --------------------------------------------------------------- run state */

static int make_da_tables(map_state *run)
{
    run->da_intervals = eh_create(DA_BUCKETS);
    run->da_blocks = eh_create(DA_BUCKETS);
    run->da_tables = eh_create(DA_BUCKETS);
    if (!run->da_intervals || !run->da_blocks || !run->da_tables || injected(MAP_STEP_DA_TABLES)) {
        LOG_MSG(LOG_ERROR, MOD, "PDO_MSG_HASHTABLE_CREATE_FAILED");
        return 0;
    }
    return 1;
}

/* The run state as after start-up: idle, no times, no previous alarm sequence. */
static void reset_run_state(map_state *run)
{
    run->state = MAP_STATE_IDLE;
    run->start_time = -1;
    run->end_time = -1;
    run->alarm_info = alarm_eval_info{};
    run->alarm_info.previous_seq = -1;
    run->file_ok = 0;
    run->nc_row = 0;
    run->mappings = 0;
    run->col_count = 0;
    run->first_col = 0;
    run->nc_first_col = 0;
    run->nc_col_count = 0;
    run->block_type = 0;
}

static int make_input_record(map_state *run)
{
    run->rec = static_cast<input_record *>(std::calloc(1, sizeof(input_record)));
    if (run->rec == nullptr)
        return 0;
    run->rec->pairs = static_cast<id_val_table *>(std::calloc(1, sizeof(id_val_table)));
    if (run->rec->pairs == nullptr)
        return 0;
    run->rec->pairs->size = PAIR_BUCKETS;
    run->rec->pairs->pairs = eh_create(PAIR_BUCKETS);
    return run->rec->pairs->pairs != nullptr;
}

static char *copy_text(const std::string &text)
{
    return zef_strdup(text.c_str());
}

/* ------------------------------------------------------------ environment */

/* The loader's settings the NC resolution reads, as numbers in its context. */
static void share_settings_with_nc(ld_comm *ctx)
{
    ctx->nc->reparent_time = ctx->reparent_time;
    ctx->nc->hierarchy_mode = ctx->hierarchy_mode;
}

/* QOB_LOADER_REPARENT_TIME: 0..86400 as a whole decimal text. unset: *value untouched. */
static void read_reparent_time(int *value)
{
    const char *text = env_value("QOB_LOADER_REPARENT_TIME");
    if (text == nullptr) {
        LOG_MSG(LOG_WARNING, MOD, "MAP_OBJ_REPARENT_ENV_VARIABLE_1");
        return;
    }
    char *end = nullptr;
    errno = 0;
    long seconds = std::strtol(text, &end, 10);
    if (errno == 0 && end != text && *end == '\0' && seconds >= 0 && seconds <= REPARENT_MAX) {
        *value = static_cast<int>(seconds);
        LOG_MSG(LOG_AUDIT, MOD, "MAP_OBJ_REPARENT_ENV_VARIABLE_3", *value);
    } else {
        *value = 0;
        LOG_MSG(LOG_WARNING, MOD, "MAP_OBJ_REPARENT_ENV_VARIABLE_2", log_quote(text));
    }
}

/* One alarm setting: unset keeps *value (0 at start). */
static void read_alarm_setting(const char *name, const char *not_set, const char *is_set,
                               int *value)
{
    const char *text = env_value(name);
    if (text == nullptr) {
        LOG_MSG(LOG_DEBUG, TAG_AL, not_set);
        return;
    }
    *value = clamp_int(env_long(text));
    LOG_MSG(LOG_DEBUG, TAG_AL, is_set, *value);
}

static void read_alarm_settings(ld_comm *ctx)
{
    read_alarm_setting("QOB_ALARM_CONTINUE_ONERROR", "AL_CONTINUE_PROCESSING_NOT_SET",
                       "AL_CONTINUE_PROCESSING_IS_SET", &ctx->alarm_continue_onerror);
    read_alarm_setting("QOB_IMMEDIATE_ALARMS", "AL_IMMEDIATE_ALARMS_NOT_SET",
                       "AL_IMMEDIATE_ALARMS_IS_SET", &ctx->immediate_alarms);
    read_alarm_setting("QOB_ALARMS_ONERROR", "AL_ALARMS_ONERROR_NOT_SET",
                       "AL_ALARMS_ONERROR_IS_SET", &ctx->alarms_onerror);
    read_alarm_setting("QOB_EVENTS_ONERROR", "AL_EVENTS_ONERROR_NOT_SET",
                       "AL_EVENTS_ONERROR_IS_SET", &ctx->events_onerror);
    read_alarm_setting("QOB_MAX_ALARMS", "AL_MAX_ALARMS_NOT_SET", "AL_MAX_ALARMS_IS_SET",
                       &ctx->max_alarms);
}

/*
 * The work area of the session. 0 only for a manual policy without its sort
 * size; failing statements are logged and the start goes on.
 */
static int apply_work_area(ld_comm *ctx)
{
    const char *setting = env_value("QOB_ORA_WORK_AREA_POLICY");
    std::string policy = "AUTO";
    if (setting == nullptr)
        LOG_MSG(LOG_WARNING, MOD, "MAP_ORA_WORK_AREA_POLICY_ENV_VAR_1");
    else if (strcasecmp(setting, "manual") == 0)
        policy = setting;
    set_db_work_policy(ctx->db, ctx->conn, policy.c_str());
    LOG_MSG(LOG_INFO, MOD, "MAP_ORA_WORK_AREA_POLICY_ENV_VAR_2", policy);
    if (strcasecmp(policy.c_str(), "manual") != 0)
        return 1;

    const char *sort_text = env_value("QOB_SORT_AREA_SIZE");
    if (sort_text == nullptr) {
        LOG_MSG(LOG_WARNING, MOD, "MAP_SORT_AREA_SIZE_ENV_VAR_1");
        return 0;
    }
    int sort_size = clamp_int(env_long(sort_text));
    LOG_MSG(LOG_INFO, MOD, "MAP_SORT_AREA_SIZE_ENV_VAR_2", sort_size);
    int hash_size;
    if (const char *hash_text = env_value("QOB_HASH_AREA_SIZE")) {
        hash_size = clamp_int(env_long(hash_text));
    } else {
        LOG_MSG(LOG_WARNING, MOD, "MAP_HASH_AREA_SIZE_ENV_VAR_1");
        hash_size = clamp_int(2LL * sort_size);
    }
    LOG_MSG(LOG_INFO, MOD, "MAP_HASH_AREA_SIZE_ENV_VAR_2", hash_size);
    set_db_area_sizes(ctx->db, ctx->conn, sort_size, hash_size);
    return 1;
}

/* ---------------------------------------------------- datasource and zone */

/*
 * A time-zone name as the zone database spells them ("UTC", "Europe/Paris",
 * "America/Argentina/Buenos_Aires", "Etc/GMT+3"): letters, digits and "_+-"
 * in parts joined by single '/', no part starting with '.'. Anything else
 * (a leading ':' or '/', "..", white space) would make the C library read
 * some other file as zone data, or silently fall back to UTC.
 */
static bool is_zone_name(const char *zone)
{
    size_t n = std::strlen(zone);
    if (n == 0 || n > 255)
        return false;
    bool part_start = true;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(zone[i]);
        if (c == '/') {
            if (part_start)
                return false;   /* leading '/' or "//" */
            part_start = true;
            continue;
        }
        if (!std::isalnum(c) && c != '_' && c != '+' && c != '-')
            return false;       /* '.', ':', white space, controls ... */
        part_start = false;
    }
    return !part_start;         /* no trailing '/' */
}

/* The naming reference is "-ORBInitRef <value>"; the value is one word. */
static bool is_one_word_reference(const char *naming_ref)
{
    static const char prefix[] = "-ORBInitRef ";
    const char *value = naming_ref;
    if (std::strncmp(naming_ref, prefix, sizeof prefix - 1) == 0)
        value += sizeof prefix - 1;
    if (*value == '\0')
        return false;
    for (const char *p = value; *p; p++)
        if (std::isspace(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

/* Opens the event and the alarm channel when the datasource names them: 1, or -1. */
static int open_channels(ld_comm *ctx)
{
    std::free(ctx->event_channel);
    ctx->event_channel = nullptr;
    std::free(ctx->alarm_channel);
    ctx->alarm_channel = nullptr;
    ctx->events_on = 0;
    ctx->alarms_on = 0;
    const datasource_data *ds = ctx->ds;
    if (ds->event_channel_name && ds->event_channel_name[0] != '\0') {
        ctx->event_channel = zef_strdup(ds->event_channel_name);
        if (ctx->event_channel == nullptr) {
            LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
            return -1;
        }
        if (ldevent_init(ctx) == 0) {
            LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_NOT_INIT", log_quote(ds->event_channel_name));
            return -1;
        }
    }
    if (ds->alarm_channel_name && ds->alarm_channel_name[0] != '\0') {
        ctx->alarm_channel = zef_strdup(ds->alarm_channel_name);
        if (ctx->alarm_channel == nullptr) {
            LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
            return -1;
        }
        if (al_channel_init(ctx) != 1) {
            LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_ALARM_NOT_INIT", log_quote(ds->alarm_channel_name));
            return -1;
        }
    }
    return 1;
}

int map_init_datasource_data(map_handle *h, const char *naming_ref)
{
    ld_comm *ctx = h ? h->ctx : nullptr;
    const loader_config *settings = ctx && ctx->lc ? ctx->lc->loader_config : nullptr;
    if (settings == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return -1;
    }
    ctx->ds = lc_get_datasource_data(ctx->lc);
    if (ctx->ds == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return -1;
    }
    if (naming_ref != nullptr && !is_one_word_reference(naming_ref)) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_NAMING_REF_INVALID", log_quote(naming_ref));
        return -1;
    }
    ctx->ds->orb_args = naming_ref;   /* the driver's string lives as long as the process */
    if (open_channels(ctx) != 1)
        return -1;

    const char *zone = settings->timezone;
    if (zone != nullptr && zone[0] != '\0') {
        if (!is_zone_name(zone)) {
            LOG_MSG(LOG_ERROR, MOD, "MAP_TIMEZONE_INVALID", log_quote(zone));
            return -1;
        }
        if (setenv("TZ", zone, 1) != 0) {
            LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
            return -1;
        }
        tzset();   /* localtime_r does not read TZ again by itself */
        LOG_MSG(LOG_INFO, MOD, "MAP_TIMEZONE_1", zone);
    }
    return 1;
}

/* --------------------------------------------------------------- start-up */

/* The record cache (when configured) and the pools sized after it. */
static int make_pools(map_handle *h)
{
    if (!map_cache_init(h))
        return 0;
    if (injected(MAP_STEP_POOLS)) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_COL_POOL_CREATE_FAIL");
        return 0;
    }
    return 1;
}

static const char *naming_text(const map_init_args &args)
{
    return args.naming_ref ? args.naming_ref->c_str() : nullptr;
}

/*
 * Alarm states live in the shared segment beside the NC area: without one
 * alarms are off, the channel stays open, and no row is evaluated against
 * definitions it cannot keep states for. With it the datasource's alarm
 * definitions are loaded: 1, or 0 (logged) when they cannot be.
 */
static int start_alarm_definitions(ld_comm *ctx)
{
    if (!ctx->alarms_on)
        return 1;
    if (ctx->nc == nullptr || ctx->nc->meta == nullptr) {
        LOG_MSG(LOG_WARNING, MOD, "MAP_NO_SHM_FOR_ALARMS");
        ctx->alarms_on = 0;
        return 1;
    }
    if (al_init(ctx->lc) != 1 ||
        load_alarm_def_data(ctx->datasource_id, ctx->db, ctx->conn2, ctx->lc) != 1) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_INIT_ERR");
        return 0;
    }
    return 1;
}

/* The alarm area of the segment, with this datasource's saved states restored: 1, or 0 (logged). */
static int start_alarm_states(map_handle *h)
{
    if (!h->ctx->alarms_on)
        return 1;
    if (al_state_init(h, h->ctx->datasource_id) != 1) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_INIT_ERR");
        return 0;
    }
    return 1;
}

/* The load configuration of the datasource, at start-up and on a reload: 1 or 0 (logged). */
static int load_configuration(map_handle *h, const map_init_args &args)
{
    ld_comm *ctx = h->ctx;
    ctx->lc = lc_init(ctx->db, ctx->conn, ctx->conn2, ctx->hierarchy_mode, args.name_and_version,
                      naming_text(args), args.load_mode);
    if (ctx->lc == nullptr || injected(MAP_STEP_CONFIG)) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_INIT_ERR");
        return 0;
    }
    ctx->datasource_id = args.name_and_version->datasource_id;
    h->run->columns = ctx->lc->loadmap ? ctx->lc->loadmap->cols : nullptr;
    ctx->ldstat = nullptr;
    return 1;
}

/* Builds the components in their fixed order; 0 at the first fatal failure (logged). */
static int build_context(map_handle *h, const map_init_args &args, bool *pid_added)
{
    ld_comm *ctx = h->ctx;
    map_state *run = h->run;
    const db_account &account = *args.account;

    if (!make_input_record(run) || injected(MAP_STEP_RUN_STATE)) {
        LOG_MSG(LOG_ERROR, TAG_ISI, "UTIL_MSG_OUT_OF_MEMORY");
        return 0;
    }
    reset_run_state(run);
    /* The senders of queued notifications and of the alarm engine's alarms. */
    map_dl_event_callback = send_dl_event_callback;
    map_al_event_callback = send_al_event_callback;
    al_set_event_sender(al_event_send);

    ctx->db = zefdb_init(20, 10, 1);
    if (ctx->db == nullptr || injected(MAP_STEP_DB)) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_INIT_ERR");
        return 0;
    }
    LOG_MSG(LOG_INFO, MOD, args.load_mode == 1 ? "MAP_LOAD_MODE_VAR_1" : "MAP_LOAD_MODE_VAR_2");

    ctx->db_connect = copy_text(account.oracle_sid);
    ctx->db_user = copy_text(account.user);
    ctx->db_password = copy_text(account.password);
    if (!ctx->db_connect || !ctx->db_user || !ctx->db_password || injected(MAP_STEP_ACCOUNT)) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
        return 0;
    }
    /* A failed connect is not fatal here: the configuration read below then fails. */
    ctx->conn2 = zefdb_open(ctx->db, ctx->db_connect, ctx->db_user, ctx->db_password);
    ctx->conn = ctx->conn2;

    if (!apply_work_area(ctx))
        return 0;

    if (!load_configuration(h, args))
        return 0;

    ctx->pdo = pdo_init(ctx->db, ctx->conn, ctx->datasource_id);
    if (ctx->pdo == nullptr)
        LOG_MSG(LOG_WARNING, MOD, "MAP_NO_PERF_DATA_LOADED");

    if (!make_da_tables(run))
        return 0;

    if (map_init_datasource_data(h, naming_text(args)) != 1 || injected(MAP_STEP_DATASOURCE)) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_INIT_ERR");
        return 0;
    }

    ctx->nc = nc_init(ctx->db, ctx->conn, ctx->lc);
    if (ctx->nc == nullptr || injected(MAP_STEP_NC)) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_INIT_ERR");
        return 0;
    }

    ctx->reparent_time = 0;
    read_reparent_time(&ctx->reparent_time);
    share_settings_with_nc(ctx);
    read_alarm_settings(ctx);
    if (!start_alarm_definitions(ctx))
        return 0;

    map_write_pid(ctx->datasource_id, ctx->nc, args.pid_path->c_str(), 0);
    *pid_added = true;

    ctx->expr = expr_init(0, ctx->nc);
    if (ctx->expr == nullptr || injected(MAP_STEP_EXPR)) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_INIT_ERR");
        return 0;
    }
    nc_install_lookup(ctx->expr);
    ctx->isi = isi_init(ctx->lc, args.delete_flag);
    if (ctx->isi == nullptr || injected(MAP_STEP_INPUT)) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_INIT_ERR");
        return 0;
    }
    if (!start_alarm_states(h))
        return 0;

    LOG_MSG(LOG_AUDIT, MOD, "MAP_MSG_INIT_ARG_3", ctx->datasource_id, account.oracle_sid,
            account.user);

    if (!make_pools(h))
        return 0;
    gbl_ld_comm = ctx;
    map_cache_restore(h);
    return 1;
}

static map_handle *build_handle(const map_init_args &args)
{
    map_handle *h = static_cast<map_handle *>(std::calloc(1, sizeof(map_handle)));
    if (h == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
        return nullptr;
    }
    h->run = static_cast<map_state *>(std::calloc(1, sizeof(map_state)));
    h->ctx = static_cast<ld_comm *>(std::calloc(1, sizeof(ld_comm)));
    if (h->run == nullptr || h->ctx == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
        map_handle_fatal_error(h, 0);
        return nullptr;
    }
    h->ctx->hierarchy_mode = args.hierarchy_mode;
    bool pid_added = false;
    bool built = false;
    try {
        built = build_context(h, args, &pid_added) == 1;
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
    }
    if (!built) {
        /* A line added before the failure would name a loader that is not running. */
        if (pid_added)
            map_write_pid(h->ctx->datasource_id, nullptr, args.pid_path->c_str(), 1);
        map_handle_fatal_error(h, 0);
        return nullptr;
    }
    return h;
}

/* ----------------------------------------------------------------- reload */

int map_reinit_config(map_handle *h, const map_init_args &args)
{
    if (h == nullptr || h->run == nullptr || h->ctx == nullptr || h->ctx->nc == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    ld_comm *ctx = h->ctx;
    map_state *run = h->run;

    /* Cached rows and rows already in data files reach their tables before the bulk output goes. */
    map_cache_before_reload(h);
    if (ctx->pdo != nullptr && ctx->conn != nullptr)
        map_load_pass(h);
    if (map_tidy_config(h, 0) != 1) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_INIT_ERR");
        return 0;
    }

    read_reparent_time(&ctx->reparent_time);
    read_alarm_setting("QOB_ALARM_CONTINUE_ONERROR", "AL_CONTINUE_PROCESSING_NOT_SET",
                       "AL_CONTINUE_PROCESSING_IS_SET", &ctx->alarm_continue_onerror);

    if (map_reconnect(h) != 1) {
        LOG_MSG(LOG_FATAL, MOD, "MAP_MSG_RECONNECT_FAIL");
        return 0;
    }
    ctx->conn2 = ctx->conn;

    if (!load_configuration(h, args))
        return 0;

    ctx->pdo = pdo_init(ctx->db, ctx->conn, ctx->datasource_id);
    if (ctx->pdo == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_INIT_ERR");
        return 0;
    }
    if (map_init_datasource_data(h, naming_text(args)) != 1) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_INIT_ERR");
        return 0;
    }
    map_cache_make_queues(h);
    ctx->nc = nc_init(ctx->db, ctx->conn, ctx->lc);
    if (ctx->nc == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_INIT_ERR");
        return 0;
    }
    share_settings_with_nc(ctx);
    if (!nc_reinit_search(ctx->nc, ctx->db, ctx->conn)) {
        /* Every loader of the installation stops: the shared NC area lacks a table. */
        nc_shm_set_overflow(ctx->nc, 1);
        LOG_MSG(LOG_ERROR, TAG_NC_ERROR, "NC_SHM_REINIT_ERR");
    }
    if (!start_alarm_definitions(ctx))
        return 0;

    ctx->expr = expr_init(0, ctx->nc);
    if (ctx->expr == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_INIT_ERR");
        return 0;
    }
    nc_install_lookup(ctx->expr);
    ctx->isi = isi_init(ctx->lc, args.delete_flag);
    if (ctx->isi == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_INIT_ERR");
        return 0;
    }
    if (!make_da_tables(run))
        return 0;
    reset_run_state(run);
    return start_alarm_states(h);
}

map_handle *map_init(map_handle *handle, int type, const map_init_args &args)
{
    try {
        if (type == MAP_INIT_BUILD)
            return build_handle(args);
        if (type != MAP_INIT_RELOAD) {
            LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_INVALID_OPTION");
            return nullptr;
        }
        if (handle == nullptr || map_reinit_config(handle, args) != 1) {
            LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_INIT_ERR");
            return nullptr;
        }
        LOG_MSG(LOG_AUDIT, MOD, "MAP_MSG_LC_REINIT_ARG_3", handle->ctx->datasource_id,
                args.account->oracle_sid, args.account->user);
        gbl_ld_comm = handle->ctx;
        return handle;
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
        return nullptr;
    }
}

int map_reinit_alarms_def(map_handle *h, int datasource_id)
{
    LOG_MSG(LOG_INFO, MOD, "MAP_RELOADING_ALARMS_CONFIGURATION", datasource_id);
    if (h == nullptr || h->ctx == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    if (!h->ctx->alarms_on)
        return 1;   /* nothing to reload */
    /* The whole set is replaced; open states stay in the segment and meet the new rows. */
    al_tidy_lc(h->ctx->lc);
    if (al_init(h->ctx->lc) != 1 ||
        load_alarm_def_data(datasource_id, h->ctx->db, h->ctx->conn2, h->ctx->lc) != 1) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_INIT_ERR");
        return 0;
    }
    LOG_MSG(LOG_INFO, MOD, "MAP_ALARMS_CONFIGURATION_RELOADED", datasource_id);
    return 1;
}

/* ------------------------------------------------------------------ input */

int map_get_input(map_handle *h, const char *name)
{
    if (h == nullptr || h->run == nullptr || h->ctx == nullptr || h->ctx->nc == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return -1;
    }
    ld_comm *ctx = h->ctx;
    map_state *run = h->run;
    unsigned char overflow = 0;
    if (nc_shm_overflow(ctx->nc, &overflow) != 1) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return -1;
    }
    if (overflow) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_SHM_OVERFLOW");
        return 0;
    }
    if (rc_stop_input) {   /* a data file failed and there was no shared flag to raise */
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_LOCAL_STOP");
        return 0;
    }
    /* Without a connection no file is taken: its rows could not be loaded. */
    if (ctx->conn == nullptr || ctx->isi == nullptr)
        return -1;
    if (run->input_file == nullptr) {
        if (isi_open(ctx->isi, name ? name : "") == nullptr)
            return -1;
        run->input_file = zef_strdup(ctx->isi->current_file.c_str());
        if (run->input_file == nullptr) {
            LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
            return -1;
        }
    }
    if (ctx->alarm_continue_onerror == 2)
        LOG_MSG(LOG_AUDIT, MOD, "MAP_MSG_PROCESS_FILES", run->input_file);
    run->state = MAP_STATE_RECORD;
    run->file_ok = 1;
    return 1;
}
