/*
 * The message catalogue: an eh_table from message key to text, read from the
 * installation's catalogue file. Lines are "KEY text"; reading stops at the
 * first line that is not of that form, and a duplicate key or an empty text
 * refuses the whole file, since either means the file is not what the
 * installation meant to ship.
 */
#include "log.h"
#include "zef_string.h"

#include "eh_table.h"
#include "zef_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

/* The log tag of every message of the utility module. */
const char *const MOD = "LOG";

namespace {

const size_t MAX_KEY = 49;
const size_t MAX_TEXT = 3999;
/* A line longer than this cannot hold a valid key and text: reading stops there. */
const size_t MAX_LINE = MAX_KEY + 1 + MAX_TEXT;
const char ASSERT_KEY[] = "LOG_MSG_ASSERT_FAILED";

/* Set while an unknown key is being reported, so the report cannot recurse. */
bool reporting_unknown_key = false;

/*
 * Reads one line into line without its newline (a last line may have none);
 * false at end of file or on a read error. Reading is bounded: a line longer
 * than MAX_LINE is cut there and marked too long.
 */
bool read_line(FILE *f, std::string *line, bool *too_long)
{
    line->clear();
    *too_long = false;
    int c = EOF;
    while ((c = getc(f)) != EOF && c != '\n') {
        if (line->size() == MAX_LINE) {
            *too_long = true;
            break;
        }
        line->push_back(static_cast<char>(c));
    }
    if (ferror(f))
        return false;
    return c != EOF || !line->empty();
}

void free_catalogue(eh_table *t) { eh_free(t, EH_FREE_DATA); }

} // namespace

eh_table *zef_catopen(const char *file_name, const char *directory)
{
    std::string path = std::string(directory ? directory : "") + (file_name ? file_name : "");
    FILE *f = nullptr;
    if (zef_file_exists(path.c_str()))
        f = fopen(path.c_str(), "re");
    if (!f) {
        LOG_MSG(LOG_ERROR, MOD, "LOG_MSG_INVALD_CAT_PATH", log_quote(path.c_str()));
        return nullptr;
    }
    eh_table *t = eh_create(1000);
    if (!t) {
        fclose(f);
        LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
        return nullptr;
    }

    std::string line;
    int line_no = 0;
    bool too_long = false;
    while (read_line(f, &line, &too_long)) {
        ++line_no;
        size_t blank = line.find(' ');
        if (too_long || blank == std::string::npos || blank > MAX_KEY || line.size() - blank - 1 > MAX_TEXT) {
            LOG_MSG(LOG_WARNING, MOD, "LOG_MSG_CAT_STOPPED", log_quote(path.c_str()), line_no);
            break;
        }
        std::string key = line.substr(0, blank);
        std::string text = line.substr(blank + 1);
        if (text.empty()) {
            LOG_MSG(LOG_ERROR, MOD, "LOG_MSG_CAT_EMPTY_TEXT", log_quote(path.c_str()), line_no);
            free_catalogue(t);
            t = nullptr;
            break;
        }
        char *copy = zef_strdup(text);
        if (!copy || !eh_enter(t, key.data(), static_cast<int32_t>(key.size()), copy, EH_UNIQUE)) {
            if (copy)
                LOG_MSG(LOG_ERROR, MOD, "LOG_MSG_CAT_DUPLICATE_KEY", log_quote(path.c_str()),
                        line_no, log_quote(key.c_str()));
            else
                LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
            free(copy);
            free_catalogue(t);
            t = nullptr;
            break;
        }
    }
    fclose(f);
    return t;
}

const char *zef_catgets(eh_table *catalogue, const char *key)
{
    if (!catalogue || !key)
        return nullptr;
    const char *text =
        static_cast<const char *>(eh_find(catalogue, key, static_cast<int32_t>(strlen(key))));
    if (text)
        return text;
    /* The report looks up its own key: cut it short when that key is missing too. */
    if (!reporting_unknown_key && strcmp(key, ASSERT_KEY) != 0) {
        reporting_unknown_key = true;
        LOG_MSG(LOG_FATAL, MOD, "LOG_MSG_ASSERT_FAILED");
        reporting_unknown_key = false;
    }
    return nullptr;
}

int zef_catclose(eh_table *catalogue)
{
    if (!catalogue)
        return 0;
    free_catalogue(catalogue);
    return 1;
}
