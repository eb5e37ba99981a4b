/*
 * Tokenizer of the expression language and the classification of tokens into
 * the inputs of the parser automaton.
 */
#include "expr_engine.h"

namespace {

/* Characters that end a word and stand as tokens of their own. */
bool is_separator(char c)
{
    switch (c) {
    case '+': case '-': case '*': case '/': case ')': case ' ': case '\t': case '(':
    case ',': case '>': case '<': case '=': case '!': case ':': case '&':
        return true;
    default:
        return false;
    }
}

bool is_name_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_';
}

bool all_name_chars(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (!is_name_char(s[i]))
            return false;
    return true;
}

}  // namespace

/*
 * Reads the token at *position: its start and length, and advances *position
 * past it. At the end of the text the token is empty. 0, or -10 for a string
 * without its closing quote.
 */
int expr_read_next_token(const char *text, size_t *position, size_t *start, size_t *length)
{
    size_t p = *position;
    while (text[p] == ' ' || text[p] == '\t')
        p++;
    *start = p;
    char c = text[p];
    if (c == '\0') {
        *length = 0;
        *position = p;
        return 0;
    }
    size_t end;
    if (c == '"') {
        end = p + 1;
        for (;;) {
            if (text[end] == '\0') {
                *length = end - p;
                *position = end;
                return EXPR_ERR_END;
            }
            if (text[end] == '"') {
                if (text[end + 1] == '"') {  /* a doubled quote stays inside */
                    end += 2;
                    continue;
                }
                end++;
                break;
            }
            end++;
        }
    } else if (is_separator(c)) {
        end = p + 1;
        if ((c == '!' || c == ':' || c == '<' || c == '>') && text[end] == '=')
            end++;
    } else {
        end = p + 1;
        while (text[end] != '\0' && !is_separator(text[end]))
            end++;
    }
    *length = end - p;
    *position = end;
    return 0;
}

/* The automaton input of a token, or -12 for a token of no class. */
int expr_get_fsa_input(expr_workspace *ws, const char *token, size_t length)
{
    if (length == 0)
        return IN_END;
    if (length <= sizeof(expr_keyword::name)) {
        if (const function *f = expr_get_ht_element(&ws->functions, token, length, true))
            return f->code;
    }
    if (token[0] == '"')
        return IN_CONSTANT;
    if (length <= 4) {
        if (const oprtr *o = expr_get_ht_element(&ws->operators, token, length, true))
            return o->code;
    }
    if (strchr("0123456789.", token[0]))
        return IN_CONSTANT;
    if (all_name_chars(token, length))
        return IN_VARIABLE;
    if (token[0] == '@' && all_name_chars(token + 1, length - 1))
        return IN_VARIABLE;
    return EXPR_ERR_TOKEN;
}
