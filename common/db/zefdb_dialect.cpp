/*
 * The dialect adapter: statement texts written for an Oracle server, turned
 * into what the PostgreSQL server runs. A small scanner walks the text, copies
 * string literals, quoted identifiers and comments unchanged, and applies the
 * few rules of zefdb_dialect.h to the words and numbers in between.
 */
#include "zefdb_dialect.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

/*
 * What an ALTER SESSION becomes: the statements of the configuration set
 * date and number formats of the original server's session, which the
 * server here neither has nor needs (dates travel as ISO text, the session
 * zone is pinned at connect), so they run as a statement that does nothing.
 */
const char *const SESSION_NO_OP = "SELECT 1 WHERE false";

bool is_ident_start(char c)
{
    return isalpha((unsigned char)c) || c == '_';
}

bool is_ident_char(char c)
{
    return isalnum((unsigned char)c) || c == '_' || c == '$' || c == '#';
}

bool equals_nocase(const std::string &a, const char *b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

bool ends_with_nocase(const std::string &a, const char *suffix)
{
    size_t n = strlen(suffix);
    return a.size() > n && strcasecmp(a.c_str() + a.size() - n, suffix) == 0;
}

size_t skip_blanks(const char *s, size_t i)
{
    while (s[i] && isspace((unsigned char)s[i]))
        i++;
    return i;
}

/* End of an escape-string literal E'...' whose quote is at i: a backslash escapes the next byte. */
size_t skip_escape_literal(const char *s, size_t i)
{
    size_t j = i + 1;
    while (s[j]) {
        if (s[j] == '\\' && s[j + 1]) {
            j += 2;
            continue;
        }
        if (s[j] == '\'') {
            if (s[j + 1] == '\'') {
                j += 2;
                continue;
            }
            return j + 1;
        }
        j++;
    }
    return j;
}

/* Length of a dollar-quote tag ($$ or $name$) at i, or 0 ($1 is a parameter, not a tag). */
size_t dollar_tag(const char *s, size_t i)
{
    if (s[i] != '$')
        return 0;
    size_t j = i + 1;
    if (s[j] != '$' && !is_ident_start(s[j]))
        return 0;
    while (isalnum((unsigned char)s[j]) || s[j] == '_')
        j++;
    return s[j] == '$' ? j + 1 - i : 0;
}

/* End of the literal, quoted identifier or comment starting at i; i when none starts there. */
size_t skip_opaque(const char *s, size_t i)
{
    char c = s[i];
    if ((c == 'E' || c == 'e') && s[i + 1] == '\'' && (i == 0 || !is_ident_char(s[i - 1])))
        return skip_escape_literal(s, i + 1);
    if (size_t tag = dollar_tag(s, i)) {
        if (i > 0 && is_ident_char(s[i - 1]))
            return i; /* a '$' inside a word */
        const char *end = strstr(s + i + tag, std::string(s + i, tag).c_str());
        return end ? (size_t)(end - s) + tag : strlen(s);
    }
    if (c == '\'' || c == '"') {
        size_t j = i + 1;
        while (s[j]) {
            if (s[j] == c) {
                if (s[j + 1] == c) { /* doubled quote inside */
                    j += 2;
                    continue;
                }
                return j + 1;
            }
            j++;
        }
        return j;
    }
    if (c == '-' && s[i + 1] == '-') {
        size_t j = i + 2;
        while (s[j] && s[j] != '\n')
            j++;
        return j;
    }
    if (c == '/' && s[i + 1] == '*') {
        const char *end = strstr(s + i + 2, "*/");
        return end ? (size_t)(end - s) + 2 : strlen(s);
    }
    return i;
}

/* Length of an integer literal at i (digits not continued by '.', an exponent or a word), or 0. */
size_t integer_literal(const char *s, size_t i)
{
    size_t j = i;
    while (isdigit((unsigned char)s[j]))
        j++;
    if (j == i || s[j] == '.' || is_ident_char(s[j]))
        return 0;
    return j - i;
}

/* The last character before i that is not a blank, or 0. */
char previous_significant(const std::string &out)
{
    for (size_t k = out.size(); k > 0; k--) {
        if (!isspace((unsigned char)out[k - 1]))
            return out[k - 1];
    }
    return 0;
}

} // namespace

bool zefdb_is_query(const char *sql)
{
    return sql && strncasecmp(sql, "select", 6) == 0;
}

namespace {

/* "ALTER SESSION ..." (any case, any blanks): session settings of the original dialect. */
bool is_alter_session(const char *sql)
{
    size_t i = skip_blanks(sql, 0);
    if (strncasecmp(sql + i, "alter", 5) != 0 || !isspace((unsigned char)sql[i + 5]))
        return false;
    i = skip_blanks(sql, i + 5);
    return strncasecmp(sql + i, "session", 7) == 0 && !is_ident_char(sql[i + 7]);
}


/*
 * Items of a parenthesised list starting at s[i] == '(' up to its closing
 * parenthesis, split at the commas outside literals and inner parentheses;
 * the end after ')' in *end. False when the list does not close.
 */
bool split_paren_list(const char *s, size_t i, std::vector<std::string> *items, size_t *end)
{
    size_t depth = 0, start = i + 1, j = i;
    while (s[j]) {
        size_t skip = skip_opaque(s, j);
        if (skip != j) {
            j = skip;
            continue;
        }
        if (s[j] == '(') {
            depth++;
        } else if (s[j] == ')') {
            if (--depth == 0) {
                items->emplace_back(s + start, j - start);
                *end = j + 1;
                return true;
            }
        } else if (s[j] == ',' && depth == 1) {
            items->emplace_back(s + start, j - start);
            start = j + 1;
        }
        j++;
    }
    return false;
}

std::string trimmed(const std::string &t)
{
    size_t a = t.find_first_not_of(" \t\r\n"), b = t.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
}

bool starts_with_word(const std::string &t, const char *word)
{
    size_t n = strlen(word);
    return t.size() > n && strncasecmp(t.c_str(), word, n) == 0 && !is_ident_char(t[n]);
}

/*
 * The items of a parenthesised "SELECT v1, v2 FROM DUAL", split at their
 * commas: the select list alone, each item trimmed. False, items untouched,
 * for any other query.
 */
bool strip_select_from_dual(std::vector<std::string> *items)
{
    std::string first = trimmed(items->front());
    if (!starts_with_word(first, "select"))
        return false;
    const std::string &last = items->size() == 1 ? first : items->back();
    size_t from = std::string::npos;
    for (size_t p = last.size(); p-- > 0;) {
        if ((p == 0 || !is_ident_char(last[p - 1])) && strncasecmp(last.c_str() + p, "from", 4) == 0 &&
            !is_ident_char(last[p + 4])) {
            from = p;
            break;
        }
    }
    if (from == std::string::npos || !equals_nocase(trimmed(last.substr(from + 4)), "dual"))
        return false;
    std::string tail = trimmed(last.substr(0, from));
    items->back() = tail;
    items->front() = trimmed((items->size() == 1 ? tail : first).substr(6));
    return true;
}

/*
 * "SET (c1, c2) = (SELECT v1, v2 FROM DUAL)" after the word SET at i: the
 * assignments "c1 = v1, c2 = v2", whose literals the server coerces to each
 * column's type (a row from a subquery keeps text literals as text, which a
 * numeric column refuses). False, nothing consumed, for any other shape.
 */
bool rewrite_row_assignment(const char *s, size_t i, std::string *out, size_t *end)
{
    size_t k = skip_blanks(s, i);
    if (s[k] != '(')
        return false;
    std::vector<std::string> cols, vals;
    size_t after_cols = 0, after_vals = 0;
    if (!split_paren_list(s, k, &cols, &after_cols))
        return false;
    size_t eq = skip_blanks(s, after_cols);
    if (s[eq] != '=')
        return false;
    size_t open = skip_blanks(s, eq + 1);
    if (s[open] != '(' || !split_paren_list(s, open, &vals, &after_vals) || vals.empty())
        return false;
    if (!strip_select_from_dual(&vals))
        return false;
    if (cols.size() != vals.size())
        return false;
    std::string text = " ";
    for (size_t n = 0; n < cols.size(); n++) {
        if (n > 0)
            text += ", ";
        text += trimmed(cols[n]) + " = " + zefdb_adapt_sql(vals[n].c_str());
    }
    *out += text;
    *end = after_vals;
    return true;
}

/* A whole text literal: '...' or E'...' and nothing else. */
bool is_text_literal(const std::string &t)
{
    if (t.empty())
        return false;
    size_t start = (t[0] == 'E' || t[0] == 'e') ? 1 : 0;
    return t.size() > start && t[start] == '\'' && skip_opaque(t.c_str(), 0) == t.size();
}

/*
 * "MERGE INTO t d USING (SELECT 'v1' a1, ..., expr an FROM DUAL) s ON ...":
 * every reference s.a of a column whose value is a text literal gets the
 * literal itself, so that the server coerces it to the target column's type
 * (a subquery's text literal stays text, which a numeric column refuses, and
 * the original server converted it). The source keeps its columns, so the ON
 * clause and other references still find them. The text unchanged for any
 * other shape.
 */
bool is_merge(const char *sql)
{
    size_t i = skip_blanks(sql, 0);
    return strncasecmp(sql + i, "merge", 5) == 0 && !is_ident_char(sql[i + 5]);
}

std::string inline_merge_literals(const char *sql)
{
    if (!is_merge(sql))
        return sql;
    size_t i = skip_blanks(sql, 0);
    /* the word USING outside literals, then its parenthesised source */
    size_t j = i + 5, open = 0;
    while (sql[j] && open == 0) {
        size_t skip = skip_opaque(sql, j);
        if (skip != j) {
            j = skip;
            continue;
        }
        if (strncasecmp(sql + j, "using", 5) == 0 && !is_ident_char(sql[j + 5]) && !is_ident_char(sql[j - 1]))
            open = skip_blanks(sql, j + 5);
        else
            j++;
    }
    std::vector<std::string> items;
    size_t after = 0;
    if (open == 0 || sql[open] != '(' || !split_paren_list(sql, open, &items, &after) || items.empty())
        return sql;
    if (!strip_select_from_dual(&items))
        return sql;
    /* each item "<literal> <alias>": the alias is the item's last word */
    std::vector<std::pair<std::string, std::string>> literals;
    for (const std::string &raw : items) {
        std::string item = trimmed(raw);
        size_t a = item.size();
        while (a > 0 && is_ident_char(item[a - 1]))
            a--;
        std::string value = trimmed(item.substr(0, a));
        if (a < item.size() && a > 0 && isspace((unsigned char)item[a - 1]) && is_text_literal(value))
            literals.emplace_back(item.substr(a), value);
    }
    size_t k = skip_blanks(sql, after), m = k;
    while (is_ident_char(sql[m]))
        m++;
    if (literals.empty() || m == k)
        return sql;
    const std::string source(sql + k, m - k);
    std::string out(sql, m);
    for (size_t n = m; sql[n];) {
        size_t skip = skip_opaque(sql, n);
        if (skip != n) {
            out.append(sql + n, skip - n);
            n = skip;
            continue;
        }
        if (!is_ident_start(sql[n]) || (n > 0 && (is_ident_char(sql[n - 1]) || sql[n - 1] == '.'))) {
            out += sql[n++];
            continue;
        }
        size_t w = n;
        while (is_ident_char(sql[w]))
            w++;
        const char *replacement = nullptr;
        size_t end = w;
        if (w - n == source.size() && strncasecmp(sql + n, source.c_str(), source.size()) == 0 && sql[w] == '.') {
            size_t c = w + 1;
            while (is_ident_char(sql[c]))
                c++;
            for (const auto &lit : literals)
                if (c - (w + 1) == lit.first.size() && strncasecmp(sql + w + 1, lit.first.c_str(), lit.first.size()) == 0)
                    replacement = lit.second.c_str(), end = c;
        }
        if (replacement)
            out += replacement;
        else
            out.append(sql + n, w - n);
        n = end;
    }
    return out;
}

} // namespace

std::string zefdb_adapt_sql(const char *sql)
{
    std::string out;
    if (!sql)
        return out;
    if (is_alter_session(sql))
        return SESSION_NO_OP;
    /* only a MERGE is rewritten: any other statement is adapted as it stands, uncopied */
    std::string merged;
    if (is_merge(sql)) {
        merged = inline_merge_literals(sql);
        sql = merged.c_str();
    }
    out.reserve(strlen(sql) + 16);
    size_t i = 0;
    while (sql[i]) {
        size_t end = skip_opaque(sql, i);
        if (end != i) {
            out.append(sql + i, end - i);
            i = end;
            continue;
        }
        char c = sql[i];
        if (is_ident_start(c)) {
            size_t j = i;
            while (is_ident_char(sql[j]))
                j++;
            std::string word(sql + i, j - i);
            bool qualified = previous_significant(out) == '.';
            size_t next = skip_blanks(sql, j);
            if (!qualified && equals_nocase(word, "sysdate") && sql[next] != '(') {
                out += "ox_compat.sysdate()";
                i = j;
                continue;
            }
            if (!qualified && equals_nocase(word, "set") && sql[next] == '(') {
                size_t end = 0;
                std::string assignments;
                if (rewrite_row_assignment(sql, j, &assignments, &end)) {
                    out += word + assignments;
                    i = end;
                    continue;
                }
            }
            if (!qualified && ends_with_nocase(word, "_seq") && sql[next] == '.') {
                size_t k = skip_blanks(sql, next + 1);
                size_t m = k;
                while (is_ident_char(sql[m]))
                    m++;
                if (m - k == 7 && strncasecmp(sql + k, "nextval", 7) == 0 &&
                    sql[skip_blanks(sql, m)] != '(') {
                    out += "nextval('" + word + "')";
                    i = m;
                    continue;
                }
            }
            out += word;
            i = j;
            continue;
        }
        if (isdigit((unsigned char)c)) {
            size_t n = integer_literal(sql, i);
            if (n == 0 || (i > 0 && (sql[i - 1] == '.' || is_ident_char(sql[i - 1])))) {
                /* a decimal or exponent number, or digits of a larger token: copy the run */
                size_t j = i;
                while (is_ident_char(sql[j]) || sql[j] == '.' ||
                       ((sql[j] == '+' || sql[j] == '-') && (sql[j - 1] == 'e' || sql[j - 1] == 'E')))
                    j++;
                out.append(sql + i, j - i);
                i = j;
                continue;
            }
            out.append(sql + i, n);
            size_t k = skip_blanks(sql, i + n);
            if (sql[k] == '/' && sql[k + 1] != '*') {
                size_t r = skip_blanks(sql, k + 1);
                if (integer_literal(sql, r) > 0)
                    out += ".0"; /* exact division, as the configuration's SQL expects */
            }
            i += n;
            continue;
        }
        out += c;
        i++;
    }
    return out;
}

namespace {

/* A small tokenizer for the call block: words, ':' '(' ')' ',' ';' '.'. */
struct BlockScanner {
    const char *s;
    size_t i = 0;

    void blanks() { i = skip_blanks(s, i); }
    bool punct(char c)
    {
        blanks();
        if (s[i] == c) {
            i++;
            return true;
        }
        return false;
    }
    bool word(std::string *w)
    {
        blanks();
        if (!is_ident_start(s[i]))
            return false;
        size_t j = i;
        while (is_ident_char(s[j]))
            j++;
        w->assign(s + i, j - i);
        i = j;
        return true;
    }
    bool keyword(const char *k)
    {
        size_t save = i;
        std::string w;
        if (word(&w) && equals_nocase(w, k))
            return true;
        i = save;
        return false;
    }
};

} // namespace

bool zefdb_parse_call_block(const char *block, zefdb_call_block *out, std::string *why)
{
    out->procedure.clear();
    out->params.clear();
    if (!block) {
        *why = "no block";
        return false;
    }
    BlockScanner sc{block};
    if (!sc.keyword("begin")) {
        *why = "the block does not start with BEGIN";
        return false;
    }
    std::string name;
    if (!sc.word(&name)) {
        *why = "no procedure name after BEGIN";
        return false;
    }
    out->procedure = name;
    if (sc.punct('.')) {
        if (!sc.word(&name)) {
            *why = "no procedure name after the package name";
            return false;
        }
        out->procedure += "." + name;
    }
    if (!sc.punct('(')) {
        *why = "no argument list after the procedure name";
        return false;
    }
    if (!sc.punct(')')) {
        do {
            zefdb_call_param p;
            if (!sc.punct(':') || !sc.word(&p.name)) {
                *why = "an argument is not a :placeholder";
                return false;
            }
            sc.blanks();
            p.has_indicator = false;
            if (sc.s[sc.i] == ':') {
                std::string ind;
                sc.i++;
                if (!sc.word(&ind)) {
                    *why = "no indicator name after the second colon";
                    return false;
                }
                p.has_indicator = true;
            }
            out->params.push_back(p);
        } while (sc.punct(','));
        if (!sc.punct(')')) {
            *why = "the argument list is not closed";
            return false;
        }
    }
    if (!sc.punct(';') || !sc.keyword("end")) {
        *why = "the call is not followed by ; END";
        return false;
    }
    sc.punct(';');
    sc.blanks();
    if (sc.s[sc.i]) {
        *why = "text after END";
        return false;
    }
    return true;
}

std::string zefdb_call_text(const zefdb_call_block &block, const std::vector<bool> &is_output)
{
    std::string text = "CALL " + block.procedure + "(";
    int next_param = 1;
    for (size_t k = 0; k < block.params.size(); k++) {
        if (k)
            text += ", ";
        if (k < is_output.size() && is_output[k])
            text += "NULL";
        else
            text += "$" + std::to_string(next_param++);
    }
    return text + ")";
}
