/*
 * The dialect adapter of the database layer: the statement texts of the
 * configuration and the loader are written for an Oracle server; this module
 * turns each into the text the PostgreSQL server runs. Each rule is narrow and
 * exists for a construct that the loader's statements use:
 *   - SYSDATE (a bare word) becomes the server's current time to the second;
 *   - an integer literal divided by an integer literal divides exactly
 *     (7200/86400 is 0.083..., never 0);
 *   - <name>_seq.nextval becomes nextval('<name>_seq');
 *   - SET (c1, c2) = (SELECT v1, v2 FROM DUAL) becomes SET c1 = v1, c2 = v2,
 *     so that text literals take each column's type;
 *   - in MERGE INTO t USING (SELECT 'v' c, ... FROM DUAL) s ..., each s.c
 *     whose value is a text literal becomes the literal, for the same reason;
 *   - a procedure-call block "begin PKG . Proc ( :a , :b:b_ind ) ; END ;"
 *     becomes a CALL of the procedure with every argument bound;
 *   - ALTER SESSION (the original server's session settings) becomes a
 *     statement that does nothing.
 * DUAL, to_date/to_char with Oracle's format models and date minus a number
 * come from the database kit's compatibility schema, not from text rules.
 * String literals (escape strings E'...' and dollar-quoted texts included),
 * quoted identifiers and comments are never changed.
 */
#ifndef OX_ZEFDB_DIALECT_H
#define OX_ZEFDB_DIALECT_H

#include <string>
#include <vector>

/* The server's text for one statement. */
std::string zefdb_adapt_sql(const char *sql);

/* A query is a text whose first six characters are "select" ignoring case. */
bool zefdb_is_query(const char *sql);

/* One placeholder of a procedure-call block. */
struct zefdb_call_param {
    std::string name;      /* without the colon */
    bool has_indicator;    /* written ":name:indicator" */
};

struct zefdb_call_block {
    std::string procedure; /* as the server names it: "pkg.proc" */
    std::vector<zefdb_call_param> params;
};

/*
 * Parses "begin [PKG .] Proc ( :p1 , :p2:ind , ... ) ; END ;" (any case, any
 * blanks). False with `*why` set for any other text.
 */
bool zefdb_parse_call_block(const char *block, zefdb_call_block *out, std::string *why);

/*
 * The CALL text of a parsed block: "CALL pkg.proc($1, NULL, ...)" where each
 * input placeholder gets the next parameter number and each output a NULL.
 * `is_output[i]` says whether placeholder i is an output.
 */
std::string zefdb_call_text(const zefdb_call_block &block, const std::vector<bool> &is_output);

#endif
