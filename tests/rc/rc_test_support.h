/*
 * Shared pieces of the record-cache suites: rows from the pool with a key,
 * a table and an input file, and the environment set and restored per test.
 */
#ifndef OX_TESTS_RC_TEST_SUPPORT_H
#define OX_TESTS_RC_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "row_object.h"

namespace rct {

/* Environment variables set for one test and put back afterwards. */
class EnvGuard {
public:
    void set(const std::string &name, const char *value)
    {
        if (!saved_.count(name)) {
            const char *old = std::getenv(name.c_str());
            saved_[name] = old ? std::make_pair(true, std::string(old)) : std::make_pair(false, std::string());
        }
        if (value)
            setenv(name.c_str(), value, 1);
        else
            unsetenv(name.c_str());
    }
    ~EnvGuard()
    {
        for (const auto &kv : saved_)
            if (kv.second.first)
                setenv(kv.first.c_str(), kv.second.second.c_str(), 1);
            else
                unsetenv(kv.first.c_str());
    }

private:
    std::map<std::string, std::pair<bool, std::string>> saved_;
};

/* A row of the pool: table, key text, input file, and single-value columns. */
inline row_object *pool_row(const char *table, const char *key, const char *file,
                            std::initializer_list<std::pair<const char *, const char *>> cols = {})
{
    mbm_block *b = mbm_get_block(row_objects);
    row_object *row = static_cast<row_object *>(b->obj);
    row->pool_block = b;
    row->row_type = 'S';
    em_addstr(&row->table_name, table);
    em_addstr(&row->row_key, key);
    row_add_input_file(row, file);
    for (const auto &c : cols) {
        data_col *col = col_get_column(c.first, 1, 'S', nullptr, nullptr, "setvalue");
        col_add_data(col, nullptr, nullptr, strdup(c.second));
        row_enter_column_name(row, col);
    }
    return row;
}

inline std::string value_of(row_object *row, const char *col)
{
    data_col *c = row_find_column(row, col);
    int cursor = 0;
    const char *v = c ? col_get_first_value(c, &cursor) : nullptr;
    return v ? v : "<none>";
}

}  // namespace rct

#endif
