/*
 * The load configuration read from the fixture configuration on the real
 * server: datasource record, rulesets, vendor and technology, relations, the
 * load map with its block index, event keys, and the configurations that
 * lc_init must refuse whole.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "lc_context.h"
#include "lc_test_support.h"

namespace {

using lct::LcTest;

/* The columns of a target table as "name:letter" words. */
std::string columns_of(const lc_context *lc, int first, int count)
{
    // The range is half open, from first to first + count - 1, and indexes the whole load map, not
    // one block. The expected strings therefore depend on a table's columns standing next to each
    // other in the array, in load order. A count of 0 gives an empty string.
    std::string out;
    for (int i = first; i < first + count; i++) {
        const loadmap_col &c = lc->loadmap->cols[i];
        out += (out.empty() ? "" : " ") + std::string(c.colname) + ":" + c.coltype;
    }
    return out;
}

/* The column of a table by name, or nullptr. */
const loadmap_col *find_col(const lc_context *lc, const char *tab, const char *col)
{
    // A linear scan with exact, case-sensitive comparison that returns the first match, so a
    // second row with the same names would go unnoticed here. The pointer refers to an element of
    // lc's own array and must not outlive it.
    for (int i = 0; i < lc->loadmap->count; i++) {
        const loadmap_col &c = lc->loadmap->cols[i];
        if (std::string(c.tabname) == tab && std::string(c.colname) == col)
            return &c;
    }
    return nullptr;
}

// Building a std::string from a null pointer is undefined, so an absent name becomes a visible
// marker that can be put in a set and compared.
std::string text_or_null(const char *s)
{
    return s ? s : "<none>";
}

// The quote in the name has to survive being used as a lookup value. If it ended a literal early,
// the datasource would not be found and the first assertion would stop the test.
TEST_F(LcTest, ReadsTheDatasourceNamedWithAQuote)
{
    lc_context *lc = init("Nok'ia BSS");
    ASSERT_NE(lc, nullptr) << logged();

    const datasource_data *ds = lc_get_datasource_data(lc);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(ds->datasource_id, 1);
    // The id must arrive both in the datasource record and in the fixture's nv_, so the two are
    // checked against the same value.
    EXPECT_EQ(nv_.datasource_id, 1);
    EXPECT_EQ(ds->description, nullptr);           /* NULL: absent */
    EXPECT_STREQ(ds->techpack_name, "");           /* NULL: empty */
    EXPECT_STREQ(ds->techpack_version, "3.2");
    EXPECT_STREQ(ds->vendor, "Nok'ia");
    EXPECT_STREQ(ds->technology, "GSM");
    EXPECT_STREQ(ds->input_src_type, "LIF");
    EXPECT_STREQ(ds->event_channel_name, "EVT_CH");
    EXPECT_EQ(ds->alarm_channel_name, nullptr);
    EXPECT_EQ(ds->stats_size_a, 0);
    EXPECT_EQ(ds->orb_args, nullptr);

    /* Vendor and file description both carry the quote through their literals. */
    EXPECT_EQ(get_vendor_id(lc), 5);
    // The vendor id is offered as a number and as text; both forms have to agree. The technology
    // below is held in the same two forms.
    EXPECT_STREQ(get_vendor_id_str(lc), "5");
    EXPECT_STREQ(get_vendor_name(lc), "Nok'ia");
    ASSERT_NE(lc->technology, nullptr);
    EXPECT_EQ(lc->technology->tech_id, 11);
    EXPECT_STREQ(lc->technology->tech_id_text, "11");
    // The file type is looked up by a description made of vendor name, underscore and technology
    // name, as the messages expected in the test without a vendor show. Here both parts are
    // present and an id is found; 0 is the value when none is.
    EXPECT_EQ(lc->file_type_id, 42);

    ASSERT_NE(lc_get_loader_config_data(lc), nullptr);
    EXPECT_STREQ(lc->loader_config->dir_path, "/data/in/");
    EXPECT_NE(lc->data_avail, nullptr);

    /* The reload bookmark is the database time, kept as the database wrote it. */
    EXPECT_EQ(std::strlen(nv_.last_read_text), 19u) << nv_.last_read_text;
    // The bookmark is kept as text and as a number, and both have to be set by loading.
    EXPECT_NE(nv_.last_read, 0);
}

TEST_F(LcTest, RulesetsAndTheirMembership)
{
    lc_context *lc = init("Nok'ia BSS");
    ASSERT_NE(lc, nullptr) << logged();
    const ruleset_list *rs = lc_get_ruleset_data(lc);
    ASSERT_NE(rs, nullptr);
    ASSERT_EQ(rs->count, 2);
    // The log line gives the count first and then the ids, ascending and separated by commas. It
    // confirms which two rulesets were read, where the count alone would not.
    EXPECT_NE(logged().find("LC_RULESETS_LIST: 2 rulesets: 3,7"), std::string::npos) << logged();

    // 3 and 7 are the loaded ids. 5 lies between them, and 1 and 0 lie below, so a lookup that
    // stops at a neighbouring id instead of an equal one would fail here.
    const struct { int id; int member; } cases[] = {{3, 1}, {7, 1}, {5, 0}, {1, 0}, {0, 0}};
    for (int round = 0; round < 2; round++) /* asking does not change the list */
        for (const auto &c : cases)
            EXPECT_EQ(find_ruleset_id(rs, c.id), c.member) << c.id;
    // A missing list is treated as one without members: the answer is 0 and the pointer is not
    // followed.
    EXPECT_EQ(find_ruleset_id(nullptr, 3), 0);
}

// A missing vendor is not a reason to refuse the configuration: lc_init still returns a context,
// and the vendor getters report the gap when they are called.
TEST_F(LcTest, WithoutAUsableVendorTheConfigurationStillLoads)
{
    const struct {
        const char *name;
        bool has_tech;
        const char *description; /* of the file type INFO line */
    } cases[] = {
        {"novendor", true, "\"_GSM\""},      /* the datasource names no vendor */
        {"zerovendor", false, "\"Zero_LTE\""}, /* vendor id 0, unknown technology */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The mark is set before init so that the log text examined afterwards belongs to this
        // case and not to the previous one.
        mark();
        lc_context *lc = init(c.name);
        ASSERT_NE(lc, nullptr) << logged();
        EXPECT_EQ(lc->vendor, nullptr);
        EXPECT_EQ(lc->technology != nullptr, c.has_tech);
        // No file type matches, which leaves 0 and an INFO line instead of a failed load.
        EXPECT_EQ(lc->file_type_id, 0);
        // With no vendor name the description starts at the underscore, giving "_GSM". In the
        // zerovendor case the name still goes into the description, giving "Zero_LTE", although
        // lc->vendor ends up null. The double quotes are part of the logged text.
        EXPECT_NE(logged().find(std::string("LC_FILE_TYPE_ID: No file type id for the file description ") +
                                c.description),
                  std::string::npos)
            << logged();

        // A second mark leaves out what init wrote, since the exact count below must cover the
        // three getter calls alone.
        mark();
        EXPECT_EQ(get_vendor_id(lc), -1);
        EXPECT_EQ(get_vendor_name(lc), nullptr);
        EXPECT_EQ(get_vendor_id_str(lc), nullptr);
        std::string log = logged();
        size_t n = 0;
        // Each search resumes one character after the last hit, so the loop moves on and ends when
        // find returns npos.
        for (size_t p = log.find("LC_MSG_NO_VENDOR_DATA"); p != std::string::npos;
             p = log.find("LC_MSG_NO_VENDOR_DATA", p + 1))
            n++;
        // One message for each getter: the id getter answers -1, and the two text getters answer
        // nullptr. Callers have to check for these values before using the result.
        EXPECT_EQ(n, 3u) << log;
        EXPECT_NE(log.find("ERROR"), std::string::npos);
    }
}

TEST_F(LcTest, BlockIndexPairsPerformanceTablesWithTheirNcTable)
{
    lc_context *lc = init("Nok'ia BSS");
    ASSERT_NE(lc, nullptr) << logged();
    // The total is the sum of the four tables checked below: 7 columns in cell_perf, 4 in
    // cell_perf2, 4 in cell_nc and 3 in bts_nc.
    ASSERT_EQ(lc->loadmap->count, 18);

    /* CELL: cell_nc is reached through both performance tables, never on its own. */
    block_rec *b = lc_find_first_block(lc, "CELL");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->tabname, "cell_perf");
    EXPECT_EQ(b->type, 'S');
    // The letter after the colon is the stored coltype reduced to one character; RETR, for
    // example, becomes R. The same column name can carry different letters: nc_id is N in a
    // performance table and X in the NC table.
    EXPECT_EQ(columns_of(lc, b->first_col, b->ncols),
              "cell_key:R start_time:T end_time:E nc_id:N traffic:S drops:S only7:S");
    // nc_id_col is an index into the whole load map, not an offset within the block. nc_id is the
    // fourth column of cell_perf, so the index equals first_col + 3.
    ASSERT_GE(b->nc_id_col, 0);
    EXPECT_STREQ(lc->loadmap->cols[b->nc_id_col].colname, "nc_id");
    EXPECT_STREQ(lc->loadmap->cols[b->nc_id_col].tabname, "cell_perf");
    EXPECT_STREQ(b->nc_tabname, "cell_nc");
    EXPECT_EQ(columns_of(lc, b->nc_first_col, b->nc_ncols),
              "nc_id:X cell_key:R timestamp:T cell_label:X");
    // Saved because b is reassigned by the next step of the walk, and the second performance table
    // must point at this same cell_nc range.
    const int nc_first = b->nc_first_col;

    // The caller passes no position: the walk continues from where lc_find_first_block left it.
    // The first call therefore has to come before this one, with the same block name.
    b = lc_find_next_block(lc, "CELL");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->tabname, "cell_perf2"); /* stored upper case, related upper case */
    EXPECT_EQ(b->type, 'S');
    EXPECT_EQ(columns_of(lc, b->first_col, b->ncols),
              "cell_key:R start_time:T nc_id:N quote_col:S");
    EXPECT_STREQ(b->nc_tabname, "cell_nc");
    EXPECT_EQ(b->nc_first_col, nc_first);
    // nullptr marks the end of the walk. cell_nc does not appear as a third block because its
    // columns are reached through nc_first_col and nc_ncols.
    EXPECT_EQ(lc_find_next_block(lc, "CELL"), nullptr);

    /* BTS: an NC table without a partner has its own entry. */
    b = lc_find_first_block(lc, "BTS");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->tabname, "bts_nc");
    EXPECT_EQ(b->type, 'N');
    EXPECT_EQ(columns_of(lc, b->first_col, b->ncols), "nc_id:X bts_key:R timestamp:T");
    EXPECT_STREQ(b->nc_tabname, "");
    // -1 stands for no NC range, since 0 would be a valid load map index. Code that follows
    // nc_first_col has to test for it first.
    EXPECT_EQ(b->nc_first_col, -1);
    EXPECT_EQ(b->nc_ncols, 0);
    EXPECT_EQ(lc_find_next_block(lc, "BTS"), nullptr);

    /* Names are looked up as stored: upper case. */
    EXPECT_EQ(lc_find_first_block(lc, "cell"), nullptr);
    EXPECT_EQ(lc_find_block(lc, "X"), nullptr);
    ASSERT_NE(lc_find_block(lc, "CELL"), nullptr);
    // For a block with several tables, lc_find_block answers with the same table that a walk
    // starts from.
    EXPECT_STREQ(lc_find_block(lc, "CELL")->tabname, "cell_perf");
}

TEST_F(LcTest, NextBlockWithoutAWalkIsAnError)
{
    lc_context *lc = init("Nok'ia BSS");
    ASSERT_NE(lc, nullptr) << logged();
    mark();
    // No lc_find_first_block call has been made on this context. nullptr is also the normal end of
    // a walk, so the return value cannot tell the two apart and the log is checked as well.
    EXPECT_EQ(lc_find_next_block(lc, "CELL"), nullptr);
    EXPECT_NE(logged().find("LC_MSG_BLOCK_METADATA_ERROR"), std::string::npos) << logged();
}

TEST_F(LcTest, ColumnTextsAreKeptAsWritten)
{
    lc_context *lc = init("Nok'ia BSS");
    ASSERT_NE(lc, nullptr) << logged();

    // Expressions, defaults and rules are compared as raw text: loading must not evaluate, trim or
    // rewrite them.
    const loadmap_col *traffic = find_col(lc, "cell_perf", "traffic");
    ASSERT_NE(traffic, nullptr);
    EXPECT_STREQ(traffic->blockname, "CELL");
    EXPECT_STREQ(traffic->expression, "TCH_TRAFFIC * 2");
    EXPECT_STREQ(traffic->default_expression, "0");
    EXPECT_STREQ(traffic->validation_rule, "@VALUE >= 0 AND @VALUE < 1e6");
    EXPECT_EQ(traffic->update_flag, 1);
    EXPECT_STREQ(traffic->update_mode, "add");
    EXPECT_STREQ(traffic->colalias, "traffic_a");
    EXPECT_EQ(traffic->customised_flag, 'Y');
    EXPECT_EQ(traffic->active, '1');

    const loadmap_col *label = find_col(lc, "cell_nc", "cell_label");
    ASSERT_NE(label, nullptr);
    // The single quotes belong to the stored default and mark a string literal inside the
    // expression language, so they must not be stripped.
    EXPECT_STREQ(label->default_expression, "'unknown'");
    EXPECT_STREQ(label->validation_rule, "LEN(@VALUE) < 64");

    const loadmap_col *quoted = find_col(lc, "cell_perf2", "quote_col");
    ASSERT_NE(quoted, nullptr);
    // The doubled quote stays doubled. Reducing it to one would change the expression, because
    // 'a''b' is a single literal containing a quote.
    EXPECT_STREQ(quoted->expression, "IF(X = 'a''b', 1, 0)");

    /* Unset columns take their defaults; no constructor is read. */
    const loadmap_col *key = find_col(lc, "cell_perf", "cell_key");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->update_flag, 0);
    EXPECT_STREQ(key->update_mode, "setvalue");
    EXPECT_EQ(key->customised_flag, 'N');
    EXPECT_EQ(key->default_expression, nullptr);
    EXPECT_EQ(key->validation_rule, nullptr);
    EXPECT_EQ(key->constructor, nullptr);
    // Without a constructor there is nothing to derive, so the letters are an empty string and not
    // a null pointer.
    EXPECT_STREQ(key->counter_letters, "");

    /* The lowest ruleset of this datasource wins; another datasource's lower one does not. */
    const loadmap_col *drops = find_col(lc, "cell_perf", "drops");
    ASSERT_NE(drops, nullptr);
    // The ruleset ids of this datasource are 3 and 7, so the row of ruleset 3 supplies the
    // expression.
    EXPECT_STREQ(drops->expression, "DROPS_R3");
    EXPECT_NE(find_col(lc, "cell_perf", "only7"), nullptr);
    EXPECT_EQ(find_col(lc, "cell_perf", "inactive_col"), nullptr);
}

TEST_F(LcTest, LoadModesNameColumnsAndBothDropANullColname)
{
    // Mode 1 names columns by colname and mode 2 by colalias, so traffic becomes traffic_a. Order
    // and type letters are the same in both modes, and nc_id keeps its name.
    const struct {
        int mode;
        const char *perf_columns;
    } cases[] = {
        {1, "cell_key:R start_time:T end_time:E nc_id:N traffic:S drops:S only7:S"},
        {2, "cellkey_a:R start_a:T end_a:E nc_id:N traffic_a:S drops_a:S only7_a:S"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        lc_context *lc = init("Nok'ia BSS", "1.0", c.mode);
        ASSERT_NE(lc, nullptr) << logged();
        block_rec *b = lc_find_first_block(lc, "CELL");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(columns_of(lc, b->first_col, b->ncols), c.perf_columns);
        /*
         * The row with a NULL colname (alias ghost_a) never arrives: the
         * statement's ruleset subquery compares colname, which NULL fails.
         */
        EXPECT_EQ(lc->loadmap->count, 18);
        // The aliases are scanned in both modes. In mode 2 the row would have a usable name, so
        // its absence there shows that the missing colname alone keeps it out.
        for (int i = 0; i < lc->loadmap->count; i++)
            EXPECT_STRNE(lc->loadmap->cols[i].colalias, "ghost_a");
    }
}

TEST_F(LcTest, RelationsHoldEveryRowAndAnswerAccessKeys)
{
    lc_context *lc = init("Nok'ia BSS");
    ASSERT_NE(lc, nullptr) << logged();
    const relation_list *rel = lc->relations;
    ASSERT_EQ(rel->count, 4);
    EXPECT_STREQ(rel->rows[0].nc_tabname, "cell_sec"); /* NULL masters sort last */
    EXPECT_STREQ(rel->rows[0].master_tabname, "cell_nc");
    EXPECT_EQ(rel->rows[3].master_tabname, nullptr);
    // The order of the sources is not asserted, so they are collected in a set. Four rows give
    // three distinct values, which means one value occurs twice.
    std::set<std::string> sources;
    for (int i = 0; i < rel->count; i++)
        sources.insert(text_or_null(rel->rows[i].source_tabname));
    EXPECT_EQ(sources, (std::set<std::string>{"cell_perf", "cell_perf2", "<none>"}));

    // The result is 1 for an NC table that is not secondary, 2 for a secondary one such as
    // cell_sec, whose master is cell_nc, and 0 for an unknown table. The access key comes back
    // through the third argument.
    const struct {
        const char *table;
        int result;
        const char *key;
    } cases[] = {
        {"cell_nc", 1, "cell_key"},
        {"bts_nc", 1, "bts_key"},
        {"cell_sec", 2, "sec_key"},
        {"CELL_NC", 0, ""}, /* names are stored lower case */
        {"nope", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.table);
        // A fresh, empty buffer for each case keeps the key of an earlier hit from showing up in a
        // later miss.
        char key[129] = "";
        mark();
        EXPECT_EQ(lc_get_nctab_info(c.table, lc, key), c.result);
        EXPECT_STREQ(key, c.key);
        if (c.result == 0) {
            EXPECT_NE(logged().find("LC_MSG_HASHTABLE_SEARCH_FAILED"), std::string::npos);
        }
    }
}

TEST_F(LcTest, EventKeysInObjectNameOrder)
{
    lc_context *lc = init("Nok'ia BSS");
    ASSERT_NE(lc, nullptr) << logged();
    const event_key_list *keys = lc->event_keys;
    ASSERT_NE(keys, nullptr);
    ASSERT_EQ(keys->count, 3);
    EXPECT_EQ(keys->datasource_id, 1);
    EXPECT_STREQ(keys->keys[0].object_name, "BTS");
    EXPECT_STREQ(keys->keys[1].object_name, "CELL");
    EXPECT_STREQ(keys->keys[2].object_name, "CELL");

    // The lookup returns a range into the key array, not the keys themselves: first 1 and count 2
    // mean keys[1] and keys[2]. This works because the array is ordered by object name, so the
    // keys of one object stand together.
    const block_key_rec *cell = lc_find_event_keys(lc, "CELL");
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->first, 1);
    EXPECT_EQ(cell->count, 2);
    // Only the object name order is relied on. The two events within CELL may come in either
    // order, hence the set.
    std::set<std::string> names;
    for (int i = cell->first; i < cell->first + cell->count; i++)
        names.insert(keys->keys[i].event_name);
    EXPECT_EQ(names, (std::set<std::string>{"CellLoaded", "BscLoaded"}));
    const block_key_rec *bts = lc_find_event_keys(lc, "BTS");
    ASSERT_NE(bts, nullptr);
    EXPECT_EQ(bts->first, 0);
    EXPECT_EQ(bts->count, 1);
    EXPECT_STREQ(keys->keys[0].event_key, "BTS_NAME");
    EXPECT_STREQ(keys->keys[0].event_domain_name, "Radio");

    for (const char *missing : {"ZZZ", "cell"}) { /* another datasource's; not upper case */
        mark();
        EXPECT_EQ(lc_find_event_keys(lc, missing), nullptr) << missing;
        EXPECT_NE(logged().find("GEN_MSG_HASHTABLE_SEARCH_FAILED"), std::string::npos);
    }
}

TEST_F(LcTest, EventKeysOnlyWithAChannelAndNeverHalfRead)
{
    /* No event channel: no keys read at all. */
    lc_context *lc = init("Nok");
    ASSERT_NE(lc, nullptr) << logged();
    EXPECT_EQ(lc->event_keys, nullptr);
    EXPECT_EQ(lc->block_keys, nullptr);
    mark();
    // With no key list loaded, the lookup reports invalid arguments. This is a different message
    // from the one for a name that is missing from a loaded list.
    EXPECT_EQ(lc_find_event_keys(lc, "ZZZ"), nullptr);
    EXPECT_NE(logged().find("GEN_MSG_INVALID_FUNC_ARGS"), std::string::npos);

    /* One key without a domain: the loader starts without any event keys. */
    change({"UPDATE lc_event_keys SET event_domain_name = '' WHERE event_name = 'BscLoaded'",
            "UPDATE lc_event_keys SET event_domain_name = 'Radio' WHERE event_name = 'BscLoaded'"});
    mark();
    lc = init("Nok'ia BSS");
    ASSERT_NE(lc, nullptr) << logged();
    // The other keys are complete, yet they are dropped too: one bad row discards the whole list
    // together with its index, so a lookup never works on part of the keys.
    EXPECT_EQ(lc->event_keys, nullptr);
    EXPECT_EQ(lc->block_keys, nullptr);
    std::string log = logged();
    EXPECT_NE(log.find("GEN_MSG_NULL_VALUE_FOUND: Empty or NULL value in column event_domain_name"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("WARNING"), std::string::npos);
    EXPECT_NE(log.find("LC_MSG_LOAD_EVENTS_FAILED"), std::string::npos);
    // The rest of the configuration stays usable. This failure is logged as a warning, unlike the
    // cases below, where lc_init returns nullptr.
    EXPECT_NE(lc->loadmap, nullptr);
}

/* Configurations that lc_init must refuse whole, each with the keys it logs. */
TEST_F(LcTest, RefusedConfigurations)
{
    // 1099511627776 is 2^40, too large for a 32-bit integer, so the case using this row first
    // widens update_flag to bigint. Its revert deletes the row before narrowing the column, since
    // the value would not fit the smaller type.
    const char *big_loadmap_row =
        "INSERT INTO lc_loadmap (ruleset_id, blockname, tabname, colname, coltype, colorder, "
        "update_flag, expression, colalias, active) VALUES (7, 'zzz', 'z_tab', 'k', 'RETR', 1, "
        "1099511627776, 'K', 'k_a', '1')";
    const struct {
        const char *what;
        const char *name;
        // An apply statement and the revert that undoes it. Two empty strings mean the stored
        // fixture data already gives the refusal, and both steps are skipped.
        lct::Change change;
        std::vector<const char *> keys;
        // Cases that leave the version out use "1.0". Only the first case sets another one, to
        // make the datasource lookup fail.
        const char *version = "1.0";
    } cases[] = {
        {"unknown datasource version", "Nok'ia BSS", {"", ""},
         {"LC_MSG_NO_DATA_FOUND", "LC_MSG_LOAD_DATASOURCE_FAILED"}, "9.9"},
        {"no rulesets", "norules", {"", ""}, {"LC_MSG_LOAD_RULESET_FAILED"}},
        {"no loader settings", "nosettings", {"", ""}, {"LC_MSG_LOAD_MAP_CONFIG_FAILED"}},
        {"no load map", "nomap", {"", ""}, {"LC_MSG_NO_DATA_FOUND", "LC_MSG_LOAD_LOADMAP_FAILED"}},
        {"no relations", "Nok'ia BSS",
         {"CREATE TABLE rel_saved AS SELECT * FROM lc_relations; DELETE FROM lc_relations",
          "INSERT INTO lc_relations SELECT * FROM rel_saved; DROP TABLE rel_saved"},
         {"LC_MSG_NO_DATA_FOUND", "LC_MSG_LOAD_RELATIONS_FAILED"}},
        {"lower-case column type", "Nok'ia BSS",
         {"UPDATE lc_loadmap SET coltype = 'retr' WHERE colname = 'bts_key'",
          "UPDATE lc_loadmap SET coltype = 'RETR' WHERE colname = 'bts_key'"},
         {"LC_MSG_INVALID_COLTYPE", "LC_MSG_LOAD_LOADMAP_FAILED"}},
        {"missing expression", "Nok'ia BSS",
         {"UPDATE lc_loadmap SET expression = NULL WHERE colname = 'bts_key'",
          "UPDATE lc_loadmap SET expression = 'BTS_NAME' WHERE colname = 'bts_key'"},
         {"LC_MSG_NULL_VALUE_FOUND: Empty or NULL value in column expression",
          "LC_MSG_LOAD_LOADMAP_FAILED"}},
        {"secondary NC table as a target", "Nok'ia BSS",
         {"INSERT INTO lc_loadmap (ruleset_id, blockname, tabname, colname, coltype, colorder, "
          "expression, colalias, active) VALUES (3, 'cell', 'cell_sec', 'sec_key', 'RETR', 1, "
          "'K', 'sec_a', '1')",
          "DELETE FROM lc_loadmap WHERE tabname = 'cell_sec'"},
         {"LC_MSG_SEC_NC_TAB_ERROR", "LC_MSG_LOAD_LOADMAP_FAILED"}},
        {"table name not an identifier", "Nok'ia BSS",
         {"UPDATE lc_loadmap SET tabname = 'bts_nc x' WHERE tabname = 'bts_nc'",
          "UPDATE lc_loadmap SET tabname = 'bts_nc' WHERE tabname = 'bts_nc x'"},
         {"LC_MSG_INVALID_IDENTIFIER: The tabname value \"bts_nc x\"", "LC_MSG_LOAD_LOADMAP_FAILED"}},
        {"column name not an identifier", "Nok'ia BSS",
         {"UPDATE lc_loadmap SET colname = 'bts_key\"--' WHERE colname = 'bts_key'",
          "UPDATE lc_loadmap SET colname = 'bts_key' WHERE colname = 'bts_key\"--'"},
         {"LC_MSG_INVALID_IDENTIFIER: The colname value \"bts_key\"--\"",
          "LC_MSG_LOAD_LOADMAP_FAILED"}},
        {"access key not an identifier", "Nok'ia BSS",
         {"UPDATE lc_relations SET access_key = 'bts_key) OR (1=1' WHERE nc_tabname = 'bts_nc'",
          "UPDATE lc_relations SET access_key = 'bts_key' WHERE nc_tabname = 'bts_nc'"},
         {"LC_MSG_INVALID_IDENTIFIER: The access_key value \"bts_key) OR (1=1\"",
          "LC_MSG_LOAD_RELATIONS_FAILED"}},
        {"load map read only part-way", "Nok'ia BSS",
         {std::string("ALTER TABLE lc_loadmap ALTER COLUMN update_flag TYPE bigint; ") +
              big_loadmap_row,
          "DELETE FROM lc_loadmap WHERE blockname = 'zzz'; "
          "ALTER TABLE lc_loadmap ALTER COLUMN update_flag TYPE smallint"},
         {"LC_MSG_LOADMAP_RETRIEVAL_FAILURE", "LC_MSG_LOAD_LOADMAP_FAILED"}},
        {"rulesets read only part-way", "Nok'ia BSS",
         {"ALTER TABLE lc_ruleset ALTER COLUMN ruleset_id TYPE bigint; "
          "INSERT INTO lc_ruleset VALUES (1099511627776, 1, 'big')",
          "DELETE FROM lc_ruleset WHERE ruleset_id = 1099511627776; "
          "ALTER TABLE lc_ruleset ALTER COLUMN ruleset_id TYPE integer"},
         {"LC_MSG_RETRIEVAL_FAILURE", "LC_MSG_LOAD_RULESET_FAILED"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.change.apply.empty()) {
            // exec answers with an empty string on success. A failed change ends the test here,
            // because the case would otherwise run against unaltered data.
            ASSERT_EQ(db().exec(c.change.apply), "");
        }
        mark();
        lc_context *lc = init(c.name, c.version);
        // The log is copied before the revert runs, so the text searched below ends with what init
        // wrote.
        std::string log = logged();
        if (!c.change.revert.empty()) {
            // A revert that fails has to stop the whole test: the remaining cases share this
            // database and would be refused for the wrong reason.
            ASSERT_EQ(db().exec(c.change.revert), "");
        }
        EXPECT_EQ(lc, nullptr);
        // Where two keys are listed, one names the cause and the other the loading stage that gave
        // up. Both must be logged.
        for (const char *key : c.keys)
            EXPECT_NE(log.find(key), std::string::npos) << key << "\n" << log;
    }
    /* Every change undone: the fixture loads again. */
    EXPECT_NE(init("Nok'ia BSS"), nullptr) << logged();
}

// These name tests use plain TEST, as the functions work on their arguments alone and need neither
// a context nor a database.
TEST(LcNames, PlainIdentifiers)
{
    // The first character must be a letter; digits, underscore, $ and # are accepted only after
    // it, as in A$#_9. Spaces, quotes, semicolons, bytes outside ASCII and the empty string are
    // refused.
    const struct { const char *text; int plain; } cases[] = {
        {"cell_perf", 1}, {"A$#_9", 1}, {"x", 1},   {"9lives", 0}, {"_x", 0},
        {"a b", 0},       {"a;b", 0},   {"a\"b", 0}, {"", 0},      {"caf\xc3\xa9", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lc_is_plain_identifier(c.text), c.plain) << c.text;
    // A null name is answered with 0 like any other unusable name, so callers need no check of
    // their own.
    EXPECT_EQ(lc_is_plain_identifier(nullptr), 0);
}

TEST(LcNames, CounterLetters)
{
    // The type letter comes first, followed by one letter for each qualifier in the order written:
    // int32 with "accumulation, pegged" gives i, A, P, and the space after the comma is skipped.
    // In the double case the d and four qualifiers fill the five places, so erlang is left out.
    const struct { const char *constructor; const char *letters; } cases[] = {
        {"new_counter(\"int32\",\"accumulation, pegged\")", "iAP"},
        {"new_counter(\"int8\",\"erlang\")", "lE"}, /* int8 is tried before int */
        {"new_counter(\"double\",\"segmented,intensity,accumulation,pegged,erlang\")", "dSIAP"},
        {"new_counter(\"float\",\"accumulation\")", "A"}, /* no type letter */
        {"new_counter(\"int\",\"bogus, accumulation\")", "i"}, /* the first unknown word ends */
        {"counter(\"int\",\"accumulation\")", ""},
        {nullptr, ""},
    };
    for (const auto &c : cases) {
        // Six bytes hold the longest result, dSIAP, and its terminator. The z filling makes sure
        // that an expected empty string was really written by the call and was not there before.
        char letters[6] = "zzzzz";
        lc_derive_counter_letters(c.constructor, letters);
        // The constructor is null in the last case, and streaming a null char pointer is not
        // allowed, so the failure message substitutes a text.
        EXPECT_STREQ(letters, c.letters) << (c.constructor ? c.constructor : "(none)");
    }
}

} // namespace
