/*
 * The rehoming configuration of one loader: the rehoming attributes of the
 * installation (lc_rehoming_attributes) with the NC area's default stability,
 * then the operator's rules file (QOB_LOADER_REHOMING_CONFIG), whose lines
 * allow or ignore the changes of all attributes, of a table's or of one
 * column, optionally with their own stability.
 *
 * Held as a table of tables: upper-case table name to a table of upper-case
 * column names to rehoming_attr.
 */
#include "nc_rehoming.h"

#include "eh_table.h"
#include "log.h"
#include "oom_guard.h"
#include "zef_string.h"
#include "zefdb.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>

#include <strings.h>

// Keeps a two-level hash table on nc->rehoming_config and answers lookups in it.
// init_rehoming_config first loads the configured attributes from the database through get_nc_tab
// and set_nc_col, then applies the rules file to them line by line through
// set_rehoming_config_data. Names are upper-cased before each lookup, so callers may pass them in
// either case. The lookups hand out pointers into the table, which stay valid until
// tidy_rehoming_config releases both levels.
static const char *const MOD = "NC";

static eh_table *config_of(nc_context *nc)
{
    return static_cast<eh_table *>(nc->rehoming_config);
}

// The length is explicit, so text may be part of a longer string. The conversion writes back into
// the copy and leaves the caller's text alone.
static std::string upper(const char *text, size_t len)
{
    std::string s(text, len);
    strupper(&s[0], s.c_str());
    return s;
}

// Keys are stored without a terminating zero, so entering and finding must both use this length to
// match.
static int32_t key_len(const std::string &s)
{
    return static_cast<int32_t>(s.size());
}

// Finds the column table of a database table, creating it when absent, and creates the outer table
// on first use. The result belongs to the configuration and must not be freed by the caller. A
// name seen for the first time gets an empty column table.
static eh_table *get_nc_tab_unguarded(nc_context *nc, const char *table, int len)
{
    if (nc == nullptr || table == nullptr || len <= 0) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return nullptr;
    }
    if (nc->rehoming_config == nullptr) {
        nc->rehoming_config = eh_create(100);
        if (nc->rehoming_config == nullptr) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
            return nullptr;
        }
    }
    const std::string name = upper(table, static_cast<size_t>(len));
    eh_table *config = config_of(nc);
    if (auto *columns = static_cast<eh_table *>(eh_find(config, name.data(), key_len(name))))
        return columns;
    eh_table *columns = eh_create(5);
    // Until eh_enter succeeds nothing else refers to the new table, so it has to be freed here on
    // failure.
    if (columns == nullptr || eh_enter(config, name.data(), key_len(name), columns, EH_UNIQUE) != 1) {
        if (columns != nullptr)
            eh_free(columns, EH_FREE_DATA);
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
        return nullptr;
    }
    return columns;
}

// Adds a column or overwrites the record it already has, so a repeated column ends with the last
// values and no second record. The record belongs to the column table, which tidy_rehoming_config
// frees together with its data.
static int set_nc_col_unguarded(eh_table *columns, const char *column, int len, int ignore,
                                int stability)
{
    if (columns == nullptr || column == nullptr || len <= 0) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return 0;
    }
    const std::string name = upper(column, static_cast<size_t>(len));
    auto *attr = static_cast<rehoming_attr *>(eh_find(columns, name.data(), key_len(name)));
    if (attr == nullptr) {
        attr = static_cast<rehoming_attr *>(std::malloc(sizeof(rehoming_attr)));
        // One branch serves both failures: free accepts the nullptr of a failed malloc, and a
        // record that was not entered has no other owner.
        if (attr == nullptr || eh_enter(columns, name.data(), key_len(name), attr, EH_UNIQUE) != 1) {
            std::free(attr);
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
            return 0;
        }
    }
    attr->ignore = ignore;
    attr->stability = stability;
    return 1;
}

// Answers nullptr for bad arguments, a missing configuration, an unknown table and an unknown
// column. The first two are logged as errors regardless of warn, which controls only the warnings
// for the last two. The pointer leads to the stored record itself, so set_rehoming_config_data can
// change the configuration through it.
static rehoming_attr *get_rehoming_attr_unguarded(nc_context *nc, const char *table,
                                                  const char *column, int warn)
{
    if (nc == nullptr || table == nullptr || column == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return nullptr;
    }
    eh_table *config = config_of(nc);
    if (config == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "NC_REHOME_CONFIG_NOT_INITIALISED");
        return nullptr;
    }
    const std::string t = upper(table, std::strlen(table));
    const std::string c = upper(column, std::strlen(column));
    auto *columns = static_cast<eh_table *>(eh_find(config, t.data(), key_len(t)));
    if (columns == nullptr) {
        if (warn)
            LOG_MSG(LOG_WARNING, MOD, "NC_NOT_A_REHOMING_DBTABLE", log_quote(t.c_str()),
                    static_cast<int>(t.size()));
        return nullptr;
    }
    auto *attr = static_cast<rehoming_attr *>(eh_find(columns, c.data(), key_len(c)));
    if (attr == nullptr && warn)
        LOG_MSG(LOG_WARNING, MOD, "NC_NOT_A_REHOMING_ATTR", log_quote(t.c_str()),
                log_quote(c.c_str()));
    return attr;
}

/* The names are looked up upper-cased in std::strings: short of memory the calls answer their failure. */
eh_table *get_nc_tab(nc_context *nc, const char *table, int len)
{
    return oom_guard(MOD, static_cast<eh_table *>(nullptr),
                     [&] { return get_nc_tab_unguarded(nc, table, len); });
}

int set_nc_col(eh_table *columns, const char *column, int len, int ignore, int stability)
{
    return oom_guard(MOD, 0,
                     [&] { return set_nc_col_unguarded(columns, column, len, ignore, stability); });
}

rehoming_attr *get_rehoming_attr(nc_context *nc, const char *table, const char *column, int warn)
{
    return oom_guard(MOD, static_cast<rehoming_attr *>(nullptr),
                     [&] { return get_rehoming_attr_unguarded(nc, table, column, warn); });
}

// Tells whether the attribute is configured, even if a rule has set it to ignore;
// is_rehoming_allowed makes that distinction.
int is_rehoming_attr(nc_context *nc, const char *table, const char *column)
{
    return get_rehoming_attr(nc, table, column, 0) != nullptr ? 1 : 0;
}

// An attribute that is not configured and one that is ignored both give 0.
int is_rehoming_allowed(nc_context *nc, const char *table, const char *column)
{
    const rehoming_attr *attr = get_rehoming_attr(nc, table, column, 0);
    return attr != nullptr && attr->ignore == 0 ? 1 : 0;
}

// Negative seconds mean that no stability was given. With a stored stability of 60, seconds of -1
// keep 60, while 0 replaces it with 0; ignore is overwritten in both cases.
static void apply(rehoming_attr *attr, int ignore, int seconds)
{
    attr->ignore = ignore;
    if (seconds >= 0)
        attr->stability = seconds;
}

static void apply_all(eh_table *columns, int ignore, int seconds)
{
    eh_visit_cursor c{};
    for (void *d = eh_visit(columns, &c); d != nullptr; d = eh_visit_next(columns, &c))
        apply(static_cast<rehoming_attr *>(d), ignore, seconds);
}

// The scope follows from which names are filled in: table and column change one attribute, a table
// alone changes its columns, and neither changes the whole configuration. Null and empty names
// count the same. Changes take effect at once, so a later rule overrides an earlier one for the
// attributes they share.
int set_rehoming_config_data(nc_context *nc, const char *table, const char *column, int ignore,
                             int seconds)
{
    if (nc == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return 0;
    }
    eh_table *config = config_of(nc);
    if (config == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "NC_REHOME_CONFIG_NOT_INITIALISED");
        return 0;
    }
    const bool has_table = table != nullptr && table[0] != '\0';
    const bool has_column = column != nullptr && column[0] != '\0';
    // A column name is only unique within its table, so without one there is no record to pick.
    if (has_column && !has_table) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "set_rehoming_config_data");
        return 0;
    }
    if (has_column) {
        /* An attribute the installation does not configure stays unconfigured
         * (warned); the rest of the rules still apply. */
        if (rehoming_attr *attr = get_rehoming_attr(nc, table, column, 1))
            apply(attr, ignore, seconds);
        return 1;
    }
    if (has_table) {
        eh_table *columns = get_nc_tab(nc, table, static_cast<int>(std::strlen(table)));
        if (columns == nullptr)
            return 0;
        apply_all(columns, ignore, seconds);
        return 1;
    }
    // The data of the outer table are the column tables themselves, hence the cast and the second
    // walk inside apply_all.
    eh_visit_cursor c{};
    for (void *d = eh_visit(config, &c); d != nullptr; d = eh_visit_next(config, &c))
        apply_all(static_cast<eh_table *>(d), ignore, seconds);
    return 1;
}

// Pointers obtained from get_nc_tab or get_rehoming_attr are dangling after this call. Clearing
// the field makes a second call do nothing and lets get_nc_tab start a new configuration.
void tidy_rehoming_config(nc_context *nc)
{
    if (nc == nullptr || nc->rehoming_config == nullptr)
        return;
    eh_table *config = config_of(nc);
    eh_visit_cursor c{};
    // The column tables go first, because the outer table holds the only pointers to them. It is
    // then freed without EH_FREE_DATA, which would release them a second time.
    for (void *d = eh_visit(config, &c); d != nullptr; d = eh_visit_next(config, &c))
        eh_free(static_cast<eh_table *>(d), EH_FREE_DATA);
    eh_free(config, 0);
    nc->rehoming_config = nullptr;
}

// Enters each row as allowed, with the stability of the NC area. An empty result is a failure, not
// an empty configuration. After a failure midway, the rows already entered stay until
// tidy_rehoming_config.
int read_rehoming_attributes(nc_context *nc)
{
    if (nc == nullptr || nc->db == nullptr || nc->conn == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return 0;
    }
    if (nc->meta == nullptr)
        return 1; /* no NC area: the configuration is not read */
    const char *sql = "SELECT upper(table_name), upper(column_name) FROM lc_rehoming_attributes";
    if (zefdb_exec(nc->db, nc->conn, sql) != ZEFDB_OK) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "read_rehoming_attributes");
        return 0;
    }
    const int first = zefdb_get_result(nc->db, nc->conn);
    if (first == ZEFDB_NO_ROWS) {
        LOG_MSG(LOG_ERROR, MOD, "NC_LC_REHOMING_ATTRIBUTES_EMPTY");
        return 0;
    }
    if (first != ZEFDB_ROW_READY) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "read_rehoming_attributes");
        return 0;
    }
    const int32_t stability = nc->meta->stability;
    while (zefdb_row_desc *row = zefdb_next_row(nc->db, nc->conn)) {
        char table[256], column[256];
        int tlen = 0, clen = 0;
        // Each buffer holds 255 characters and a terminator, so a length of 256 or more is refused
        // and no shortened name becomes a key.
        if (zefdb_value(nc->db, row, 0, table, sizeof table, &tlen) != 0 ||
            zefdb_value(nc->db, row, 1, column, sizeof column, &clen) != 0 ||
            tlen >= static_cast<int>(sizeof table) || clen >= static_cast<int>(sizeof column)) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "read_rehoming_attributes");
            return 0;
        }
        // A zero length passes the check above but is refused by get_nc_tab or set_nc_col, which
        // ends the load.
        eh_table *columns = get_nc_tab(nc, table, tlen);
        if (columns == nullptr || set_nc_col(columns, column, clen, 0, stability) != 1)
            return 0;
    }
    // The loop also stops when a fetch fails, so this check keeps a partial list from passing as
    // complete.
    if (zefdb_fetch_failed(nc->db, nc->conn)) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "read_rehoming_attributes");
        return 0;
    }
    return 1;
}

namespace {

/* One rules line: an action word, a target, optional seconds. */
struct rules_line {
    std::string word, target;
    // Separates a written 0 from a line without seconds.
    bool has_seconds = false;
    int seconds = 0;
};

// strchr also finds the terminating zero of its string, so that character is excluded first. The
// set mixes the letters of both actions, so a word such as "wall" passes here and is rejected by
// read_rehoming_config.
bool is_word_letter(char ch)
{
    return ch != '\0' && std::strchr("alowALOWignreIGNRE", ch) != nullptr;
}

/* The scan of "%[alowALOWignreIGNRE] %s %d": false when word or target is missing. */
bool scan_rules_line(const std::string &line, rules_line *out)
{
    // For "ignore T.COL 30" the steps give the word "ignore", the target "T.COL" and 30 seconds.
    // Text after the number is not looked at.
    size_t i = 0;
    while (i < line.size() && is_word_letter(line[i]))
        i++;
    out->word = line.substr(0, i);
    // A blank line, or one that starts with a space, has no word and fails here.
    if (out->word.empty())
        return false;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
        i++;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
        i++;
    out->target = line.substr(start, i - start);
    if (out->target.empty())
        return false;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
        i++;
    const char *p = line.c_str() + i;
    char *end = nullptr;
    long v = std::strtol(p, &end, 10);
    // end equals p when no digits were read. A missing or negative number leaves has_seconds
    // false, yet the line is still accepted.
    if (end != p && v >= 0 && v <= INT32_MAX) {
        out->has_seconds = true;
        out->seconds = static_cast<int>(v);
    }
    return true;
}

} // namespace

int read_rehoming_config(nc_context *nc)
{
    const char *path = std::getenv("QOB_LOADER_REHOMING_CONFIG");
    if (path == nullptr || path[0] == '\0') {
        LOG_MSG(LOG_INFO, MOD, "NC_ERROR_REHOMING_CONFIG_FILE");
        return 1;
    }
    LOG_MSG(LOG_INFO, MOD, "NC_OPEN_REHOMING_CONFIG_FILE", log_quote(path));
    std::ifstream in(path);
    if (!in) {
        LOG_MSG(LOG_ERROR, MOD, "NC_ERROR_OPEN_REHOMING_CONFIG_FILE", log_quote(path));
        return 0;
    }
    std::string line;
    int number = 0;
    // Seconds carry over to later lines that give none: after "allow A 30", the line "ignore B"
    // also sets 30. Until a line gives seconds the value is -1, which makes apply keep the stored
    // stability.
    int carried_seconds = -1;
    while (std::getline(in, line)) {
        number++;
        rules_line r;
        const bool scanned = scan_rules_line(line, &r);
        int ignore = -1;
        if (scanned && strcasecmp(r.word.c_str(), "allow") == 0)
            ignore = 0;
        else if (scanned && strcasecmp(r.word.c_str(), "ignore") == 0)
            ignore = 1;
        // Covers a failed scan as well as a word that is neither action; the first such line ends
        // the reading.
        if (ignore < 0) {
            LOG_MSG(LOG_ERROR, MOD, "NC_REHOMING_CONFIG_SYNTAX_ERROR", number, log_quote(path));
            return 0;
        }
        if (r.has_seconds)
            carried_seconds = r.seconds;
        std::string target = upper(r.target.data(), r.target.size());
        std::string table, column;
        // "ALL" leaves both names empty, which set_rehoming_config_data takes as the whole
        // configuration.
        if (target != "ALL") {
            // The split is at the first dot: "T.C" gives table T and column C, and "T" gives the
            // table alone. In "S.T.C" the column becomes "T.C".
            const size_t dot = target.find('.');
            table = target.substr(0, dot);
            if (dot != std::string::npos)
                column = target.substr(dot + 1);
        }
        const int result = set_rehoming_config_data(nc, table.c_str(), column.c_str(), ignore,
                                                     carried_seconds);
        if (result != 1) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "set_rehoming_config_data");
            return 0;
        }
    }
    return 1;
}

// The attributes must be loaded before the rules, because a column rule changes only records that
// exist. A failure leaves whatever was built in place, for tidy_rehoming_config to release.
int init_rehoming_config(nc_context *nc)
{
    if (nc == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return 0;
    }
    if (nc->meta == nullptr)
        return 1; /* no NC area: nothing can be rehomed, no configuration is read */
    // read_rehoming_config builds its strings outside oom_guard, so running out of memory there
    // surfaces as bad_alloc and is turned into the ordinary failure here.
    try {
        if (read_rehoming_attributes(nc) == 1 && read_rehoming_config(nc) == 1)
            return 1;
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
    }
    LOG_MSG(LOG_ERROR, MOD, "NC_ERR_REHOMING_CONF_INIT");
    return 0;
}
