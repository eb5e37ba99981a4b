/*
 * A small JSON reader for the call records of the bridge double. Numbers keep
 * their text, so 64-bit values compare exactly.
 */
#ifndef NS_JSON_H
#define NS_JSON_H

#include <string>
#include <utility>
#include <vector>

struct ns_json {
    enum kind_t { NUL, BOOLEAN, NUMBER, STRING, ARRAY, OBJECT } kind = NUL;
    bool boolean = false;
    std::string text; // a string's value or a number's text
    std::vector<ns_json> items;
    std::vector<std::pair<std::string, ns_json>> members;

    // A member (a null value when absent) and an element (throws when out of range).
    const ns_json &operator[](const std::string &name) const;
    const ns_json &operator[](size_t index) const { return items.at(index); }
    bool has(const std::string &name) const;
    size_t size() const { return kind == ARRAY ? items.size() : members.size(); }

    static ns_json parse(const std::string &text); // throws std::runtime_error
};

#endif
