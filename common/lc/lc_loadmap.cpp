/*
 * The load map: the active load-map columns of the datasource's rulesets,
 * grouped into target tables and blocks, each performance table paired with
 * the NC table its rows refer to, and the block index walked by the record
 * road for every target table of one block name.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

#include "lc_context.h"
#include "lc_loadmap.h"
#include "lc_query.h"
#include "log.h"

namespace {

// Loads the active load-map rows of one datasource and groups them into block records that can be
// looked up by block name. Each row becomes a column record in read_column; build_blocks then cuts
// the sorted columns into tables and blocks, and close_block pairs the tables of a finished block.
// The caller gets the column array as the result and the block records in its block_table, where
// each record refers to its columns by index into that array. The relation list must be loaded
// first, because it decides which tables are NC tables. Walks by block name share the one cursor
// in the block_table, so lc_find_first_block has to come before lc_find_next_block.
enum { BLOCK_BUCKETS = 200, EXPRESSION_MAX = 1024, DEFAULT_MAX = 255, ACTIVE_MAX = 1024 };

/* The select list of the load-map statement, in its order. */
enum {
    COL_BLOCKNAME, COL_TABNAME, COL_COLNAME, COL_COLTYPE, COL_COLORDER, COL_UPDATE_FLAG,
    COL_EXPRESSION, COL_DEFAULT, COL_VALIDATION, COL_UPDATE_MODE, COL_COLALIAS, COL_ACTIVE,
    COL_CUSTOMISED, NCOLS
};
// Indexed by the COL_ values above, so both lists must change together. The names serve to find
// the items in the result and to name a column in the log.
const char *const column_names[NCOLS] = {
    "blockname", "tabname", "colname", "coltype", "colorder", "update_flag", "expression",
    "default_expression", "validation_rule", "update_mode", "colalias", "active",
    "customised_flag"};

// Frees the strings but not the record itself, and does not reset the pointers, so it may run once
// per column. Null fields are harmless to free, which lets a half-read column be passed as long as
// it was zeroed first.
void free_col_strings(loadmap_col &c)
{
    for (char *s : {c.blockname, c.tabname, c.colname, c.constructor, c.expression,
                    c.default_expression, c.validation_rule, c.update_mode, c.colalias})
        std::free(s);
}

/* The columns being read, freed unless handed over. */
struct col_vector {
    std::vector<loadmap_col> cols;
    // Runs on every way out of the loader, an exception included. Handing the strings over means
    // clearing cols first, which leaves nothing here to free.
    ~col_vector()
    {
        for (loadmap_col &c : cols)
            free_col_strings(c);
    }
};

// The match is exact and case-sensitive. An unknown word gives 0, which read_column turns into an
// error.
char coltype_letter(const std::string &text)
{
    static const struct { const char *text; char letter; } types[] = {
        {"RETR", LC_COL_KEY}, {"STRT", LC_COL_START}, {"ENDT", LC_COL_END},
        {"NCID", LC_COL_NCID}, {"NORM", LC_COL_PLAIN}};
    for (const auto &t : types)
        if (text == t.text)
            return t.letter;
    return 0;
}

/* Reads one text item of the row: 0 value, 1 NULL or empty, -1 failure (logged). */
int read_text(const lc_query &q, const int *idx, int col, std::string &out)
{
    int rc = q.text(idx[col], out);
    if (rc < 0) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_COL_VALUE", column_names[col]);
        return -1;
    }
    // A NULL does not write to out, and read_column reuses one string for several items, so the
    // text of the previous item would otherwise stay in it.
    if (rc == ZEFDB_NULL)
        out.clear();
    return out.empty() ? 1 : 0;
}

/* A text item into *field under the rules of its column (lc_take_text). */
bool take_text(const lc_query &q, const int *idx, int col, bool required, size_t max_len,
               bool identifier, char **field)
{
    return lc_take_text(q, idx[col], column_names[col], required, max_len, identifier, field);
}

/* One row of the statement as a load-map column (strings in c are owned on success or not). */
bool read_column(const lc_query &q, const int *idx, int load_mode, loadmap_col &c)
{
    std::string text;
    if (!take_text(q, idx, COL_BLOCKNAME, true, LC_BLOCKNAME_MAX, false, &c.blockname) ||
        !take_text(q, idx, COL_TABNAME, true, LC_TABNAME_MAX, true, &c.tabname))
        return false;
    // In alias mode the colname item only has to be readable; its value is dropped and colname is
    // filled from colalias further down.
    if (load_mode == LC_LOADMODE_ALIAS) {
        if (read_text(q, idx, COL_COLNAME, text) < 0) /* the alias names the column */
            return false;
    } else if (!take_text(q, idx, COL_COLNAME, true, LC_COLNAME_MAX, true, &c.colname)) {
        return false;
    }

    int rc = read_text(q, idx, COL_COLTYPE, text);
    if (rc < 0)
        return false;
    // NULL, an empty text and an unknown word all end up as 0 here, so the single test below
    // rejects all three.
    c.coltype = rc == 0 ? coltype_letter(text) : 0;
    if (!c.coltype) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_INVALID_COLTYPE",
                rc == 0 ? log_quote(text.c_str()) : std::string("NULL"));
        return false;
    }

    int32_t flag = 0;
    rc = q.int32(idx[COL_UPDATE_FLAG], flag);
    // The field has 16 bits, so a larger value is refused instead of being cut: 32768 would
    // otherwise be stored as -32768. For a NULL, flag is still 0 and passes.
    if (rc < 0 || flag < INT16_MIN || flag > INT16_MAX) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_COL_VALUE", column_names[COL_UPDATE_FLAG]);
        return false;
    }
    c.update_flag = rc == ZEFDB_NULL ? 0 : static_cast<int16_t>(flag);

    // A limit of 0 means any length. The alias has to be a plain identifier only in alias mode,
    // since only there does it become the column name.
    if (!take_text(q, idx, COL_EXPRESSION, true, EXPRESSION_MAX, false, &c.expression) ||
        !take_text(q, idx, COL_DEFAULT, false, DEFAULT_MAX, false, &c.default_expression) ||
        !take_text(q, idx, COL_VALIDATION, false, 0, false, &c.validation_rule) ||
        !take_text(q, idx, COL_UPDATE_MODE, false, 0, false, &c.update_mode) ||
        !take_text(q, idx, COL_COLALIAS, true, LC_COLNAME_MAX, load_mode == LC_LOADMODE_ALIAS,
                   &c.colalias))
        return false;
    // take_text leaves the field null for a NULL or empty item, and that is when the default mode
    // is filled in.
    if (!c.update_mode && !(c.update_mode = zef_strdup("setvalue"))) {
        oom_note();
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
        return false;
    }
    // A separate copy is needed because free_col_strings frees colname and colalias each on its
    // own.
    if (load_mode == LC_LOADMODE_ALIAS && !(c.colname = zef_strdup(c.colalias))) {
        oom_note();
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
        return false;
    }

    // A failed read was already logged by read_text, so only the NULL or empty case is logged
    // here.
    if ((rc = read_text(q, idx, COL_ACTIVE, text)) != 0) {
        if (rc == 1)
            LOG_MSG(LOG_ERROR, MOD, "LC_MSG_NULL_VALUE_FOUND", column_names[COL_ACTIVE]);
        return false;
    }
    if (text.size() > ACTIVE_MAX) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_LENGTH_EXCEEDED", log_quote(text.c_str()),
                static_cast<int>(text.size()));
        return false;
    }
    // Only the first character is kept; the check above has made sure that there is one.
    c.active = text[0];
    if ((rc = read_text(q, idx, COL_CUSTOMISED, text)) < 0)
        return false;
    c.customised_flag = rc == 0 ? text[0] : 'N';

    if (c.constructor)
        lc_derive_counter_letters(c.constructor, c.counter_letters);
    return true;
}

/* One table of a block while the block is being built. */
struct table_rec {
    // The table's columns lie together in the column array, from first_col to first_col + ncols -
    // 1.
    size_t first_col;
    int32_t ncols;
    // Index into the whole column array, not relative to first_col; -1 when the table has no nc_id
    // column.
    int32_t nc_id_col;
    char type;   /* 'P' performance table, 'N' NC table */
    int partner; /* index of the paired NC table in the block, or -1 */
};

void copy_name(char *dst, const char *src)
{
    /* Names were checked against the record's limits when read. */
    std::strcpy(dst, src);
}

/*
 * Pairs the tables of one block and appends its block_rec entries; false
 * (logged) when the block names a secondary NC table as a target.
 */
bool close_block(std::vector<table_rec> &tables, const std::vector<loadmap_col> &cols,
                 const relation_list *relations, std::vector<block_rec> &out)
{
    // First pass: each NC table looks up its relations and sets itself as partner of the
    // performance tables they name as source. With an NC table at index 0 and its source table at
    // index 1, tables[1].partner becomes 0, and the block yields one record, that of table 1.
    for (size_t n = 0; n < tables.size(); n++) {
        if (tables[n].type != 'N')
            continue;
        const char *nc_name = cols[tables[n].first_col].tabname;
        const int32_t len = static_cast<int32_t>(std::strlen(nc_name));
        eh_entry *cursor = nullptr;
        for (void *p = eh_find_first(relations->by_nc_tabname, nc_name, len, &cursor); p;
             p = eh_find_next(relations->by_nc_tabname, nc_name, len, &cursor)) {
            const relation_rec *rel = static_cast<const relation_rec *>(p);
            // A relation with a master table marks this NC table as secondary, and such a table
            // cannot be a load target; the whole load fails.
            if (rel->master_tabname) {
                LOG_MSG(LOG_ERROR, MOD, "LC_MSG_SEC_NC_TAB_ERROR", nc_name, len);
                return false;
            }
            if (!rel->source_tabname)
                continue;
            // The test for partner < 0 lets the first match win, so a later NC table cannot
            // replace it. One NC table may still serve several performance tables.
            for (table_rec &t : tables)
                if (t.type == 'P' && t.partner < 0 &&
                    std::strcmp(cols[t.first_col].tabname, rel->source_tabname) == 0)
                    t.partner = static_cast<int>(n);
        }
    }
    // Needs a pass of its own: whether an NC table is taken is known only when all pairs of the
    // block are made, and it can stand before or after its partner.
    std::vector<bool> taken(tables.size(), false);
    for (const table_rec &t : tables)
        if (t.type == 'P' && t.partner >= 0)
            taken[t.partner] = true;
    for (size_t i = 0; i < tables.size(); i++) {
        const table_rec &t = tables[i];
        if (t.type == 'N' && taken[i])
            continue; /* served through its performance table */
        block_rec b;
        // Zeroing also leaves nc_tabname empty for a table without a partner.
        std::memset(&b, 0, sizeof b);
        copy_name(b.blockname, cols[t.first_col].blockname);
        copy_name(b.tabname, cols[t.first_col].tabname);
        b.type = t.type;
        b.ncols = t.ncols;
        b.first_col = static_cast<int32_t>(t.first_col);
        b.nc_id_col = t.nc_id_col;
        // -1 with a count of 0 says that there are no NC columns; 0 alone would be a valid index.
        b.nc_first_col = -1;
        b.nc_ncols = 0;
        if (t.type == 'P' && t.partner >= 0) {
            const table_rec &nc = tables[t.partner];
            copy_name(b.nc_tabname, cols[nc.first_col].tabname);
            b.nc_first_col = static_cast<int32_t>(nc.first_col);
            b.nc_ncols = nc.ncols;
        }
        out.push_back(b);
    }
    // Partner values are positions within one block, so the next block must start with an empty
    // list.
    tables.clear();
    return true;
}

/* Groups the columns into tables and blocks: the block records in index order. */
bool build_blocks(std::vector<loadmap_col> &cols, const relation_list *relations,
                  std::vector<block_rec> &out)
{
    std::vector<table_rec> tables;
    size_t block_start = 0;
    // Relies on the order of the statement: a block or table ends where the name changes, so rows
    // of one table that were not adjacent would give two tables.
    for (size_t i = 0; i < cols.size(); i++) {
        const loadmap_col &c = cols[i];
        // Compared without regard to case, and against the first column of the open block.
        bool new_block = i == 0 || strcasecmp(c.blockname, cols[block_start].blockname) != 0;
        if (new_block && i > 0) {
            if (!close_block(tables, cols, relations, out))
                return false;
        }
        if (new_block)
            block_start = i;
        // For i == 0 new_block is true and ends the test early, so cols[i - 1] is not read before
        // the start of the array.
        bool new_table = new_block || std::strcmp(c.tabname, cols[i - 1].tabname) != 0 ||
                         std::strcmp(c.blockname, cols[i - 1].blockname) != 0;
        if (new_table) {
            const int32_t len = static_cast<int32_t>(std::strlen(c.tabname));
            table_rec t;
            t.first_col = i;
            t.ncols = 0;
            t.nc_id_col = -1;
            // The relation index alone decides the type: a table listed there as an NC table is
            // 'N', any other counts as a performance table.
            t.type = eh_find(relations->by_nc_tabname, c.tabname, len) ? 'N' : 'P';
            t.partner = -1;
            tables.push_back(t);
        }
        table_rec &t = tables.back();
        t.ncols++;
        // Records the index in the whole array, as i runs over all columns.
        if (std::strcmp(c.colname, "nc_id") == 0)
            t.nc_id_col = static_cast<int32_t>(i);
    }
    // The loop closes a block only on meeting the next one, so the last block is closed here.
    if (!cols.empty() && !close_block(tables, cols, relations, out))
        return false;

    /* Performance tables and their plain columns become 'S'; NC tables keep 'X'. */
    for (block_rec &b : out) {
        // Has to wait until all blocks are closed, because close_block tells performance tables by
        // the letter 'P'. A record with first_col 4 and ncols 3 changes the plain columns among 4,
        // 5 and 6.
        if (b.type == 'P') {
            b.type = 'S';
            for (int32_t k = b.first_col; k < b.first_col + b.ncols; k++)
                if (cols[k].coltype == LC_COL_PLAIN)
                    cols[k].coltype = LC_COL_PERF;
        } else {
            b.type = 'N';
        }
    }
    return true;
}

} // namespace

// The zeroed table has no index yet, which is the state load_loadmap_data demands. Returns null
// when memory runs out; free with free_block.
block_table *init_block()
{
    return static_cast<block_table *>(std::calloc(1, sizeof(block_table)));
}

// The index entries point into recs, so the index is freed before the array. The columns belong to
// the loadmap_array and are not touched here.
void free_block(block_table *b)
{
    if (!b)
        return;
    if (b->by_blockname)
        eh_free(b->by_blockname, 0);
    std::free(b->recs);
    std::free(b);
}

// Frees the strings of the first count columns, then the array and the map. Block records that
// hold indexes into this array are of no use afterwards.
void free_loadmap(loadmap_array *m)
{
    if (!m)
        return;
    for (int32_t i = 0; i < m->count; i++)
        free_col_strings(m->cols[i]);
    std::free(m->cols);
    std::free(m);
}

static loadmap_array *load_loadmap_data_unguarded(int datasource_id, zefdb_ctx *ctx,
                                                  zefdb_handle *second, block_table *blocks,
                                                  const relation_list *relations, int load_mode)
{
    // A block table that already has an index is refused, since filling it again would lose the
    // old records and index.
    if (!ctx || !second || !blocks || blocks->by_blockname || !relations ||
        !relations->by_nc_tabname) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return nullptr;
    }
    char sql[1024];
    // Where several rulesets of the datasource define the same block, table and column, the
    // subselect keeps the one with the lowest ruleset_id: of rulesets 3 and 7, the row of 3
    // counts. The ORDER BY gives build_blocks the adjacency it depends on.
    std::snprintf(
        sql, sizeof sql,
        "SELECT upper(blockname) blockname, lower(tabname) tabname, colname, coltype, colorder, "
        "update_flag, expression, default_expression,validation_rule, update_mode, "
        "colalias,active, customised_flag FROM lc_loadmap l, lc_datasource d, lc_ruleset r "
        "WHERE d.datasource_id = %d AND d.datasource_id = r.datasource_id AND r.ruleset_id = "
        "l.ruleset_id AND active = '1' and l.ruleset_id = (select min(l_sub.ruleset_id) from "
        "lc_loadmap l_sub where l_sub.blockname = l.blockname and l_sub.tabname = l.tabname and "
        "l_sub.colname = l.colname and l_sub.ruleset_id IN (select l_rul.ruleset_id from "
        "lc_ruleset l_rul where datasource_id = %d ))ORDER BY blockname, tabname, colorder ",
        datasource_id, datasource_id);

    lc_query q(ctx, second);
    // Adds the closing message after the specific one has been logged. A failed open returns
    // without it.
    auto failed = []() -> loadmap_array * {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_RETRIEVAL_FAILURE", "load_loadmap_data");
        return nullptr;
    };
    if (!q.open(sql))
        return nullptr;
    int r = q.first();
    if (r == ZEFDB_NO_ROWS) { /* a datasource needs a load map */
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_NO_DATA_FOUND", sql);
        return nullptr;
    }
    if (q.column_count() != NCOLS) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_INVALID_NUMBER_COLS", q.column_count(),
                static_cast<int>(NCOLS));
        return failed();
    }
    int idx[NCOLS];
    // Items are found by name, so idx maps each COL_ value to the real position in the result.
    for (int i = 0; i < NCOLS; i++) {
        if ((idx[i] = q.column(column_names[i])) < 0) {
            LOG_MSG(LOG_ERROR, MOD, "LC_MSG_RETRIEVAL_FAILURE", column_names[i]);
            return failed();
        }
    }
    if (r != ZEFDB_ROW_READY) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_LOADMAP_RETRIEVAL_FAILURE", datasource_id);
        return failed();
    }

    col_vector read;
    while (q.next()) {
        /* Read in place: the vector owns the row's strings from the start. */
        read.cols.emplace_back();
        loadmap_col &c = read.cols.back();
        // Must come before read_column: if that fails halfway, the destructor frees this column
        // too and needs null in the fields not yet set.
        std::memset(&c, 0, sizeof c);
        if (!read_column(q, idx, load_mode, c)) {
            LOG_MSG(LOG_ERROR, MOD, "LC_MSG_POPULATION_FAILURE", datasource_id);
            return failed();
        }
    }
    if (q.fetch_failed()) { /* never a configuration with part of its load map */
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_LOADMAP_RETRIEVAL_FAILURE", datasource_id);
        return failed();
    }

    std::vector<block_rec> recs;
    if (!build_blocks(read.cols, relations, recs)) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_METADATA_SET_FAILURE", datasource_id);
        return failed();
    }

    loadmap_array *map = static_cast<loadmap_array *>(std::calloc(1, sizeof *map));
    // The extra element keeps the request above zero, for which calloc may return null and look
    // like a memory failure.
    loadmap_col *cols =
        static_cast<loadmap_col *>(std::calloc(read.cols.size() + 1, sizeof(loadmap_col)));
    block_rec *brecs = static_cast<block_rec *>(std::calloc(recs.size() + 1, sizeof(block_rec)));
    eh_table *hash = eh_create(BLOCK_BUCKETS);
    // All four are checked together, so whichever succeeded are released here. The strings still
    // belong to the vector and are freed by its destructor.
    if (!map || !cols || !brecs || !hash) {
        oom_note();
        LOG_MSG(LOG_ERROR, MOD, map && cols && brecs ? "LC_MSG_HASHTABLE_CREATE_FAILED"
                                                           : "LC_MSG_MEM_ALLOC_FAILED");
        std::free(map);
        std::free(cols);
        std::free(brecs);
        if (hash)
            eh_free(hash, 0);
        return failed();
    }
    // The entries must point into brecs, which lives on in the block table, and not into recs,
    // which ends with this function. A block with two target tables gets two entries under the
    // same name, and the walk functions step through them.
    for (size_t i = 0; i < recs.size(); i++) {
        brecs[i] = recs[i];
        if (!eh_enter(hash, brecs[i].blockname, static_cast<int32_t>(std::strlen(brecs[i].blockname)),
                      &brecs[i], 0)) {
            oom_note();
            LOG_MSG(LOG_ERROR, MOD, "LC_MSG_HASHTABLE_ADD_FAILED", brecs[i].blockname);
            std::free(map);
            std::free(cols);
            std::free(brecs);
            eh_free(hash, 0);
            return failed();
        }
    }
    // Copies the string pointers, not the strings, so for a moment both arrays refer to them. The
    // clear below must follow before any return, or the destructor would free what the map holds.
    std::memcpy(cols, read.cols.data(), read.cols.size() * sizeof(loadmap_col));
    map->cols = cols;
    map->count = static_cast<int32_t>(read.cols.size());
    map->datasource_id = datasource_id;
    read.cols.clear(); /* the strings now belong to the map */

    // The caller's block table is written only now that nothing can fail any more, so a failed
    // load leaves it as it was.
    blocks->recs = brecs;
    blocks->count = static_cast<int32_t>(recs.size());
    blocks->by_blockname = hash;
    blocks->cursor = nullptr;
    return map;
}

// Runs the loader inside oom_guard, because its strings and vectors throw when memory runs out. On
// success the caller owns the map, to be freed with free_loadmap.
loadmap_array *load_loadmap_data(int datasource_id, zefdb_ctx *ctx, zefdb_handle * /*first*/,
                                 zefdb_handle *second, block_table *blocks,
                                 const relation_list *relations, int load_mode)
{
    return oom_guard(MOD, static_cast<loadmap_array *>(nullptr), [&] {
        return load_loadmap_data_unguarded(datasource_id, ctx, second, blocks, relations,
                                           load_mode);
    });
}

/* ---- block walk ---- */

namespace {

bool walk_ready(const lc_context *lc, const char *blockname)
{
    if (!lc || !blockname) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_INVALID_FUNCTION_ARGS");
        return false;
    }
    // The load map is required as well, since the records found hold only indexes into its
    // columns.
    if (!lc->blocks || !lc->blocks->by_blockname || !lc->loadmap) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return false;
    }
    return true;
}

} // namespace

static block_rec *lc_find_first_block_unguarded(lc_context *lc, const char *blockname)
{
    if (!walk_ready(lc, blockname))
        return nullptr;
    block_table *b = lc->blocks;
    const int32_t len = static_cast<int32_t>(std::strlen(blockname));
    // There is one cursor per block table, so starting a walk ends any earlier one, even for
    // another block name.
    b->cursor = nullptr;
    block_rec *rec = static_cast<block_rec *>(eh_find_first(b->by_blockname, blockname, len, &b->cursor));
    if (!rec)
        LOG_MSG(LOG_DEBUG, MOD, "LC_MSG_HASHTABLE_SEARCH_FAILED", log_quote(blockname), len);
    return rec;
}

// Returns a record owned by the block table, or null; an unknown name is logged at debug level
// only.
block_rec *lc_find_first_block(lc_context *lc, const char *blockname)
{
    return oom_guard(MOD, static_cast<block_rec *>(nullptr),
                     [&] { return lc_find_first_block_unguarded(lc, blockname); });
}

static block_rec *lc_find_next_block_unguarded(lc_context *lc, const char *blockname)
{
    if (!walk_ready(lc, blockname))
        return nullptr;
    block_table *b = lc->blocks;
    // Without a cursor there is no walk to go on with, which is logged as an error, unlike a name
    // that is not found.
    if (!b->cursor) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_BLOCK_METADATA_ERROR", log_quote(blockname));
        return nullptr;
    }
    return static_cast<block_rec *>(eh_find_next(b->by_blockname, blockname,
                                                 static_cast<int32_t>(std::strlen(blockname)),
                                                 &b->cursor));
}

// Pass the same block name as to lc_find_first_block, because the name takes part in each step of
// the search.
block_rec *lc_find_next_block(lc_context *lc, const char *blockname)
{
    return oom_guard(MOD, static_cast<block_rec *>(nullptr),
                     [&] { return lc_find_next_block_unguarded(lc, blockname); });
}

// Gives a single record even if the block has several target tables. It leaves the shared cursor
// alone, so it can be called during a walk.
static block_rec *lc_find_block_unguarded(lc_context *lc, const char *blockname)
{
    if (!walk_ready(lc, blockname))
        return nullptr;
    const int32_t len = static_cast<int32_t>(std::strlen(blockname));
    block_rec *rec = static_cast<block_rec *>(eh_find(lc->blocks->by_blockname, blockname, len));
    if (!rec)
        LOG_MSG(LOG_DEBUG, MOD, "LC_MSG_HASHTABLE_SEARCH_FAILED", log_quote(blockname), len);
    return rec;
}

block_rec *lc_find_block(lc_context *lc, const char *blockname)
{
    return oom_guard(MOD, static_cast<block_rec *>(nullptr),
                     [&] { return lc_find_block_unguarded(lc, blockname); });
}

/* ---- counter letters ---- */

void lc_derive_counter_letters(const char *constructor, char letters[6])
{
    // Six bytes hold one type letter, up to four kind letters and the closing zero. For example,
    // new_counter("int","accumulation, pegged") gives "iAP".
    std::memset(letters, 0, 6);
    if (!constructor)
        return;
    // The scan limits of 1023 leave room for the terminator. Unless both quoted parts are matched,
    // letters stays empty.
    std::vector<char> word(1024), list(1024);
    if (std::sscanf(constructor, "new_counter(\"%1023[a-zA-Z0-9]\",\"%1023[a-zA-Z0-9, ]\")",
                    word.data(), list.data()) != 2)
        return;
    // Matched by prefix, first hit wins, so int8 has to stand before int; the other way round
    // "int8" would give 'i' instead of 'l'.
    static const struct { const char *prefix; char letter; } types[] = {
        {"boolean", 'b'}, {"byte", 't'}, {"short", 's'}, {"int8", 'l'},
        {"int", 'i'},     {"real", 'r'}, {"double", 'd'}};
    static const struct { const char *prefix; char letter; } kinds[] = {
        {"accumulation", 'A'}, {"intensity", 'I'}, {"pegged", 'P'}, {"erlang", 'E'},
        {"segmented", 'S'}};
    int n = 0;
    for (const auto &t : types) {
        if (std::strncmp(word.data(), t.prefix, std::strlen(t.prefix)) == 0) {
            letters[n++] = t.letter;
            break;
        }
    }
    int kinds_found = 0;
    // Commas and spaces both separate, so ", " yields no empty word. The limit of four keeps the
    // last byte of letters zero.
    for (char *save = nullptr, *w = strtok_r(list.data(), ", ", &save); w && kinds_found < 4;
         w = strtok_r(nullptr, ", ", &save)) {
        char letter = 0;
        for (const auto &k : kinds)
            if (std::strncmp(w, k.prefix, std::strlen(k.prefix)) == 0)
                letter = k.letter;
        // An unknown word ends the list but keeps the letters found so far: "pegged, other,
        // erlang" adds only 'P'.
        if (!letter)
            break;
        letters[n++] = letter;
        kinds_found++;
    }
}
